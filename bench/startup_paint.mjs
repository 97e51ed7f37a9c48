// Time from the spawn to the interface's first contentful paint in the real
// window, on an empty data directory (first run) and on one an earlier run
// left (normal run), beside the floor: a bare GTK + WebKit window with a
// static page (bench/startup_floor), with WebKit's default rendering and
// rendering as the program does. Run under xvfb-run and dbus-run-session, on
// all cores and pinned to two (children inherit the pinning):
//   xvfb-run -a dbus-run-session -- node bench/startup_paint.mjs [runs]
//   taskset -c 0,1 xvfb-run -a dbus-run-session -- node bench/startup_paint.mjs [runs]
// The program is started as a desktop starts it (no automation). Its page
// logs one line once it has painted ("[app][ui] first_paint"), with its first
// call, first answer, window show and paint in its own clock and its time
// origin; the services are ready when the stage line "setup_completed"
// arrives. The floor prints the same moments in the same clock. Each round
// runs the floor both ways, the floor showing the program's own first page
// in a window like the program's (what WebKit alone needs to draw it), a
// first run and a normal run in turn.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import path from "node:path";
import { binary, testEnv, withTimeout } from "../tests/e2e/driver.mjs";
import { epochNow, loadedLibraries, median, minMedian, minimum, programFirstPageFloor, ratios, startupRounds } from "./floor.mjs";

const runs = Number(process.argv[2] ?? 9);

function pageTimes(line) {
  const fields = Object.fromEntries([...line.matchAll(/ (\w+)=([\d.]+)/g)].map(([, k, v]) => [k, Number(v)]));
  fields.drawnAhead = / drawn_ahead=true\b/.test(line);
  return fields.origin === undefined ? null : fields;
}

async function once(dataHome) {
  const started = epochNow();
  const child = spawn(binary, [], {
    env: { ...process.env, ...testEnv, XDG_DATA_HOME: dataHome },
    stdio: ["ignore", "pipe", "ignore"],
  });
  const seen = {};
  let text = "";
  try {
    await withTimeout(
      new Promise((resolve, reject) => {
        child.on("exit", (code) => reject(new Error(`program ended with ${code}`)));
        child.stdout.on("data", (chunk) => {
          const now = epochNow() - started;
          text += chunk;
          let end;
          while ((end = text.indexOf("\n")) >= 0) {
            const line = text.slice(0, end);
            text = text.slice(end + 1);
            if (line.includes("stage=setup_completed")) seen.servicesReady ??= now;
            const page = line.includes("[app][ui] first_paint") && pageTimes(line);
            if (!page) continue;
            const at = (ms) => page.origin + ms - started;
            Object.assign(seen, {
              firstCall: at(page.first_call_ms),
              firstAnswer: at(page.first_answer_ms),
              shown: at(page.window_shown_ms),
              origin: at(0),
              paint: at(page.ms),
              drawnAhead: page.drawnAhead,
              libraries: loadedLibraries(child.pid),
            });
            resolve();
          }
        });
      }),
      30_000,
      "first paint",
    );
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGKILL");
      await new Promise((r) => child.on("exit", r));
    }
  }
  return seen;
}

// A third floor: the same bare window showing the program's own first page.
const pageDir = mkdtempSync(path.join(tmpdir(), "pmx-bench-page-"));
let results;
try {
  results = await startupRounds(runs, once, { floorWithPage: programFirstPageFloor(pageDir) });
} finally {
  rmSync(pageDir, { recursive: true, force: true });
}
const { load } = results;
const pick = (list, key) => list.map((r) => r[key]);
const floorPaint = pick(results.floorAsProgram, "paint");
const floorShown = pick(results.floorAsProgram, "shown");
const pagePaint = pick(results.floorWithPage, "paint");
const libraries = (list) => {
  const counts = list.at(-1).libraries;
  return Object.entries(counts)
    .map(([name, n]) => `${name} ${n}`)
    .join(", ");
};

console.log(
  `start-up, ${runs} rounds, min / median from the spawn, ${availableParallelism()} cores; load average ${minimum(load).toFixed(1)}–${Math.max(...load).toFixed(1)}`,
);
console.log(`  floor, WebKit's default rendering: shown ${minMedian(pick(results.floor, "shown"))}, first paint ${minMedian(pick(results.floor, "paint"))}`);
console.log(
  `  floor rendering as the program does: shown ${minMedian(floorShown)}, page's time origin ${minMedian(pick(results.floorAsProgram, "origin"))}, first paint ${minMedian(floorPaint)}`,
);
console.log(`    libraries loaded: ${libraries(results.floorAsProgram)}`);
console.log(
  `  floor showing the program's first page in its window: first paint ${minMedian(pagePaint)}, from the page's time origin ${minMedian(results.floorWithPage.map((r) => r.paint - r.origin))}`,
);
for (const [name, list] of [
  ["first run (empty data directory)", results.first],
  ["normal run (existing data directory)", results.normal],
]) {
  const paint = pick(list, "paint");
  const shown = pick(list, "shown");
  const afterReady = list.map((r) => r.firstAnswer - r.servicesReady);
  console.log(`  ${name}: first page served drawn in ${list.filter((r) => r.drawnAhead).length} of ${list.length} rounds`);
  console.log(`    first paint ${minMedian(paint)}: ${ratios(paint, floorPaint)} × the floor's (target ≤ 1.15); ${ratios(paint, pagePaint)} × the floor's with the first page`);
  console.log(`    window shown ${minMedian(shown)}: ${ratios(shown, floorShown)} × the floor's`);
  console.log(
    `    page's time origin ${minMedian(pick(list, "origin"))}; from there to the first paint ${minMedian(list.map((r) => r.paint - r.origin))} (the floor's ${minMedian(results.floorAsProgram.map((r) => r.paint - r.origin))})`,
  );
  console.log(
    `    services ready ${minMedian(pick(list, "servicesReady"))}; page's first call ${minMedian(pick(list, "firstCall"))}, first answer ${minMedian(pick(list, "firstAnswer"))}`,
  );
  console.log(
    `    first answer after the services were ready: ${minMedian(afterReady)} (target ≤ 100); after its call: ${minMedian(list.map((r) => r.firstAnswer - r.firstCall))}`,
  );
  console.log(`    libraries loaded: ${libraries(list)}`);
}
console.log(`  (median over rounds of first paint − the floor's: normal run ${median(results.normal.map((r, i) => r.paint - floorPaint[i])).toFixed(0)} ms)`);
