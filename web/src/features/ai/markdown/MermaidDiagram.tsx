// The diagram library is a file of its own that no script imports: only its
// address is known here, and it runs inside a throw-away sandboxed frame.
import mermaidLibraryUrl from "mermaid/dist/mermaid.min.js?url";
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

// The frame's own script: loads the library with the nonce, renders once,
// checks the picture's size and answers its parent exactly once.
const FRAME_MAIN = `function (d, viewBoxSize) {
  var sent = false;
  function report(result) {
    if (sent) return;
    sent = true;
    parent.postMessage({ type: ${JSON.stringify(MESSAGE_TYPE)}, token: d.token, result: result }, "*");
  }
  document.documentElement.style.background = d.surface;
  document.body.style.background = d.surface;
  document.addEventListener("securitypolicyviolation", function () { report(null); });
  var script = document.createElement("script");
  script.nonce = d.token;
  script.src = d.library;
  script.onerror = function () { report(null); };
  script.onload = function () {
    try {
      var m = window.mermaid;
      m.initialize({
        startOnLoad: false,
        securityLevel: "strict",
        suppressErrorRendering: true,
        theme: d.dark ? "dark" : "default",
        themeVariables: { background: d.surface },
        htmlLabels: false,
        // The classic layered layout: the library's default engine takes
        // several times as long for the same flowchart in the window's engine.
        layout: "dagre",
        flowchart: { htmlLabels: false },
        maxTextSize: ${MAX_DIAGRAM_SOURCE},
        maxEdges: 500,
        secure: ["secure", "securityLevel", "startOnLoad", "suppressErrorRendering", "maxTextSize", "maxEdges", "htmlLabels", "flowchart"]
      });
      m.render("diagram", d.source, document.getElementById("chart")).then(function (out) {
        var svg = new DOMParser().parseFromString(out.svg, "image/svg+xml").documentElement;
        var size = viewBoxSize(svg.getAttribute("viewBox"), ${MAX_VIEWBOX_SIDE});
        if (!size || svg.localName !== "svg") throw new Error("Invalid size");
        svg.setAttribute("width", String(size.width));
        svg.setAttribute("height", String(size.height));
        svg.style.backgroundColor = d.surface;
        report(new XMLSerializer().serializeToString(svg));
      }).catch(function () { report(null); });
    } catch (e) {
      report(null);
    }
  };
  document.head.appendChild(script);
}`;

// JSON that cannot close the script element it is written into.
const scriptJson = (value: unknown) => JSON.stringify(value).replace(/</g, "\\u003c");

export function diagramFrameDocument(data: FrameData): string {
  const policy = [
    "default-src 'none'",
    `script-src 'nonce-${data.token}'`,
    "style-src 'unsafe-inline'",
    "img-src 'none'",
    "font-src 'none'",
    "connect-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `</head><body style="margin:0"><div id="chart"></div>` +
    `<script nonce="${data.token}">(${FRAME_MAIN})(${scriptJson(data)}, ${viewBoxSize.toString()});</script>` +
    `</body></html>`
  );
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
  frame.srcdoc = diagramFrameDocument({
    token,
    source,
    surface: surfaceColour(),
    dark: theme === "dark",
    library: new URL(mermaidLibraryUrl, document.baseURI).href,
  });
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
