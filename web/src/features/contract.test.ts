import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { COMMAND_ARGUMENTS } from "./contract";

const root = path.resolve(__dirname, "../../..");

function findFile(dir: string, name: string): string | null {
  for (const entry of readdirSync(dir)) {
    const full = path.join(dir, entry);
    if (statSync(full).isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry === name) return full;
  }
  return null;
}

// The program's full command list lives in its command-table test, which
// compares it with the commands actually registered.
function programCommands(): Set<string> {
  const file = findFile(path.join(root, "tests"), "command_table_test.cpp");
  expect(file, "the program's command-table test").not.toBeNull();
  const text = readFileSync(file!, "utf8");
  const table = text.slice(text.indexOf("full_table()"), text.indexOf("not_yet_built()"));
  return new Set([...table.matchAll(/\{"([a-z_]+)", [SA]\}/g)].map((m) => m[1]));
}

// Commands of the program that no page calls.
const NOT_CALLED_BY_PAGES = ["set_update_check_on_startup_enabled", "list_byok_presets"];

describe("command table", () => {
  it("names exactly the program's commands", () => {
    const program = programCommands();
    const ours = Object.keys(COMMAND_ARGUMENTS);
    expect(ours.filter((c) => !program.has(c))).toEqual([]);
    expect([...program].filter((c) => !ours.includes(c)).sort()).toEqual([...NOT_CALLED_BY_PAGES].sort());
  });

  it("lists every argument key once, in camelCase", () => {
    for (const [command, keys] of Object.entries(COMMAND_ARGUMENTS)) {
      expect(new Set(keys).size, command).toBe(keys.length);
      for (const key of keys) expect(key, command).toMatch(/^[a-z][a-zA-Z]*$/);
    }
  });
});
