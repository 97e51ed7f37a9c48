// Time from the program's process start to the interface's first contentful
// paint, in the real window (run under xvfb-run and dbus-run-session):
//   xvfb-run -a dbus-run-session -- node bench/startup_paint.mjs [runs]
// The process age comes from /proc (10 ms ticks), the paint time from the page.
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";

const runs = Number(process.argv[2] ?? 5);
const ticksPerSecond = 100;

function processAgeMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const startTicks = Number(fields[19]);
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return uptime * 1000 - (startTicks * 1000) / ticksPerSecond;
}

function programPid(driverPid) {
  const children = readFileSync(`/proc/${driverPid}/task/${driverPid}/children`, "utf8").trim().split(/\s+/);
  return Number(children.find((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "pelmarotix"));
}

const results = [];
for (let i = 0; i < runs; i++) {
  const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-"));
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
    results.push(processAgeMs(pid) - sincePaint);
  } finally {
    await close();
    rmSync(dataHome, { recursive: true, force: true });
  }
}
results.sort((a, b) => a - b);
const median = results[Math.floor(results.length / 2)];
console.log(`start to first paint: median ${median.toFixed(0)} ms over ${runs} runs (min ${results[0].toFixed(0)}, max ${results.at(-1).toFixed(0)}); target < 1000 ms`);
