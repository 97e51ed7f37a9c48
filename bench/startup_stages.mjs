// Time from the program's process start to each "[app][startup] stage=" line,
// on an empty data directory (first run) and on one an earlier run left
// (normal run), beside the floor: a bare GTK + WebKit window with a static
// page (bench/startup_floor). Run under xvfb-run and dbus-run-session:
//   xvfb-run -a dbus-run-session -- node bench/startup_stages.mjs [runs]
// Times are taken when each stage line arrives on the program's standard
// output, counted from the spawn. Each round runs the floor, a first run and a
// normal run one after the other, so machine load falls on all three alike.
import { spawn } from "node:child_process";
import { binary, testEnv, withTimeout } from "../tests/e2e/driver.mjs";
import { median, spread, startupRounds } from "./floor.mjs";

const runs = Number(process.argv[2] ?? 9);
const stages = ["setup_started", "tray_ready", "database_ready", "modules_ready", "setup_completed"];

async function once(dataHome) {
  const started = performance.now();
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
          text += chunk;
          for (const m of text.matchAll(/stage=(\w+)/g)) seen[m[1]] ??= performance.now() - started;
          if (seen.setup_completed !== undefined) resolve();
        });
      }),
      30_000,
      "setup_completed",
    );
  } finally {
    child.kill("SIGKILL");
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on("exit", r)));
  }
  return seen;
}

const results = await startupRounds(runs, once);
const { load } = results;

const pick = (list, key) => list.map((r) => r[key]);
console.log(`start-up stages, medians over ${runs} runs, ms from the spawn; load average ${Math.min(...load).toFixed(1)}–${Math.max(...load).toFixed(1)}`);
for (const [name, list] of [
  ["floor (bare window, static page)", results.floor],
  ["floor rendering as the program does (no GPU compositing)", results.floorAsProgram],
]) {
  console.log(`  ${name}: window shown ${median(pick(list, "shown")).toFixed(0)}, first paint ${median(pick(list, "paint")).toFixed(0)}`);
}
for (const [name, list, target] of [
  ["first run (empty data directory)", results.first, 500],
  ["normal run (existing data directory)", results.normal, 300],
]) {
  const total = pick(list, "setup_completed");
  const shell = median(pick(list, "setup_started"));
  const parts = stages.slice(1).map((s, i) => `${s} +${(median(pick(list, s)) - median(pick(list, stages[i]))).toFixed(0)}`);
  console.log(`  ${name}: setup_completed ${median(total).toFixed(0)} (${spread(total)}); target < ${target} ms`);
  console.log(`    shell up to setup_started ${shell.toFixed(0)}; ${parts.join(", ")}`);
}
