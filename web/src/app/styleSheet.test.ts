import { readFileSync } from "node:fs";
import path from "node:path";
import postcss, { type Rule } from "postcss";
import tailwindcss from "tailwindcss";
import { beforeAll, describe, expect, it } from "vitest";
import tailwindConfig from "../../tailwind.config.js";

const entrySheet = path.resolve(__dirname, "index.css");
const web = path.resolve(__dirname, "../..");
// The sources Tailwind scans, wherever the tests are started from.
const config = { ...tailwindConfig, content: (tailwindConfig.content as string[]).map((glob) => path.resolve(web, glob)) };
const universal = /(^|[\s>+~,(])(\*|::?before|::?after|::backdrop)(?=$|[\s,:)])/;

let rules: Rule[] = [];

beforeAll(async () => {
  const built = await postcss([tailwindcss(config)]).process(readFileSync(entrySheet, "utf8"), { from: entrySheet });
  rules = [];
  built.root.walkRules((rule) => {
    rules.push(rule);
  });
}, 60_000);

const declared = (rule: Rule) => {
  const names: string[] = [];
  rule.walkDecls((decl) => {
    names.push(decl.prop);
  });
  return names;
};

describe("the built style sheet", () => {
  it("gives no element or pseudo-element Tailwind's variables through a universal rule", () => {
    // Tailwind's universal defaults set some fifty custom properties on every
    // element and every ::before and ::after, and the first page's style pass
    // resolves them for each: ~5–8 ms of its first paint. Set on the classes
    // that read them, they cost nothing elsewhere.
    const offending = rules
      .filter((rule) => rule.selectors.some((selector) => universal.test(selector)))
      .flatMap((rule) => declared(rule).filter((name) => name.startsWith("--tw-") && name !== "--tw-content").map((name) => `${rule.selector} ${name}`));
    expect(rules.length).toBeGreaterThan(100);
    expect(offending).toEqual([]);
  });

  it("sets every Tailwind variable a rule reads", () => {
    // A utility reading a variable no rule sets (a transform, a ring, a
    // shadow) computes to nothing and draws nothing. Reads inside another
    // variable's value are left out: such a value (--tw-shadow-colored) is
    // used only by a class that also sets what it reads.
    const set = new Set(rules.flatMap(declared).filter((name) => name.startsWith("--tw-")));
    const read = new Set<string>();
    for (const rule of rules) {
      rule.walkDecls((decl) => {
        if (decl.prop.startsWith("--")) return;
        for (const [, name] of decl.value.matchAll(/var\((--tw-[\w-]+)/g)) read.add(name);
      });
    }
    expect(read.size).toBeGreaterThan(10);
    expect([...read].filter((name) => !set.has(name))).toEqual([]);
  });
});
