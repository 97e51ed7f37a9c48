import { afterEach, describe, expect, it, vi } from "vitest";
import { drawAhead } from "./drawAhead";

interface Page {
  dataset?: Record<string, string>;
  firstPage?: boolean;
  search?: string;
  systemDark?: boolean;
  bridge?: boolean;
  refuse?: string;
}

// How often the style sheets were read.
let sheetReads = 0;

// A page as the window serves it, with a bridge that records each call and
// answers it at once, or refuses the one named.
function servedPage(page: Page = {}) {
  const calls: Array<[string, unknown]> = [];
  const attributes: Record<string, string> = {};
  const dataset = page.dataset ?? { startServed: "true", uiTheme: "system", uiLocale: "system", systemLocale: "zh-CN", firstPageLocale: "zh-Hans" };
  const sheet = { cssRules: [{ selectorText: ':root[data-theme="dark"]', style: { getPropertyValue: () => " 21 23 25" } }] };
  vi.stubGlobal("document", {
    documentElement: { dataset, setAttribute: (name: string, value: string) => (attributes[name] = value) },
    getElementById: () => ({ hasAttribute: (name: string) => name === "data-first-page" && page.firstPage !== false }),
    get styleSheets() {
      sheetReads += 1;
      return [sheet];
    },
  });
  vi.stubGlobal("getComputedStyle", () => ({ getPropertyValue: () => "250 250 250" }));
  vi.stubGlobal("window", {
    location: { search: page.search ?? "" },
    matchMedia: () => ({ matches: page.systemDark ?? true }),
    __PMX_BRIDGE__:
      page.bridge === false
        ? undefined
        : {
            invoke: async (command: string, args: unknown) => {
              calls.push([command, args]);
              if (command === page.refuse) throw new Error("refused");
              return null;
            },
          },
  });
  return { calls, attributes };
}

afterEach(() => {
  vi.unstubAllGlobals();
  sheetReads = 0;
});

describe("the page's first script", () => {
  it("applies the served theme, hands it to the window and shows it, in that order", async () => {
    const { calls, attributes } = servedPage();
    const state = drawAhead();
    expect(state).not.toBeNull();
    expect(attributes["data-theme"]).toBe("dark");
    expect(state!.preference).toBe("system");
    expect(await state!.shown).toBeNull();
    expect(await state!.windowTheme).toBeNull();
    expect(calls).toEqual([
      ["shell:window.set_theme", { theme: null }],
      ["shell:window.set_background_color", { color: [21, 23, 25, 255] }],
      ["shell:window.show", {}],
      ["shell:window.set_focus", {}],
    ]);
    expect(state!.shownAt).toBeGreaterThanOrEqual(state!.sentAt);
  });

  it("takes the window's background from the colours the build wrote in, without reading the style sheets", async () => {
    const cases: Array<[string, string, [number, number, number, number]]> = [
      ["system", "dark", [1, 2, 3, 255]],
      ["light", "light", [250, 251, 252, 255]],
    ];
    for (const [uiTheme, resolved, color] of cases) {
      const { calls, attributes } = servedPage({ dataset: { startServed: "true", uiTheme, uiLocale: "en", firstPageLocale: "en" } });
      const state = drawAhead({ light: "250 251 252", dark: "1 2 3" })!;
      await state.shown;
      expect(attributes["data-theme"], uiTheme).toBe(resolved);
      expect(calls[1], uiTheme).toEqual(["shell:window.set_background_color", { color }]);
      expect(sheetReads, uiTheme).toBe(0);
      vi.unstubAllGlobals();
    }
  });

  it("leaves the start to the interface when the page was not served drawn", () => {
    const cases: Array<[string, Page]> = [
      ["no served answers", { dataset: { firstPageLocale: "en" } }],
      ["no first page", { firstPage: false }],
      ["a first page in another language", { dataset: { startServed: "true", uiTheme: "dark", uiLocale: "ja", firstPageLocale: "en" } }],
      ["the window held back", { search: "?hold-window" }],
      [
        "a page loaded again, the window left as the user left it",
        { dataset: { startServed: "true", uiTheme: "system", uiLocale: "system", systemLocale: "zh-CN", firstPageLocale: "zh-Hans", startReloaded: "true", startRoute: "/", startWindow: "kept" } },
      ],
      ["no script bridge", { bridge: false }],
    ];
    for (const [name, page] of cases) {
      const { calls, attributes } = servedPage(page);
      expect(drawAhead(), name).toBeNull();
      expect(calls, name).toEqual([]);
      expect(attributes, name).toEqual({});
      vi.unstubAllGlobals();
    }
  });

  it("reports a refused show without a rejection and does not ask for the focus", async () => {
    const { calls } = servedPage({ dataset: { startServed: "true", uiTheme: "light", uiLocale: "en", firstPageLocale: "en" }, refuse: "shell:window.show" });
    const state = drawAhead()!;
    expect(await state.shown).toBeInstanceOf(Error);
    expect(state.shownAt).toBeUndefined();
    expect(calls.map(([command]) => command)).toEqual(["shell:window.set_theme", "shell:window.set_background_color", "shell:window.show"]);
    // No rule gives the light canvas here: the computed style does.
    expect(calls[1][1]).toEqual({ color: [250, 250, 250, 255] });
  });
});
