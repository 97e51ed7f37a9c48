import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { AiMarkdown } from "./AiMarkdown";
import { reasoningPreview, safeLinkUrl } from "./safety";

const html = (markdown: string, extra: Partial<Parameters<typeof AiMarkdown>[0]> = {}) =>
  renderToStaticMarkup(<AiMarkdown markdown={markdown} {...extra} />);
const displayMath = (out: string) => (out.match(/katex-display/g) ?? []).length;
const inlineMath = (out: string) => (out.match(/class="katex"/g) ?? []).length - displayMath(out);

describe("math forms", () => {
  it.each([
    ["inline \\( \\) in a sentence", "Sum \\(a+b\\) here", 0, 1],
    ["escaped backslashes are text", "Sum \\\\(a\\\\) here", 0, 0],
    ["\\[ \\] alone on a line", "\\[x\\]", 1, 0],
    ["\\[ \\] over lines", "\\[\nx^2\n\\]", 1, 0],
    ["\\[ \\] with a tail stays text", "\\[x\\] tail", 0, 0],
    ["$$ $$ alone on a line", "$$x$$", 1, 0],
    ["$$ $$ with a tail is inline", "$$x$$ tail", 0, 1],
    ["three dollars are no block", "$$$x$$", 0, 0],
    ["a nested \\( fails the outer one", "a \\(b \\(c\\) d", 0, 1],
    ["end of input before the closing fails", "a \\(b", 0, 0],
    ["a nested \\[ fails the outer one", "\\[a\n\\[b\n\\]", 1, 0],
    ["dollar inline", "cost $x+1$ now", 0, 1],
    ["multi-line dollar block", "$$\nx\n$$", 1, 0],
  ])("%s", (_name, markdown, display, inline) => {
    const out = html(markdown);
    expect(displayMath(out), out).toBe(display);
    expect(inlineMath(out), out).toBe(inline);
  });

  it("leave math as text while streaming", () => {
    const out = html("Sum \\(a+b\\) and $$x$$", { streaming: true });
    expect(out).not.toContain("katex");
  });

  it("fall back to non-strict typesetting, then to the error span", () => {
    expect(html("$\\text{é}$")).toContain('class="katex"');
    const bad = html("$\\frac{1}$");
    expect(bad).toContain("katex-error");
    expect(bad).toContain("color:#cc0000");
  });
});

describe("links and images", () => {
  it.each([
    ["javascript:alert(1)", null],
    ["HTTP://A.b", "http://a.b/"],
    ["https://user:password@a.b/", null],
    ["https://a.b/x y", null],
    ["https://a.b/\u007f", null],
    ["https:/x", null],
    ["https://example.org/a?b=1#c", "https://example.org/a?b=1#c"],
    ["ftp://a.b/", null],
  ])("safeLinkUrl(%j) = %j", (url, expected) => expect(safeLinkUrl(url)).toBe(expected));

  it("render kept links as buttons, dropped ones as text, images as their alternative text", () => {
    const out = html("[ok](https://a.b) [bad](javascript:alert(1)) ![chart](https://img.example/x.png) ![](https://img.example/y.png)");
    expect(out).toContain('role="link"');
    expect((out.match(/role="link"/g) ?? []).length).toBe(1);
    expect(out).not.toContain("javascript");
    expect(out).not.toContain("<img");
    expect(out).toContain("chart");
    expect(out).toContain("ai:imageHidden");
  });

  it("drop raw HTML", () => {
    const out = html('Hi <script>alert(1)</script><img src="x" onerror="alert(2)"> there\n\n<div onclick="x()">block</div>');
    expect(out).not.toMatch(/<script|onerror|onclick|<img/);
  });
});

describe("speaker labels", () => {
  const colors = { "Alice Smith": "speaker-1", Bob: "speaker-2", ["N".repeat(21)]: "speaker-3" };
  it.each([
    ["bold name with a full-width colon", "**Alice Smith**：we agreed", '<p><span class="ai-speaker speaker-1">Alice Smith：</span>we agreed</p>'],
    ["plain name and colon", "Bob: fine", '<p><span class="ai-speaker speaker-2">Bob:</span> fine</p>'],
    ["white space in the name is ignored", "AliceSmith: yes", '<p><span class="ai-speaker speaker-1">AliceSmith:</span> yes</p>'],
  ])("%s", (_name, markdown, expected) => expect(html(markdown, { speakerColors: colors })).toBe(`<div class="ai-markdown select-text">${expected}</div>`));

  it.each([
    ["no colon", "**Bob** said"],
    ["21 characters", `${"N".repeat(21)}: hi`],
    ["not a speaker", "Carol: hi"],
    ["inside a list", "- Bob: hi"],
  ])("leave %s alone", (_name, markdown) => expect(html(markdown, { speakerColors: colors })).not.toContain("ai-speaker"));
});

describe("reasoning preview", () => {
  it.each([
    ["first\nsecond line  \n\n", "second line"],
    [`x\n${"a".repeat(60)}`, "a".repeat(60)],
    [`x\n1${"b".repeat(60)}`, `…${"b".repeat(60)}`],
  ])("%j → %j", (text, expected) => expect(reasoningPreview(text)).toBe(expected));
});
