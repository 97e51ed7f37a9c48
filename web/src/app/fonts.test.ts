import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import resolveConfig from "tailwindcss/resolveConfig";
import { describe, expect, it } from "vitest";
import tailwindConfig from "../../tailwind.config.js";

const repo = path.resolve(__dirname, "../../..");

// The families the font packages our Debian package depends on install.
// A family named in the page's font lists that no dependency installs is
// missing on most desktops, and every missing family costs font look-ups
// in the first page's layout (~20 ms of a start for one such name).
const packageFamilies: Record<string, RegExp> = {
  "fonts-noto-cjk": /^Noto Sans CJK (SC|TC|JP|KR|HK)$/,
  "fonts-wqy-microhei": /^WenQuanYi Micro Hei$/,
};
const generic = new Set(["system-ui", "sans-serif", "serif", "monospace", "ui-monospace"]);

function namedFamilies(css: string): string[] {
  return [...css.matchAll(/font-family:\s*([^;]+);/g)].flatMap(([, list]) =>
    list
      .replace(/var\(--[\w-]+,\s*([^)]+)\)/g, "$1")
      .split(",")
      .map((family) => family.trim().replace(/^["']|["']$/g, "")),
  );
}

describe("the page's font lists", () => {
  it("name only generic families and those of font packages the program depends on", () => {
    const css = readFileSync(path.join(repo, "web/src/app/index.css"), "utf8");
    const depends = readFileSync(path.join(repo, "packaging/relations"), "utf8").match(/^Depends: (.*)$/m)?.[1] ?? "";
    const installed = Object.entries(packageFamilies)
      .filter(([pkg]) => new RegExp(`(^|[\\s,|])${pkg}([\\s,|(]|$)`).test(depends))
      .map(([, families]) => families);
    // The style sheet's base rule gives the root element Tailwind's sans list.
    const base = `font-family: ${resolveConfig(tailwindConfig).theme.fontFamily.sans.join(", ")};`;
    const families = namedFamilies(css + base);
    expect(families).toContain("Noto Sans CJK SC");
    const unsupplied = families.filter((f) => !generic.has(f) && !installed.some((pattern) => pattern.test(f)));
    expect(unsupplied).toEqual([]);
  });

  it("keep every family class the interface uses", () => {
    // Naming a family in the configuration's theme instead of its extension
    // drops the others, and their classes (font-mono) then style nothing.
    const source = path.join(repo, "web/src");
    const used = new Set<string>();
    for (const file of readdirSync(source, { recursive: true, encoding: "utf8" })) {
      if (!/\.tsx?$/.test(file) || /\.test\.tsx?$/.test(file)) continue;
      for (const [, family] of readFileSync(path.join(source, file), "utf8").matchAll(/\bfont-(sans|serif|mono)\b/g)) used.add(family);
    }
    expect(used.size).toBeGreaterThan(0);
    const families = Object.keys(resolveConfig(tailwindConfig).theme.fontFamily);
    expect([...used].filter((family) => !families.includes(family))).toEqual([]);
  });
});
