// The theme's pure parts, shared by the interface and the page's first
// script (drawAhead.ts), which is built on its own and must stay small.
import type { ThemePreference } from "../contract";

export type ResolvedTheme = "light" | "dark";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemIsDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(preference: ThemePreference, systemDark: boolean): ResolvedTheme {
  return preference === "dark" || (preference === "system" && systemDark) ? "dark" : "light";
}

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === "system" || value === "light" || value === "dark";
}

// What the window is told of the theme: none for "system", the desktop's own.
export function windowThemeOf(preference: ThemePreference): "light" | "dark" | null {
  return preference === "system" ? null : preference;
}

// The canvas colour of each theme ("240 242 244"), as the build writes it
// into the page's first script.
export type StartCanvas = Record<ResolvedTheme, string>;

// The window's background for `theme`: the style sheet's canvas colour,
// opaque. `canvas` is that colour when the caller already has it.
export function windowBackgroundOf(theme: ResolvedTheme, canvas?: string | null): [number, number, number, number] {
  const triple = canvas ?? canvasOfSheets(theme) ?? getComputedStyle(document.documentElement).getPropertyValue("--canvas").trim();
  const [r, g, b] = triple.split(/\s+/).map(Number);
  return [r, g, b, 255];
}

// Whether a rule's selector list names the root in `theme`, however the
// attribute's value is written (the engine's serialisation quotes it, a
// minified sheet does not).
function selectsThemeRoot(selectorText: string, theme: ResolvedTheme): boolean {
  const wanted = `:root[data-theme="${theme}"]`;
  return selectorText.split(",").some(
    (part) =>
      part
        .trim()
        .replace(/'/g, '"')
        .replace(/\[data-theme=([\w-]+)\]/, '[data-theme="$1"]') === wanted,
  );
}

// The canvas colour of `theme` as the style sheet gives it to the root, read
// from the sheet's rules: asking the computed style instead makes the engine
// resolve the style of the whole first page before the window may be shown.
export function canvasOfSheets(theme: ResolvedTheme, sheets: Iterable<CSSStyleSheet> = document.styleSheets): string | null {
  for (const sheet of sheets) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue;
    }
    // By index: the engine then makes an object only for each rule read,
    // and the theme's rules come first.
    for (let i = 0; i < rules.length; i++) {
      const rule = rules[i] as CSSStyleRule;
      const style = rule.style;
      if (!style || !rule.selectorText || !selectsThemeRoot(rule.selectorText, theme)) continue;
      const triple = style.getPropertyValue("--canvas").trim();
      if (triple) return triple;
    }
  }
  return null;
}

// The canvas colour of `theme` in a style sheet's text, by the same rules as
// canvasOfSheets. The build reads the entry's sheet with it and writes both
// colours into the page's first script: reading them back from the parsed
// sheet took that script ~5 ms, just before the window's show.
export function canvasOfStyleText(css: string, theme: ResolvedTheme): string | null {
  for (const [, selectorText, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!selectsThemeRoot(selectorText, theme)) continue;
    const canvas = /(?:^|;)\s*--canvas\s*:\s*([^;]+)/.exec(body);
    if (canvas && canvas[1].trim()) return canvas[1].trim();
  }
  return null;
}
