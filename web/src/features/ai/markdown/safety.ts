// Link addresses from model output: only plain http(s) addresses without
// credentials survive, in their normalised form; everything else is dropped.
export function safeLinkUrl(url: string): string | null {
  if (!/^https?:\/\//i.test(url)) return null;
  if (/[\u0000-\u0020\u007f]/.test(url)) return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  if (parsed.username || parsed.password) return null;
  return parsed.href;
}

// The last line of the reasoning text, its last 60 characters when longer.
export function reasoningPreview(text: string): string {
  const lines = text.trimEnd().split(/\r?\n|\r/);
  const last = Array.from(lines[lines.length - 1] ?? "");
  return last.length > 60 ? `…${last.slice(-60).join("")}` : last.join("");
}
