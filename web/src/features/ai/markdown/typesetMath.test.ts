import katex from "katex";
import { afterEach, describe, expect, it, vi } from "vitest";
import { isKatexMarkup, typesetMath } from "./typesetMath";

afterEach(() => vi.restoreAllMocks());

describe("typesetMath", () => {
  it("typesets a formula once per source and mode, leniently only when strict fails", () => {
    const render = vi.spyOn(katex, "renderToString");
    const first = typesetMath("y_{once}^2", false);
    expect(render).toHaveBeenCalledTimes(1);
    expect(typesetMath("y_{once}^2", false)).toBe(first);
    expect(render).toHaveBeenCalledTimes(1);
    expect(typesetMath("y_{once}^2", true)).toMatchObject({ className: "katex-display" });
    expect(render).toHaveBeenCalledTimes(2);

    render.mockClear();
    expect(typesetMath("once é", false)).toMatchObject({ className: "katex" });
    expect(render).toHaveBeenCalledTimes(2);
    expect(typesetMath("\\frac{once}", false)).toMatchObject({ error: expect.stringMatching(/^ParseError: /) });
    typesetMath("once é", false);
    typesetMath("\\frac{once}", false);
    expect(render).toHaveBeenCalledTimes(4);
  });
});

describe("isKatexMarkup", () => {
  it.each([
    "x^2",
    "\\frac{a}{b} \\sqrt[3]{y} \\overbrace{abc}^{n} \\not=",
    "\\begin{pmatrix}1&2\\\\3&4\\end{pmatrix} \\color{red}{x} \\boxed{z} \\cancel{q}",
    "\\xrightarrow[a]{b} \\widehat{xyz} \\underbrace{q}_{r} a < b > c \\& d",
    "\\href{javascript:alert(1)}{x} \\includegraphics{x.png} \\htmlStyle{color:red}{x}",
  ])("passes KaTeX's own markup of %s", (formula) => {
    for (const displayMode of [false, true]) {
      expect(isKatexMarkup(katex.renderToString(formula, { displayMode, strict: "ignore", trust: false }))).toBe(true);
    }
  });

  it.each([
    ['<span class="katex"><img src="x"></span>', "an element KaTeX never writes"],
    ['<span class="katex"><script>alert(1)</script></span>', "a script"],
    ['<span onclick="alert(1)">x</span>', "an event handler"],
    ['<svg><use xlink:href="#a"></use></svg>', "a link attribute"],
    ['<span style="background:url(https://a.b/x)">x</span>', "a style that fetches"],
    ["<span class=katex>x</span>", "an unquoted attribute"],
    ["<span class='katex'>x</span>", "a single-quoted attribute"],
    ["<!-- x --><span>x</span>", "a comment"],
    ['<span class="a"">x</span>', "a broken tag"],
    ["<span>a > b</span>", "a bare closing bracket in text"],
  ])("refuses %s (%s)", (markup) => expect(isKatexMarkup(markup)).toBe(false));
});
