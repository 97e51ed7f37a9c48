// The accessibility tree as a screen reader reads it (AT-SPI, through
// a11y_tree.py and Debian's pyatspi), and the texts a sighted user reads in
// the same window, for tests that compare the two.
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { root, withTimeout } from "./driver.mjs";

const script = path.join(root, "tests/e2e/a11y_tree.py");

// Starts the session bus's accessibility bus and turns accessibility on, as a
// screen reader does; programs started afterwards expose their trees. Answers
// a function that sets it back: the test files of a run share one session bus.
export function enableAccessibility() {
  const before = execFileSync("/usr/bin/python3", [script, "enable"], { timeout: 30_000, encoding: "utf8" }).trim();
  return () => execFileSync("/usr/bin/python3", [script, "restore", before], { timeout: 30_000 });
}

// The script in `mode` for the application named `app`, asked one JSON
// request per line: answers ask(cmd) and close().
async function startScript(mode, app, name) {
  const child = spawn("/usr/bin/python3", [script, mode, app], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()?.(line));
  const ended = new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`the ${name} ended with ${code}`))));
  ended.catch(() => undefined);
  const next = (what) => withTimeout(Promise.race([new Promise((resolve) => waiting.push(resolve)), ended]), 60_000, what);
  await next(`the ${name}`);
  return {
    async ask(cmd) {
      const answer = next(`the ${name}'s answer to ${cmd}`);
      child.stdin.write(`${JSON.stringify({ cmd })}\n`);
      const parsed = JSON.parse(await answer);
      if (parsed.error) throw new Error(`${name}: ${parsed.error}`);
      return parsed;
    },
    close() {
      child.stdin.end();
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

// A reader of the tree of the application named `app`: tree() answers the
// tree, events() the text-changed and children-added events since its last
// call.
export async function startTreeReader(app) {
  const { ask, close } = await startScript("serve", app, "tree reader");
  return {
    tree: async () => (await ask("tree")).tree,
    events: async () => (await ask("events")).events,
    close,
  };
}

// A client that reads the application's tree around every event as it comes,
// as a screen reader does (which a web process must survive): stats() answers
// how many events it read since its last call.
export async function startReadingClient(app) {
  const { ask, close } = await startScript("follow", app, "reading client");
  return { stats: () => ask("stats"), close };
}

// Every node of `tree`, depth first.
export function nodes(tree) {
  const out = [];
  const walk = (n) => {
    out.push(n);
    for (const c of n.children ?? []) walk(c);
  };
  if (tree) walk(tree);
  return out;
}

const squeeze = (s) => s.replace(/\ufffc/g, " ").replace(/\s+/g, " ").trim();

// What a screen reader can say of the tree: every name, description and text.
export function spokenTexts(tree) {
  return nodes(tree).flatMap((n) => [n.name, n.description, n.text].filter(Boolean).map(squeeze));
}

// The visible texts of the page (each text node shown, outside aria-hidden
// parts; only the open modal dialog's while one is open, the rest being inert
// to screen readers), with where each is: run in the page.
export const VISIBLE_TEXTS = `
  const out = [];
  const modals = document.querySelectorAll('[aria-modal="true"]');
  const walker = document.createTreeWalker(modals.length ? modals[modals.length - 1] : document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.data.replace(/\\s+/g, " ").trim();
    const el = n.parentElement;
    if (!text || !el || el.closest('[aria-hidden="true"], script, style, noscript, template, select')) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const box = range.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const owner = el.closest("[data-testid]");
    out.push({ text, tag: el.tagName.toLowerCase(), testid: owner ? owner.dataset.testid : null });
  }
  return out;`;

// The visible texts the tree does not hold: each text must stand in the tree
// at least as often as the page shows it.
export function missingTexts(visible, tree) {
  const haystack = `\u0001${spokenTexts(tree).join("\u0001")}\u0001`;
  const shown = new Map();
  for (const v of visible) shown.set(v.text, [...(shown.get(v.text) ?? []), v]);
  const missing = [];
  for (const [text, where] of shown) {
    const inTree = haystack.split(text).length - 1;
    if (inTree < where.length) missing.push({ text, shown: where.length, inTree, where: where[0] });
  }
  return missing;
}

// The lines a live region of `role` was told in `events` (from a tree
// reader's events()), as the events carry them: a child added to the region
// brings its text, a text inserted into the region brings itself.
export function linesTold(events, role) {
  return tellings(events, role).map((t) => t.line);
}

// The same, each with the kind of event that told it: one line put into a
// region comes as a child added and as text inserted, so a line told twice is
// one that one kind of event tells twice.
export function tellings(events, role) {
  const told = [];
  for (const e of events) {
    const added = typeof e.data === "object" && e.data !== null ? e.data : null;
    if (e.type.startsWith("object:children-changed:add") && added?.region?.role === role) told.push({ kind: "added", line: added.said });
    else if (e.type.startsWith("object:text-changed:insert") && typeof e.data === "string" && e.source.region?.role === role)
      told.push({ kind: "inserted", line: e.data });
  }
  return told.map((t) => ({ ...t, line: squeeze(t.line) })).filter((t) => t.line);
}
