// SIGKILL at random moments of start-up and of settings writes made through
// the real window, run after run on one data directory: after every kill the
// settings file must still parse and the database pass its integrity check,
// and the next start must come up. Run on its own for a long soak:
//   node tests/e2e/kill_loop.mjs <runs>   (prints the counts as JSON)
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { openSession } from "./driver.mjs";

// The program of this data directory, and the driver that started it.
function programOf(dataHome) {
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== "pelmarotix") continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${dataHome}`)) continue;
      const parent = Number(readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[1]);
      return { pid: Number(pid), parent };
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

function kill(pid) {
  try {
    process.kill(pid, "SIGKILL");
  } catch {
    // already gone
  }
}

function driverOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "WebKitWebDriver";
  } catch {
    return false;
  }
}

// What a kill left behind: parses, integrity, the temporary files of a save.
function inspect(data) {
  const script = [
    "import json, sqlite3, sys, os",
    "settings, db = sys.argv[1], sys.argv[2]",
    "out = {}",
    "try:\n  json.load(open(settings, encoding='utf-8')) if os.path.exists(settings) else None\n  out['settings'] = 'ok' if os.path.exists(settings) else 'absent'",
    "except Exception as e:\n  out['settings'] = 'broken: ' + str(e)",
    "try:\n  if os.path.exists(db):\n    c = sqlite3.connect(db)\n    out['database'] = c.execute('PRAGMA integrity_check').fetchone()[0]\n    c.close()\n  else:\n    out['database'] = 'absent'",
    "except Exception as e:\n  out['database'] = 'broken: ' + str(e)",
    "print(json.dumps(out))",
  ].join("\n");
  const result = spawnSync("/usr/bin/python3", ["-c", script, path.join(data, "settings.json"), path.join(data, "pelmarotix.db")], {
    encoding: "utf8",
  });
  if (result.status !== 0) throw new Error(result.stderr);
  const found = JSON.parse(result.stdout);
  found.temporary = existsSync(data) ? readdirSync(data).filter((f) => f.startsWith(".tmp") || f.endsWith(".tmp")).length : 0;
  return found;
}

const logText = (data) => {
  const file = path.join(data, "logs/pelmarotix.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

// One run: start through WebDriver, write settings in a loop from the page,
// and SIGKILL the program `killAfter` ms after the launch ("start-up") or
// after the writes began ("writes"), so a loaded machine still gets both.
async function oneRun(dataHome, mode, killAfter) {
  const data = path.join(dataHome, "app.pelmarotix");
  const logBefore = logText(data).length;
  let killed = false;
  let killer;
  const arm = () => {
    const giveUp = Date.now() + 60_000;  // a program that never came up is not waited for
    killer = setTimeout(function strike() {
      const found = programOf(dataHome);
      if (!found && Date.now() > giveUp) return void (killed = true);
      if (!found) return void (killer = setTimeout(strike, 20));
      kill(found.pid);
      // A session still being created would wait for its time-out otherwise.
      if (driverOf(found.parent)) kill(found.parent);
      killed = true;
    }, killAfter);
  };
  if (mode === "start-up") arm();
  let opened = null;
  try {
    opened = await openSession({ env: { XDG_DATA_HOME: dataHome } });
    // Settings writes as fast as the window answers them, until the kill.
    const script = `const done = arguments[arguments.length - 1];
      const invoke = (c, a) => window.__PMX_BRIDGE__.invoke(c, a);
      (async () => {
        for (let i = 0; ; i++) {
          await invoke("set_ui_theme", { uiTheme: ["dark", "light", "system"][i % 3] });
          await invoke("set_speaker_diarization_enabled", { enabled: i % 2 === 0 });
          await invoke("set_transcription_language", { language: i % 2 ? "zh" : "auto" });
        }
      })().catch(() => {});
      done(true);`;
    await opened.session.executeAsyncScript(script);
    if (mode === "writes") arm();
    while (!killed) await new Promise((r) => setTimeout(r, 20));
  } catch {
    // the kill cut the session or its creation short
  } finally {
    clearTimeout(killer);
    if (!killed) {
      const found = programOf(dataHome);
      if (found) kill(found.pid);
    }
    if (opened) await opened.close();
  }
  // Wait for the process to be gone before the files are looked at.
  for (let i = 0; i < 200 && programOf(dataHome); i++) await new Promise((r) => setTimeout(r, 50));
  const log = logText(data).slice(logBefore);
  // Saves the program finished (it logs each after the rename), once started.
  const afterStart = log.slice(Math.max(0, log.indexOf("stage=setup_completed")));
  const writes = log.includes("stage=setup_completed") ? afterStart.split("[settings] saved ").length - 1 : 0;
  return {
    phase: !log.includes("stage=setup_completed") ? "start-up" : mode === "writes" ? "settings writes" : "page loading",
    started: log.includes("stage=setup_started"),
    writes,
    ...inspect(data),
  };
}

// Runs the loop; `counts` says what happened, `failures` what went wrong.
export async function killLoop(runs, { maxDelay = 2000 } = {}) {
  const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-kill-"));
  const counts = {
    runs: 0,
    killedDuringStartup: 0,
    killedWhilePageLoaded: 0,
    killedDuringWrites: 0,
    settingsSaves: 0,
    temporaryFilesSeen: 0,
  };
  const failures = [];
  for (let i = 0; i < runs; i++) {
    const delay = Math.floor(Math.random() * maxDelay);
    const run = await oneRun(dataHome, i % 2 ? "writes" : "start-up", delay);
    counts.runs++;
    if (run.phase === "start-up") counts.killedDuringStartup++;
    else if (run.phase === "page loading") counts.killedWhilePageLoaded++;
    else counts.killedDuringWrites++;
    counts.settingsSaves += run.writes;
    counts.temporaryFilesSeen += run.temporary;
    if (!run.settings.startsWith("ok") && !(run.settings === "absent" && run.phase === "start-up"))
      failures.push({ run: i, delay, settings: run.settings });
    if (run.database !== "ok" && run.database !== "absent") failures.push({ run: i, delay, database: run.database });
  }
  // The last kill must not stop the next start: it comes up and completes.
  const data = path.join(dataHome, "app.pelmarotix");
  const before = logText(data).length;
  const final = await openSession({ env: { XDG_DATA_HOME: dataHome } });
  try {
    // A loaded machine may take a while to answer the first command.
    await final.session.manage().setTimeouts({ script: 60_000 });
    const theme = await final.session.executeAsyncScript(`const done = arguments[arguments.length - 1];
      window.__PMX_BRIDGE__.invoke("get_ui_theme", {}).then(done, (e) => done("failed: " + JSON.stringify(e)));`);
    if (!["dark", "light", "system"].includes(theme)) failures.push({ final: theme });
  } finally {
    await final.close();
  }
  if (!logText(data).slice(before).includes("stage=setup_completed")) failures.push({ final: "no setup_completed" });
  counts.settingsBytes = existsSync(path.join(data, "settings.json")) ? statSync(path.join(data, "settings.json")).size : 0;
  return { counts, failures };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const runs = Number(process.argv[2] ?? 200);
  const result = await killLoop(runs);
  console.log(JSON.stringify(result, null, 2));
  process.exit(result.failures.length ? 1 : 0);
}
