// The diagram library is a file of its own that no script imports: only its
// address is known here, and it runs inside a throw-away sandboxed frame.
import mermaidLibraryUrl from "mermaid/dist/mermaid.min.js?url";
import diagramFrameUrl from "./diagramFrame.js?url";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useThemeStore, type ResolvedTheme } from "../../theme/theme";

export const MAX_DIAGRAM_SOURCE = 50_000;
export const MAX_DIAGRAM_SVG = 5_000_000;
export const DIAGRAM_TIMEOUT_MS = 15_000;
const MAX_VIEWBOX_SIDE = 20_000;
const MESSAGE_TYPE = "ai-mermaid";

// Sides of an SVG viewBox ("x y w h", spaces or commas), or null when they
// are not four finite numbers with both sides in (0, 20000]. Runs inside
// the frame as well, so it refers to nothing outside itself.
export function viewBoxSize(viewBox: string | null, limit = 20000): { width: number; height: number } | null {
  const parts = (viewBox || "").trim().split(/[\s,]+/);
  if (parts.length !== 4) return null;
  const n = parts.map(Number);
  for (let i = 0; i < 4; i++) if (parts[i] === "" || !isFinite(n[i])) return null;
  if (!(n[2] > 0 && n[3] > 0 && n[2] <= limit && n[3] <= limit)) return null;
  return { width: n[2], height: n[3] };
}

export function diagramSourceAllowed(source: string): boolean {
  return source.trim() !== "" && source.length <= MAX_DIAGRAM_SOURCE;
}

interface FrameData {
  token: string;
  source: string;
  surface: string;
  dark: boolean;
  library: string;
}

// The frame document: no inline script. A srcdoc frame inherits the window's
// policy, which admits scripts from our scheme only, inline styles, and
// connections to nothing but our scheme and our loopback servers; so the
// frame's script comes by address and its data as the frame's name. The
// frame adds no policy of its own: with one, the window's engine loads no
// script in it at all.
export function diagramFrameDocument(frameScript: string): string {
  const attribute = (text: string) => text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
  return (
    `<!doctype html><html><head><meta charset="utf-8"></head>` +
    `<body style="margin:0"><div id="chart"></div>` +
    `<script src="${attribute(frameScript)}"></script>` +
    `</body></html>`
  );
}

// What the frame's script reads from its name.
export function diagramFrameName(data: FrameData): string {
  return JSON.stringify({ ...data, type: MESSAGE_TYPE, maxTextSize: MAX_DIAGRAM_SOURCE, maxSide: MAX_VIEWBOX_SIDE });
}

// What the page makes of a message: undefined when it is not this frame's
// answer, else the SVG text or null.
export function diagramAnswer(data: unknown, token: string): string | null | undefined {
  if (!data || typeof data !== "object") return undefined;
  const message = data as { type?: unknown; token?: unknown; result?: unknown };
  if (message.type !== MESSAGE_TYPE || message.token !== token) return undefined;
  return typeof message.result === "string" && message.result.length <= MAX_DIAGRAM_SVG ? message.result : null;
}

function surfaceColour(): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue("--surface").trim();
  return `rgb(${value || "255 255 255"})`;
}

// Renders one diagram in a hidden frame; `done` gets the SVG or null once.
// The returned function abandons the render and removes the frame.
export function renderDiagramInFrame(source: string, theme: ResolvedTheme, done: (svg: string | null) => void): () => void {
  const token = crypto.randomUUID();
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.setAttribute("aria-hidden", "true");
  frame.setAttribute("tabindex", "-1");
  frame.setAttribute("data-ai-mermaid-frame", "");
  frame.style.cssText = "position:fixed;left:-100000px;top:0;width:1200px;height:800px;visibility:hidden;border:0";
  const library = new URL(mermaidLibraryUrl, document.baseURI).href;
  frame.name = diagramFrameName({ token, source, surface: surfaceColour(), dark: theme === "dark", library });
  frame.srcdoc = diagramFrameDocument(new URL(diagramFrameUrl, document.baseURI).href);
  let over = false;
  const end = () => {
    over = true;
    window.clearTimeout(timer);
    window.removeEventListener("message", onMessage);
    frame.remove();
  };
  const finish = (svg: string | null) => {
    if (over) return;
    end();
    done(svg);
  };
  const onMessage = (event: MessageEvent) => {
    if (event.source === null || event.source !== frame.contentWindow) return;
    const answer = diagramAnswer(event.data, token);
    if (answer !== undefined) finish(answer);
  };
  window.addEventListener("message", onMessage);
  const timer = window.setTimeout(() => finish(null), DIAGRAM_TIMEOUT_MS);
  document.body.appendChild(frame);
  return end;
}

export const svgDataUrl = (svg: string) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;

function SourceBlock({ source }: { source: string }) {
  return (
    <pre className="overflow-x-auto">
      <code className="language-mermaid">{source}</code>
    </pre>
  );
}

// A diagram of model-written source, or its source with a note when it
// cannot be drawn. Rendered again when the theme changes; the older picture
// stays in place, hidden, until the new one arrives.
export function MermaidDiagram({ source }: { source: string }) {
  const { t } = useTranslation();
  const theme = useThemeStore((s) => s.resolvedTheme);
  const allowed = diagramSourceAllowed(source);
  const key = `${theme}\n${source}`;
  const [rendered, setRendered] = useState<{ key: string; svg: string | null } | null>(null);

  useEffect(() => {
    if (!allowed) return;
    return renderDiagramInFrame(source, theme, (svg) => setRendered({ key, svg }));
  }, [allowed, key, source, theme]);

  const current = rendered?.key === key ? rendered : null;
  if (!allowed || (current && current.svg === null))
    return (
      <div data-testid="ai-mermaid-fallback">
        <p className="mb-1 text-sm text-amber-700">{t("ai:diagramFallback")}</p>
        <SourceBlock source={source} />
      </div>
    );
  if (current?.svg)
    return (
      <div className="ai-mermaid">
        <img src={svgDataUrl(current.svg)} alt={t("ai:diagram")} />
      </div>
    );
  // A new theme's picture is on its way: the older one keeps its place, unseen.
  if (rendered?.svg)
    return (
      <div className="ai-mermaid" style={{ visibility: "hidden" }} aria-hidden>
        <img src={svgDataUrl(rendered.svg)} alt="" />
      </div>
    );
  return <SourceBlock source={source} />;
}
