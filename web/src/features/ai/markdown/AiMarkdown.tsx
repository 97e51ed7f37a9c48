import "katex/dist/katex.min.css";
import "./aiMarkdown.css";
import { Component, memo, useMemo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { openExternalUrl } from "../../shell/dialogs";
import { remarkMathCompatibility } from "./mathCompatibility";
import { MermaidDiagram } from "./MermaidDiagram";
import { safeLinkUrl } from "./safety";
import { rehypeSpeakerLabels } from "./speakerLabels";
import { rehypeTypesetMath, TYPESET_TAG } from "./typesetMath";

// Only link addresses may stay, and only safe ones; image sources never.
function urlTransform(url: string, key: string): string | null | undefined {
  return key === "href" ? safeLinkUrl(url) : null;
}

type HastNode = { type: string; tagName?: string; value?: string; properties?: { className?: unknown }; children?: HastNode[] };

const textOf = (node: HastNode): string => (node.type === "text" ? node.value ?? "" : (node.children ?? []).map(textOf).join(""));

// The text of a fenced block whose language is "mermaid", else null.
function mermaidSource(pre: HastNode | undefined): string | null {
  const code = pre?.children?.find((c) => c.type === "element");
  const classes = code?.tagName === "code" ? code.properties?.className : undefined;
  if (!Array.isArray(classes) || !classes.includes("language-mermaid")) return null;
  return textOf(code!).replace(/\n$/, "");
}

const defaultDiagram = (source: string) => <MermaidDiagram source={source} />;
const NO_COLOURS: Record<string, string> = {};

function components(imageHidden: string, diagram?: (source: string) => ReactNode): Components {
  return {
    a: ({ href, children }) =>
      href ? (
        <span role="link" tabIndex={0} className="cursor-pointer text-blue-600 underline" onClick={() => void openExternalUrl(href).catch(() => {})} onKeyDown={(e) => e.key === "Enter" && void openExternalUrl(href).catch(() => {})}>
          {children}
        </span>
      ) : (
        <>{children}</>
      ),
    img: ({ alt }) => <span className="text-gray-500">{alt || imageHidden}</span>,
    table: ({ children }) => (
      <div className="overflow-x-auto">
        <table>{children}</table>
      </div>
    ),
    pre: ({ node, children }) => {
      const source = diagram ? mermaidSource(node as HastNode | undefined) : null;
      return source !== null && diagram ? <>{diagram(source)}</> : <pre className="overflow-x-auto">{children}</pre>;
    },
    input: ({ checked, type }) => (type === "checkbox" ? <input type="checkbox" checked={!!checked} disabled readOnly /> : null),
    // KaTeX's checked markup inside its own outer element.
    [TYPESET_TAG]: ({ className, inner }: { className: string; inner: string }) => <span className={className} dangerouslySetInnerHTML={{ __html: inner }} />,
  } as Components;
}

interface Props {
  markdown: string;
  streaming?: boolean;
  speakerColors?: Record<string, string>;
  // Renders a diagram block in final mode (a sandboxed diagram by default).
  diagram?: (source: string) => ReactNode;
  // Raw HTML in the text is shown as the text it is (instead of being left out).
  htmlAsText?: boolean;
}

// Raw HTML nodes become plain text: shown, never interpreted.
function remarkHtmlAsText() {
  type MdNode = { type: string; children?: MdNode[] };
  const walk = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

// Shows the raw text when rendering throws; a new text tries again.
class RenderGuard extends Component<{ markdown: string; fallback: string; children: ReactNode }, { failed: boolean; markdown: string }> {
  state = { failed: false, markdown: this.props.markdown };
  static getDerivedStateFromProps(props: { markdown: string }, state: { markdown: string }) {
    return props.markdown !== state.markdown ? { failed: false, markdown: props.markdown } : null;
  }
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    if (this.state.failed)
      return (
        <div>
          <p className="text-sm text-amber-700">{this.props.fallback}</p>
          <pre className="whitespace-pre-wrap">{this.props.markdown}</pre>
        </div>
      );
    return this.props.children;
  }
}

// The top-level blocks of a draft: split at blank lines that are followed by
// an unindented line, never inside a fenced code block. A streamed draft only
// grows at its end, so all blocks but the last keep their text and their
// rendering between updates.
export function draftBlocks(markdown: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let afterBlank = false;
  for (const line of markdown.split("\n")) {
    if (fence !== null) {
      current.push(line);
      const close = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length) fence = null;
      continue;
    }
    if (line.trim() === "") {
      afterBlank = true;
      current.push(line);
      continue;
    }
    if (afterBlank && !/^\s/.test(line) && current.some((l) => l.trim() !== "")) {
      blocks.push(current.join("\n"));
      current = [];
    }
    afterBlank = false;
    fence = /^ {0,3}(`{3,}|~{3,})/.exec(line)?.[1] ?? null;
    current.push(line);
  }
  if (current.length) blocks.push(current.join("\n"));
  return blocks;
}

interface BlockProps {
  markdown: string;
  elements: Components;
  remarkPlugins: unknown[];
  rehypePlugins: unknown[];
}

const MarkdownBlock = memo(function MarkdownBlock({ markdown, elements, remarkPlugins, rehypePlugins }: BlockProps) {
  return (
    <ReactMarkdown skipHtml urlTransform={urlTransform} remarkPlugins={remarkPlugins as never} rehypePlugins={rehypePlugins as never} components={elements}>
      {markdown}
    </ReactMarkdown>
  );
});

const STREAMING_REMARK = [remarkGfm];
const FINAL_REMARK = [remarkGfm, remarkMathCompatibility, remarkMath];

// Model-written Markdown: no raw HTML, safe links opened through the system
// browser, images never fetched, math typeset in final mode only. A streamed
// draft is rendered block by block, so an update re-renders only its end.
export const AiMarkdown = memo(function AiMarkdown({ markdown, streaming = false, speakerColors = NO_COLOURS, diagram = defaultDiagram, htmlAsText = false }: Props) {
  const { t } = useTranslation();
  // Kept between renders: new element functions would remount every diagram.
  const imageHidden = t("ai:imageHidden");
  const elements = useMemo(() => components(imageHidden, streaming ? undefined : diagram), [imageHidden, streaming, diagram]);
  const rehypePlugins = useMemo(
    () => (streaming ? [[rehypeSpeakerLabels, { colors: speakerColors }]] : [rehypeTypesetMath, [rehypeSpeakerLabels, { colors: speakerColors }]]),
    [streaming, speakerColors],
  );
  const remarkPlugins = useMemo(() => {
    const base = streaming ? STREAMING_REMARK : FINAL_REMARK;
    return htmlAsText ? [...base, remarkHtmlAsText] : base;
  }, [streaming, htmlAsText]);
  const blocks = streaming ? draftBlocks(markdown) : [markdown];
  return (
    <div className="ai-markdown select-text">
      <RenderGuard markdown={markdown} fallback={t("ai:renderFallback")}>
        {blocks.map((block, i) => (
          <MarkdownBlock key={i} markdown={block} elements={elements} remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} />
        ))}
      </RenderGuard>
    </div>
  );
});
