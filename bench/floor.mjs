// The floor beside the start-up benchmarks: bench/startup_floor, a bare GTK
// window with a web view showing a static page, timed from the spawn; and the
// rounds both start-up benchmarks run beside it.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { binary, buildDir, withTimeout } from "../tests/e2e/driver.mjs";

export const floorBinary = process.env.PMX_FLOOR_BINARY ?? path.join(path.dirname(binary), "../bench/startup_floor");

// The program's web view renders without GPU compositing
// (src/shell/rendering.cpp); the floor is run both ways: WebKit's default,
// and rendering as the program does.
export const asProgramRenders = { WEBKIT_DISABLE_COMPOSITING_MODE: "1" };

// The floor showing what the program draws first: the entry page with the
// English first page in its root and its theme applied, as the window
// serves it once the services are up (src/shell/start_document.cpp), without
// its scripts, in a window of the program's size and kind. Written into
// `dir`; answers the floor's environment for it.
export function programFirstPageFloor(dir) {
  const dist = path.join(buildDir, "web/dist");
  const { window } = JSON.parse(readFileSync(path.join(import.meta.dirname, "../config/pelmarotix.json"), "utf8"));
  const entry = readFileSync(path.join(dist, "index.html"), "utf8");
  const root = '<div id="root"></div>';
  // A page that changed shape would otherwise leave this floor drawing an empty root.
  if (!entry.includes("<html") || !entry.includes(root)) throw new Error("the entry page has no <html> or empty root to fill");
  const page = entry
    .replace("<html", '<html data-theme="light" data-first-page-locale="en"')
    .replace(root, `<div id="root" data-first-page inert>${readFileSync(path.join(dist, "prerendered/en.html"), "utf8")}</div>`)
    .replace(/<script\b[^>]*>[\s\S]*?<\/script>/g, "");
  const file = path.join(dir, "first-page.html");
  writeFileSync(file, page);
  return {
    ...asProgramRenders,
    PMX_FLOOR_PAGE: file,
    PMX_FLOOR_SIZE: `${window.width}x${window.height}`,
    ...(window.transparent ? { PMX_FLOOR_TRANSPARENT: "1" } : {}),
  };
}

// Milliseconds since the epoch, the clock the page's and the floor's lines use.
export const epochNow = () => performance.timeOrigin + performance.now();

// Shared libraries mapped by a process and by each process below it, by
// command name: { pelmarotix: 190, WebKitWebProces: 169, ... }. Read while
// they run; a process that has gone meanwhile is left out.
export function loadedLibraries(pid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // ended while we looked
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  const counts = {};
  for (const p of tree) {
    try {
      const name = readFileSync(`/proc/${p}/comm`, "utf8").trim();
      const files = new Set(
        readFileSync(`/proc/${p}/maps`, "utf8")
          .split("\n")
          .map((line) => line.split(/\s+/)[5])
          .filter((file) => file && /\.so(\.|$)/.test(path.basename(file))),
      );
      counts[name] = files.size;
    } catch {
      // ended while we looked
    }
  }
  return counts;
}

// { shown, origin, paint, libraries }: milliseconds from the spawn to the
// window on screen, to the page's time origin and to its first contentful
// paint, and what the floor's processes have loaded by then. `env` is added to the floor's environment.
export async function floorOnce(env = {}) {
  const started = epochNow();
  const child = spawn(floorBinary, [], { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, ...env } });
  const seen = {};
  let text = "";
  try {
    await withTimeout(
      new Promise((resolve, reject) => {
        child.on("exit", (code) => reject(new Error(`floor ended with ${code}`)));
        child.stdout.on("data", (chunk) => {
          text += chunk;
          const shown = text.match(/floor_shown_at ([\d.]+)/);
          if (shown && seen.shown === undefined) seen.shown = Number(shown[1]) - started;
          const paint = text.match(/floor_paint_at ([\d.]+) origin ([\d.]+)/);
          if (paint && seen.paint === undefined) {
            seen.paint = Number(paint[1]) - started;
            seen.origin = Number(paint[2]) - started;
            seen.libraries = loadedLibraries(child.pid);
            resolve();
          }
        });
      }),
      30_000,
      "floor paint",
    );
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGKILL");
      await new Promise((r) => child.on("exit", r));
    }
  }
  return seen;
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const minimum = (values) => Math.min(...values);
export const spread = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}`;
};
// "min / median ms" of a list, and the two ratios of one list to another.
export const minMedian = (values) => `${minimum(values).toFixed(0)} / ${median(values).toFixed(0)} ms`;
export const ratios = (values, floor) =>
  `${(minimum(values) / minimum(floor)).toFixed(2)} / ${(median(values) / median(floor)).toFixed(2)}`;

// `runs` rounds, each the floor (both ways), a first run (`once` on an empty
// data directory) and a normal run (`once` on the directory an untimed run
// left first), one after the other so machine load falls on all alike.
// Returns the floor figures (`floor`: WebKit's default, `floorAsProgram`:
// rendering as the program does, and one list for each of `floors`, by name,
// the floor's environment for it), each kind's results and the load averages.
export async function startupRounds(runs, once, floors = {}) {
  const existing = mkdtempSync(path.join(tmpdir(), "pmx-bench-kept-"));
  const results = { first: [], normal: [], floor: [], floorAsProgram: [], load: [loadavg()[0]] };
  for (const name of Object.keys(floors)) results[name] = [];
  try {
    await once(existing); // the data directory every normal run finds
    for (let i = 0; i < runs; i++) {
      results.floor.push(await floorOnce());
      results.floorAsProgram.push(await floorOnce(asProgramRenders));
      for (const [name, env] of Object.entries(floors)) results[name].push(await floorOnce(env));
      const empty = mkdtempSync(path.join(tmpdir(), "pmx-bench-"));
      try {
        results.first.push(await once(empty));
      } finally {
        rmSync(empty, { recursive: true, force: true });
      }
      results.normal.push(await once(existing));
      results.load.push(loadavg()[0]);
    }
  } finally {
    rmSync(existing, { recursive: true, force: true });
  }
  return results;
}
