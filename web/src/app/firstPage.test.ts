import { describe, expect, it } from "vitest";
import { prerenderedMarkup } from "./firstPage";
import { canvasOfSheets } from "../features/theme/theme";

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
