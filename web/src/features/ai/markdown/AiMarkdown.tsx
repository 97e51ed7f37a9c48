import "katex/dist/katex.min.css";
import "./aiMarkdown.css";
import { Component, memo, useMemo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { openExternalUrl } from "../../shell/dialogs";
import { remarkMathCompatibility } from "./mathCompatibility";
import { MermaidDiagram } from "./MermaidDiagram";
import { safeLinkUrl } from "./safety";
import { rehypeSpeakerLabels } from "./speakerLabels";

// Bounded typesetting: no trusted commands, limited sizes and expansions.
const KATEX_OPTIONS = { trust: false, maxSize: 20, maxExpand: 1000, strict: "error" as const };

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

function components(imageHidden: string, diagram?: (source: string) => ReactNode): Components {
  return {
    a: ({ href, children }) =>
      href ? (
        <span role="link" tabIndex={0} className="cursor-pointer text-primary underline" onClick={() => void openExternalUrl(href).catch(() => {})} onKeyDown={(e) => e.key === "Enter" && void openExternalUrl(href).catch(() => {})}>
          {children}
        </span>
      ) : (
        <>{children}</>
      ),
    img: ({ alt }) => <span className="text-gray-400">{alt || imageHidden}</span>,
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
  };
}

interface Props {
  markdown: string;
  streaming?: boolean;
  speakerColors?: Record<string, string>;
  // Renders a diagram block in final mode (a sandboxed diagram by default).
  diagram?: (source: string) => ReactNode;
}

class RenderGuard extends Component<{ markdown: string; fallback: string; children: ReactNode }, { failedFor: string | null }> {
  state = { failedFor: null as string | null };
  static getDerivedStateFromError() {
    return { failedFor: "\u0000" };
  }
  componentDidCatch() {
    this.setState({ failedFor: this.props.markdown });
  }
  render() {
    const { failedFor } = this.state;
    if (failedFor !== null && (failedFor === "\u0000" || failedFor === this.props.markdown))
      return (
        <div>
          <p className="text-sm text-amber-700">{this.props.fallback}</p>
          <pre className="whitespace-pre-wrap">{this.props.markdown}</pre>
        </div>
      );
    return this.props.children;
  }
}

// Model-written Markdown: no raw HTML, safe links opened through the system
// browser, images never fetched, math typeset in final mode only.
export const AiMarkdown = memo(function AiMarkdown({ markdown, streaming = false, speakerColors = {}, diagram = defaultDiagram }: Props) {
  const { t } = useTranslation();
  // Kept between renders: new element functions would remount every diagram.
  const imageHidden = t("ai:imageHidden");
  const elements = useMemo(() => components(imageHidden, streaming ? undefined : diagram), [imageHidden, streaming, diagram]);
  const remarkPlugins = streaming ? [remarkGfm] : [remarkGfm, remarkMathCompatibility, remarkMath];
  const rehypePlugins = streaming
    ? [[rehypeSpeakerLabels, { colors: speakerColors }]]
    : [[rehypeKatex, KATEX_OPTIONS], [rehypeSpeakerLabels, { colors: speakerColors }]];
  return (
    <div className="ai-markdown select-text">
      <RenderGuard key={markdown} markdown={markdown} fallback={t("ai:renderFallback")}>
        <ReactMarkdown
          skipHtml
          urlTransform={urlTransform}
          remarkPlugins={remarkPlugins as never}
          rehypePlugins={rehypePlugins as never}
          components={elements}
        >
          {markdown}
        </ReactMarkdown>
      </RenderGuard>
    </div>
  );
});
