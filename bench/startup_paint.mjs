// Time from the program's process start to the interface's first contentful
// paint in the real window, on an empty data directory (first run) and on one
// an earlier run left (normal run), beside the floor: a bare GTK + WebKit
// window with a static page (bench/startup_floor), with WebKit's default
// rendering and rendering as the program does. Run under xvfb-run and
// dbus-run-session:
//   xvfb-run -a dbus-run-session -- node bench/startup_paint.mjs [runs]
// The program's age comes from /proc (10 ms ticks), the paint time from the
// page; each round runs the floor, a first run and a normal run in turn.
import { readFileSync } from "node:fs";
import { programPid } from "../tests/e2e/desktop.mjs";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";
import { median, spread, startupRounds } from "./floor.mjs";

const runs = Number(process.argv[2] ?? 9);
const ticksPerSecond = 100;

function processAgeMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const startTicks = Number(fields[19]);
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return uptime * 1000 - (startTicks * 1000) / ticksPerSecond;
}


async function once(dataHome) {
  const { session, driverPid, close } = await openSession({ env: { XDG_DATA_HOME: dataHome } });
  try {
    const pid = programPid(driverPid);
    const sincePaint = await waitFor(
      () =>
        session.executeScript(
          `const p = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
           return p ? performance.now() - p.startTime : null;`,
        ),
      { what: "first paint" },
    );
    return processAgeMs(pid) - sincePaint;
  } finally {
    await close();
  }
}

const results = await startupRounds(runs, once);
const { load } = results;
const floor = results.floor.map((f) => f.paint);
const floorAsProgram = results.floorAsProgram.map((f) => f.paint);
console.log(`start to first paint, medians over ${runs} runs, ms; load average ${Math.min(...load).toFixed(1)}–${Math.max(...load).toFixed(1)}`);
console.log(`  floor (bare window, static page): ${median(floor).toFixed(0)} (${spread(floor)})`);
console.log(`  floor rendering as the program does (no GPU compositing): ${median(floorAsProgram).toFixed(0)} (${spread(floorAsProgram)})`);
console.log(`  first run (empty data directory): ${median(results.first).toFixed(0)} (${spread(results.first)})`);
console.log(`  normal run (existing data directory): ${median(results.normal).toFixed(0)} (${spread(results.normal)}); target < 1000 ms`);
