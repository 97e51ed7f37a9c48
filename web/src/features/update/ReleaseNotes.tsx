import { AiMarkdown } from "../ai/markdown/AiMarkdown";

// Release notes are Markdown, rendered as the AI panels render theirs; raw
// HTML in them is shown as text.
export default function ReleaseNotes({ body }: { body: string }) {
  if (body.trim() === "") return null;
  return (
    <div className="max-h-52 overflow-auto rounded-lg bg-gray-50 px-4 py-3 text-sm text-gray-700" data-testid="update-notes">
      <AiMarkdown markdown={body} htmlAsText />
    </div>
  );
}
