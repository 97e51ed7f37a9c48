import { describe, expect, it } from "vitest";
import { prerenderedMarkup } from "./firstPage";
import { canvasOfSheets } from "../features/theme/theme";
import { canvasOfStyleText } from "../features/theme/resolve";

describe("the first page drawn ahead of React", () => {
  it("keeps the look and drops what would act or be taken for the real page", () => {
    const html =
      '<nav aria-label="Navigation"><a aria-label="History" class="x" href="/history"><span data-testid="icon">History</span></a>' +
      '<button type="button" data-testid="model-download-indicator">Preparing model</button></nav>';
    expect(prerenderedMarkup(html)).toBe(
      '<nav aria-label="Navigation"><a aria-label="History" class="x"><span>History</span></a>' +
        '<button type="button">Preparing model</button></nav>',
    );
  });
});

describe("canvasOfSheets", () => {
  const rule = (selectorText: string, canvas: string) => ({ selectorText, style: { getPropertyValue: (name: string) => (name === "--canvas" ? canvas : "") } });
  const sheet = (rules: unknown[]) => ({ cssRules: rules }) as unknown as CSSStyleSheet;
  const sheets = [
    { get cssRules(): CSSRuleList { throw new Error("another origin's sheet"); } } as unknown as CSSStyleSheet,
    sheet([{ cssText: "@font-face{}" }, rule(':root, :root[data-theme="light"]', " 240 242 244"), rule("body", "1 2 3")]),
    sheet([rule(":root[data-theme='dark']", "21 23 25 ")]),
  ];

  it("reads the theme's canvas colour from the rules, past sheets it may not read", () => {
    expect(canvasOfSheets("light", sheets)).toBe("240 242 244");
    expect(canvasOfSheets("dark", sheets)).toBe("21 23 25");
  });

  it("answers null when no rule gives it, so the computed style is asked instead", () => {
    expect(canvasOfSheets("dark", sheets.slice(0, 2))).toBeNull();
    expect(canvasOfSheets("light", [])).toBeNull();
  });
});

describe("canvasOfStyleText", () => {
  it("finds each theme's canvas colour in the sheet's text, minified or not, and nothing else", () => {
    const cases: Array<[string, string, "light" | "dark", string | null]> = [
      ["minified, in a list", ":root,:root[data-theme=light]{--ink:0 0 0;--canvas:240 242 244}:root[data-theme=dark]{--canvas:21 23 25}", "light", "240 242 244"],
      ["minified, the other theme", ":root,:root[data-theme=light]{--canvas:240 242 244}:root[data-theme=dark]{--canvas:21 23 25}", "dark", "21 23 25"],
      ["quoted, spaced", ':root[data-theme="dark"] {\n  --canvas: 21 23 25;\n  --ink: 1 1 1;\n}', "dark", "21 23 25"],
      ["single quotes", ":root[data-theme='dark']{--canvas:9 9 9}", "dark", "9 9 9"],
      ["other selectors' canvas", "body{--canvas:1 2 3}:root[data-theme=darker]{--canvas:4 5 6}.x :root[data-theme=dark]{--canvas:7 8 9}", "dark", null],
      ["a longer property of the same ending", ":root[data-theme=dark]{--my-canvas:1 1 1}", "dark", null],
      ["inside a media rule, the first rule that gives it", ":root[data-theme=dark]{--canvas:21 23 25}@media (x){:root[data-theme=dark]{--canvas:0 0 0}}", "dark", "21 23 25"],
      ["no sheet", "", "light", null],
    ];
    for (const [name, css, theme, canvas] of cases) expect(canvasOfStyleText(css, theme), name).toBe(canvas);
  });
});
