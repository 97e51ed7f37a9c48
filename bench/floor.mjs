// The floor beside the start-up benchmarks: bench/startup_floor, a bare GTK
// window with a web view showing a static page, timed from the spawn; and the
// rounds both start-up benchmarks run beside it.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { binary, withTimeout } from "../tests/e2e/driver.mjs";

export const floorBinary = process.env.PMX_FLOOR_BINARY ?? path.join(path.dirname(binary), "../bench/startup_floor");

// The program's web view renders without GPU compositing
// (src/shell/rendering.cpp); the floor is run both ways: WebKit's default,
// and rendering as the program does.
export const asProgramRenders = { WEBKIT_DISABLE_COMPOSITING_MODE: "1" };

// { shown, paint }: milliseconds from the spawn to the window on screen and to
// the page's first contentful paint. `env` is added to the floor's environment.
export async function floorOnce(env = {}) {
  const started = performance.now();
  const child = spawn(floorBinary, [], { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, ...env } });
  const seen = {};
  let text = "";
  try {
    await withTimeout(
      new Promise((resolve, reject) => {
        child.on("exit", (code) => (seen.paint === undefined ? reject(new Error(`floor ended with ${code}`)) : resolve()));
        child.stdout.on("data", (chunk) => {
          const now = performance.now() - started;
          text += chunk;
          if (seen.shown === undefined && text.includes("floor_shown")) seen.shown = now;
          const paint = text.match(/floor_paint ([\d.]+)/);
          if (paint && seen.paint === undefined) {
            seen.paint = now - Number(paint[1]);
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
export const spread = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}`;
};

// `runs` rounds, each the floor (both ways), a first run (`once` on an empty
// data directory) and a normal run (`once` on the directory an untimed run
// left first), one after the other so machine load falls on all alike.
// Returns the floor figures (`floor`: WebKit's default, `floorAsProgram`:
// rendering as the program does), each kind's results and the load averages.
export async function startupRounds(runs, once) {
  const existing = mkdtempSync(path.join(tmpdir(), "pmx-bench-kept-"));
  const results = { first: [], normal: [], floor: [], floorAsProgram: [], load: [loadavg()[0]] };
  try {
    await once(existing); // the data directory every normal run finds
    for (let i = 0; i < runs; i++) {
      results.floor.push(await floorOnce());
      results.floorAsProgram.push(await floorOnce(asProgramRenders));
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
