import "katex/dist/katex.min.css";
import "./aiMarkdown.css";
import { Component, memo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { openExternalUrl } from "../../shell/dialogs";
import { remarkMathCompatibility } from "./mathCompatibility";
import { safeLinkUrl } from "./safety";
import { rehypeSpeakerLabels } from "./speakerLabels";

// Bounded typesetting: no trusted commands, limited sizes and expansions.
const KATEX_OPTIONS = { trust: false, maxSize: 20, maxExpand: 1000, strict: "error" as const };

// Only link addresses may stay, and only safe ones; image sources never.
function urlTransform(url: string, key: string): string | null | undefined {
  return key === "href" ? safeLinkUrl(url) : null;
}

function CodeBlock({ className, children, diagram }: { className?: string; children?: ReactNode; diagram?: (source: string) => ReactNode }) {
  const language = /language-([\w-]+)/.exec(className ?? "")?.[1];
  const text = String(children ?? "").replace(/\n$/, "");
  if (language === "mermaid" && diagram) return <>{diagram(text)}</>;
  return <code className={className}>{children}</code>;
}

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
    pre: ({ children }) => <pre className="overflow-x-auto">{children}</pre>,
    code: ({ className, children }) => (
      <CodeBlock className={className} diagram={diagram}>
        {children}
      </CodeBlock>
    ),
    input: ({ checked, type }) => (type === "checkbox" ? <input type="checkbox" checked={!!checked} disabled readOnly /> : null),
  };
}

interface Props {
  markdown: string;
  streaming?: boolean;
  speakerColors?: Record<string, string>;
  // Renders a diagram block (final mode); without it diagrams stay code.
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
export const AiMarkdown = memo(function AiMarkdown({ markdown, streaming = false, speakerColors = {}, diagram }: Props) {
  const { t } = useTranslation();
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
          components={components(t("ai:imageHidden"), streaming ? undefined : diagram)}
        >
          {markdown}
        </ReactMarkdown>
      </RenderGuard>
    </div>
  );
});
