import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { AiMarkdown, draftBlocks } from "./AiMarkdown";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { diagramAnswer, diagramFrameDocument, diagramFrameName, diagramSourceAllowed, MAX_DIAGRAM_SVG, viewBoxSize } from "./MermaidDiagram";

describe("diagram limits", () => {
  it.each([
    ["empty", "", false],
    ["white space only", " \n\t", false],
    ["50,000 characters", "a".repeat(50_000), true],
    ["50,001 characters", "a".repeat(50_001), false],
  ])("source %s allowed: %s", (_name, source, allowed) => expect(diagramSourceAllowed(source)).toBe(allowed));

  it.each([
    ["0 0 100 50", { width: 100, height: 50 }],
    ["-8 -8 116.5 66", { width: 116.5, height: 66 }],
    ["0,0,100,50", { width: 100, height: 50 }],
    [" 0, 0  20000 20000 ", { width: 20000, height: 20000 }],
    ["0 0 0 50", null],
    ["0 0 100 -1", null],
    ["0 0 20001 50", null],
    ["0 0 100", null],
    ["0 0 100 50 7", null],
    ["0 0 Infinity 50", null],
    ["0 0 abc 50", null],
    ["", null],
    [null, null],
  ])("viewBox %j gives %j", (viewBox, size) => expect(viewBoxSize(viewBox)).toEqual(size));

  it.each([
    ["its own answer", { type: "ai-mermaid", token: "t1", result: "<svg/>" }, "<svg/>"],
    ["a failure", { type: "ai-mermaid", token: "t1", result: null }, null],
    ["a result that is no text", { type: "ai-mermaid", token: "t1", result: { svg: "<svg/>" } }, null],
    ["5,000,000 characters", { type: "ai-mermaid", token: "t1", result: "x".repeat(MAX_DIAGRAM_SVG) }, "x".repeat(MAX_DIAGRAM_SVG)],
    ["5,000,001 characters", { type: "ai-mermaid", token: "t1", result: "x".repeat(MAX_DIAGRAM_SVG + 1) }, null],
    ["another token", { type: "ai-mermaid", token: "t2", result: "<svg/>" }, undefined],
    ["another type", { type: "other", token: "t1", result: "<svg/>" }, undefined],
    ["a text message", "ai-mermaid", undefined],
    ["nothing", null, undefined],
  ])("a message with %s", (_name, data, expected) => expect(diagramAnswer(data, "t1")).toEqual(expected));
});

describe("diagram frame document", () => {
  const scripts = { frame: "pelmarotix://localhost/assets/diagramFrame-x.js", library: "pelmarotix://localhost/assets/mermaid.min-x.js" };
  const doc = diagramFrameDocument(scripts.frame);
  const source = "graph TD\nA-->B</script><script>alert(1)</script>";
  const name = diagramFrameName({ token: "0f0e", source, surface: "rgb(255 255 255)", dark: false, library: scripts.library });

  it("runs no inline script: only the frame's own script, by address", () => {
    expect(doc.match(/<script[^>]*>[^<]*<\/script>/g)).toEqual([`<script src="${scripts.frame}"></script>`]);
    expect(diagramFrameDocument('x" onload="alert(1)')).toContain('<script src="x&quot; onload=&quot;alert(1)"></script>');
  });

  it("carries the diagram's text in the frame's name, never in its markup", () => {
    expect(doc).not.toContain("A-->B");
    expect(JSON.parse(name)).toEqual({
      token: "0f0e", source, surface: "rgb(255 255 255)", dark: false, library: scripts.library,
      type: "ai-mermaid", maxTextSize: 50_000, maxSide: 20_000,
    });
  });

  it("measures pictures in the frame as the page does", () => {
    const frameScript = readFileSync(fileURLToPath(new URL("./diagramFrame.js", import.meta.url)), "utf8");
    const sandbox = { name: "", pmxViewBoxSize: undefined as undefined | ((v: string | null, limit: number) => unknown) };
    new Function("window", frameScript)(sandbox);
    for (const viewBox of ["0 0 100 50", "-8 -8 116.5 66", "0,0,100,50", "0 0 20001 50", "0 0 100", "0 0 Infinity 50", "", null]) {
      expect(sandbox.pmxViewBoxSize?.(viewBox, 20_000)).toEqual(viewBoxSize(viewBox));
    }
  });
});

describe("diagram blocks in Markdown", () => {
  const block = (source: string) => "Before\n\n```mermaid\n" + source + "\n```\n";
  const html = (markdown: string, streaming = false) => renderToStaticMarkup(<AiMarkdown markdown={markdown} streaming={streaming} />);

  it("stay code while streaming and while the final render is pending", () => {
    for (const streaming of [true, false]) {
      const out = html(block("graph TD\nA-->B"), streaming);
      expect(out).toMatch(/<pre class="overflow-x-auto"><code class="language-mermaid">graph TD\nA--&gt;B\n?<\/code><\/pre>/);
      expect(out).not.toContain("<img");
      expect(out).not.toContain("ai:diagramFallback");
    }
  });

  it("show the source with the note at once when it is too long", () => {
    const out = html(block("graph TD\n" + "A".repeat(50_001 - 9)));
    expect(out).toContain("ai:diagramFallback");
    expect(out).toContain("language-mermaid");
  });
});

describe("draft blocks", () => {
  it.each([
    ["paragraphs", "a\n\nb\n\n\nc", ["a\n", "b\n\n", "c"]],
    ["a fenced block with blank lines stays whole", "```js\nx\n\ny\n```\n\nafter", ["```js\nx\n\ny\n```\n", "after"]],
    ["an unclosed fence runs to the end", "~~~\nx\n\ny", ["~~~\nx\n\ny"]],
    ["an indented continuation stays with its list item", "- item\n\n  more\n\n- next", ["- item\n\n  more\n", "- next"]],
    ["a table and a heading", "# T\n| a | b |\n|---|---|\n| 1 | 2 |\n\nend", ["# T\n| a | b |\n|---|---|\n| 1 | 2 |\n", "end"]],
    ["leading blank lines", "\n\nx", ["\n\nx"]],
  ])("%s", (_name, markdown, blocks) => {
    expect(draftBlocks(markdown)).toEqual(blocks);
    expect(draftBlocks(markdown).join("\n")).toBe(markdown);
  });

  it("keep lists, fenced blocks with blank lines and tables whole in a streamed draft", () => {
    const draft = "# Notes\n\n**Speaker 1**: hi\n\n1. one\n2. two\n\n```mermaid\ngraph TD\n\nA-->B\n```\n\n| a |\n|---|\n| 1 |";
    const whole = renderToStaticMarkup(<AiMarkdown markdown={draft} streaming />);
    expect(whole).toContain('<ol>\n<li>one</li>\n<li>two</li>\n</ol>');
    expect(whole).toContain("graph TD\n\nA--&gt;B");
    expect(whole).toContain("<table>");
  });
});
