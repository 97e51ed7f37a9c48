// Time from the program's process start to "[app][startup] stage=setup_completed"
// on an empty data directory (run under xvfb-run and dbus-run-session):
//   xvfb-run -a dbus-run-session -- node bench/startup_stages.mjs [runs]
// Times are taken when each stage line arrives on the program's standard
// output, counted from the spawn. The shell's own part (up to setup_started:
// GTK, the web context, the window) is reported beside the start-up sequence.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { binary, testEnv, withTimeout } from "../tests/e2e/driver.mjs";

const runs = Number(process.argv[2] ?? 7);

async function once() {
  const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-stages-"));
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
      20_000,
      "setup_completed",
    );
  } finally {
    child.kill("SIGKILL");
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on("exit", r)));
    rmSync(dataHome, { recursive: true, force: true });
  }
  return seen;
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await once());
const median = (key) => {
  const values = results.map((r) => r[key]).sort((a, b) => a - b);
  return values[Math.floor(values.length / 2)];
};
const total = results.map((r) => r.setup_completed).sort((a, b) => a - b);
const shell = median("setup_started");
const sequence = median("setup_completed") - shell;
console.log(
  `start to setup_completed: median ${median("setup_completed").toFixed(0)} ms over ${runs} runs ` +
    `(min ${total[0].toFixed(0)}, max ${total.at(-1).toFixed(0)}); target < 500 ms`,
);
console.log(
  `  shell up to setup_started ${shell.toFixed(0)} ms; start-up sequence ${sequence.toFixed(0)} ms ` +
    `(tray_ready ${(median("tray_ready") - shell).toFixed(0)}, database_ready ${(median("database_ready") - shell).toFixed(0)}, ` +
    `modules_ready ${(median("modules_ready") - shell).toFixed(0)})`,
);
