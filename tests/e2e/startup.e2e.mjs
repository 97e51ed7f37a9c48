// Start-up paths of the real program: a context that cannot be built, the
// start-up stages from an empty data directory, starts that fail, and a page
// that never shows its window.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { alive, programPid } from "./desktop.mjs";
import { binary, exitFromPage, openSession, scratchDir, testEnv, waitFor, withTimeout } from "./driver.mjs";

function listFiles(dir) {
  return readdirSync(dir, { recursive: true });
}

// Runs the program without a driver; resolves with its exit and output.
function launch(env, cwd = undefined) {
  const child = spawn(binary, [], { cwd, env: { ...process.env, ...testEnv, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const end = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    return exited;
  };
  return { child, out, exited, end };
}

const stageLines = (text) => [...text.matchAll(/\[INFO\]\[pelmarotix_lib\] \[app\]\[startup\] stage=(\w+)/g)].map((m) => m[1]);

// What the program's dialogs showed, through the test seam that records them.
function dialogs(record) {
  if (!existsSync(record)) return [];
  return readFileSync(record, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// A snapshot of a path: the bytes of a file, the entries of a directory.
function snapshot(p) {
  if (!existsSync(p)) return null;
  return statSync(p).isDirectory() ? { entries: readdirSync(p) } : { bytes: readFileSync(p).toString("base64") };
}

// A probe through the page can itself run out of time while a loaded machine
// is still loading the page; that only means "not yet" to the wait around it.
const patient = (probe) => async () => {
  try {
    return await probe();
  } catch {
    return false;
  }
};

// Deadlines are generous: on a loaded machine a start can take many seconds.
describe("start-up", { timeout: 300_000 }, () => {
  it("ends with 101 and one line when the context cannot be built", async () => {
    const dataHome = scratchDir("pmx-ctx-");
    const child = spawn(binary, [], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, TMPDIR: dataHome, PELMAROTIX_TEST_BROKEN_CONTEXT: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const code = await withTimeout(new Promise((resolve) => child.on("exit", (c, s) => resolve(c ?? s))), 30_000, "broken start").finally(
      () => child.exitCode === null && child.kill("SIGKILL"),
    );
    assert.equal(code, 101);
    const lines = stderr.split("\n").filter((l) => l !== "");
    assert.equal(lines.length, 1, stderr);
    assert.match(lines[0], /^creating the generated application context panicked/);
    // Nothing was created: no data directory, no crash record.
    assert.deepEqual(listFiles(dataHome), []);
  });

  it("logs the stages in order and creates its files in an empty data directory", async () => {
    const dataHome = scratchDir("pmx-stages-");
    const run = launch({ XDG_DATA_HOME: dataHome });
    try {
      await waitFor(() => run.out.stdout.includes("stage=setup_completed"), { timeout: 60_000, what: "setup_completed" });
      const expected = ["setup_started", "runtime_ready", "tray_ready", "database_ready", "modules_ready", "setup_completed"];
      assert.deepEqual(stageLines(run.out.stdout), expected);
      const data = path.join(dataHome, "app.pelmarotix");
      assert.ok(existsSync(path.join(data, "settings.json")));
      assert.ok(existsSync(path.join(data, "pelmarotix.db")));
      // Each record reaches standard output just before the file.
      const logged = () => stageLines(readFileSync(path.join(data, "logs/pelmarotix.log"), "utf8"));
      await waitFor(() => logged().includes("setup_completed"), { timeout: 60_000, what: "setup_completed in the log file" });
      assert.deepEqual(logged(), expected);
      // No tray host on this bus: the program says so and keeps running.
      await waitFor(() => /\[WARN\]\[pelmarotix_lib::tray\] \[app\]\[tray\] host_unavailable/.test(run.out.stdout), {
        timeout: 60_000,
        what: "host_unavailable",
      });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(run.child.exitCode, null);
    } finally {
      await withTimeout(run.end(), 10_000, "program end");
    }
  });

  it("stops after the tray when the database is garbage", async () => {
    const dataHome = scratchDir("pmx-baddb-");
    const data = path.join(dataHome, "app.pelmarotix");
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, "pelmarotix.db"), "x".repeat(4096));
    const record = path.join(dataHome, "dialogs.jsonl");
    // A Chinese session: the notice's cause is Chinese too, the internal text only in the log.
    const run = launch({ XDG_DATA_HOME: dataHome, TMPDIR: dataHome, LANGUAGE: "zh_CN", PELMAROTIX_TEST_DIALOG_RECORD: record });
    const { code, signal } = await withTimeout(run.exited, 60_000, "failed start").finally(run.end);
    assert.deepEqual({ code, signal }, { code: 101, signal: null });
    const message = "Failed to setup app: error encountered during setup hook: failed to initialize database: ";
    assert.ok(run.out.stderr.includes(message), run.out.stderr);
    const [shown] = dialogs(record);
    assert.equal(shown.text, "程序无法启动");
    assert.ok(shown.secondary.endsWith("\n\n原因：文件已损坏，或不是本程序写入的格式。"), shown.secondary);
    const log = readFileSync(path.join(data, "logs/pelmarotix.log"), "utf8");
    assert.ok(log.includes("[app][startup] start_failed error=" + message), log);
    assert.deepEqual(stageLines(log), ["setup_started", "runtime_ready", "tray_ready"]);
    assert.ok(readFileSync(path.join(data, "logs/crash.log"), "utf8").includes(message));
    assert.ok(!existsSync(path.join(data, "settings.json")));
  });

  it("stops when there is no data directory", async () => {
    const scratch = scratchDir("pmx-nodata-");
    const record = path.join(scratchDir("pmx-nodata-dialog-"), "dialogs.jsonl");
    const run = launch({ XDG_DATA_HOME: "", HOME: "", TMPDIR: scratch, LANGUAGE: "en", PELMAROTIX_TEST_DIALOG_RECORD: record }, scratch);
    const { code, signal } = await withTimeout(run.exited, 60_000, "failed start").finally(run.end);
    assert.deepEqual({ code, signal }, { code: 101, signal: null });
    const message = "Failed to setup app: error encountered during setup hook: failed to resolve app data dir: ";
    assert.ok(run.out.stderr.includes(message), run.out.stderr);
    const [shown] = dialogs(record);
    assert.equal(shown.secondary, "No data folder could be found for this user.\n\nCause: Neither XDG_DATA_HOME nor HOME names a folder.");
    const records = listFiles(scratch).filter((f) => f.endsWith("crash.log"));
    assert.ok(records.some((f) => readFileSync(path.join(scratch, f), "utf8").includes(message)), String(records));
    // No data of ours lands in the working directory instead.
    for (const stray of ["webview", "logs", "app.pelmarotix", "pelmarotix.db", "settings.json"]) {
      assert.ok(!existsSync(path.join(scratch, stray)), stray);
    }
  });

  it("shows a window the page never shows after about 3 seconds", async () => {
    const dataHome = scratchDir("pmx-hold-");
    const started = Date.now();
    const { session, close } = await openSession({ env: { XDG_DATA_HOME: dataHome, PELMAROTIX_START_QUERY: "hold-window" } });
    try {
      const visible = () =>
        session.executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           window.__PMX_BRIDGE__.invoke("shell:window.is_visible", {}).then(done, () => done("error"));`,
        );
      await waitFor(patient(() => session.executeScript(`return !!document.querySelector('[data-testid="import-page"]')`)), {
        timeout: 60_000,
        what: "page",
      });
      const hiddenAt = Date.now() - started;
      if (hiddenAt < 2_500) assert.equal(await visible(), false, "the page kept the window hidden");
      await waitFor(patient(async () => (await visible()) === true), { timeout: 30_000, what: "fallback show" });
      assert.ok(Date.now() - started >= 2_900, "shown by the fallback, not earlier");
      const log = readFileSync(path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log"), "utf8");
      assert.match(log, /\[WARN\]\[pelmarotix_lib\] \[app\]\[startup\] window_show_fallback/);
    } finally {
      await close();
    }
  });

  it("ends the program when the interface asks the process to exit", async () => {
    const dataHome = scratchDir("pmx-exit-");
    const { session, driverPid, close } = await openSession({ env: { XDG_DATA_HOME: dataHome } });
    try {
      const pid = programPid(driverPid);
      assert.ok(alive(pid));
      const call = (cmd) =>
        session.executeAsyncScript(`const done = arguments[arguments.length - 1];
          window.__PMX_BRIDGE__.invoke(arguments[0], {}).then(done, done);`, cmd);
      // The page's own show, not the start-up fallback's: a show the page
      // makes after the close below would bring the window back.
      await waitFor(patient(() => session.executeScript(`return document.documentElement.dataset.windowShown === "true"`)), {
        timeout: 60_000,
        what: "window shown by the page",
      });
      assert.equal(await call("shell:window.is_visible"), true);
      // Closing the window only hides it; the program keeps running.
      await call("shell:window.close");
      assert.equal(await call("shell:window.is_visible"), false);
      assert.ok(alive(pid));
      await exitFromPage(session, 0);
      await waitFor(() => !alive(pid), { timeout: 60_000, what: "program exit" });
    } finally {
      await close();
    }
  });
});

// A database the program migrated itself, closed cleanly, for the broken
// copies below.
async function migratedDatabase() {
  const dataHome = scratchDir("pmx-gooddb-");
  const run = launch({ XDG_DATA_HOME: dataHome });
  try {
    await waitFor(() => run.out.stdout.includes("stage=database_ready"), { timeout: 60_000, what: "database_ready" });
  } finally {
    await withTimeout(run.end(), 10_000, "program end");
  }
  const db = path.join(dataHome, "app.pelmarotix/pelmarotix.db");
  sqlite(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return db;
}

function sqlite(db, sql) {
  const script = "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\nc.executescript(sys.argv[2])\nc.commit()\nc.close()";
  const result = spawnSync("/usr/bin/python3", ["-c", script, db, sql], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
}

const depth = 1_000_000;
// The cause is told in the session's language; the internal text is only logged.
const settingsDialog = /^The settings file could not be read\.\nFile: (.*)\nThe file was left untouched\.\n\nCause: (.*)$/;
const databaseDialog = /^The history database could not be opened\.\nFile: (.*)\nThe file was left untouched\.\n\nCause: (.*)$/;
const damaged = "The file is damaged or not in the form this program writes.";
const folderInPlace = "There is a folder where a file should be.";

// Each case breaks one file of a data directory; `target` is the path that
// must come out as it went in, `dialog` what the notice says of it.
const brokenStarts = [
  { name: "an empty settings file", target: "settings.json", make: (p) => writeFileSync(p, ""), dialog: settingsDialog, cause: damaged },
  { name: "a settings file cut in the middle", target: "settings.json", make: (p) => writeFileSync(p, '{"general": {"auto_start_enabled": tru'), dialog: settingsDialog, cause: damaged },
  { name: "a binary settings file", target: "settings.json", make: (p) => writeFileSync(p, Buffer.from(Array.from({ length: 512 }, (_, i) => (i * 151 + 7) % 256))), dialog: settingsDialog, cause: damaged },
  { name: "settings with a wrong type", target: "settings.json", make: (p) => writeFileSync(p, '{"general": {"auto_start_enabled": "yes"}}'), dialog: settingsDialog, cause: damaged },
  { name: "settings with a repeated key", target: "settings.json", make: (p) => writeFileSync(p, '{"general": {"auto_start_enabled": true, "auto_start_enabled": false}}'), dialog: settingsDialog, cause: damaged },
  { name: "settings that are not UTF-8", target: "settings.json", make: (p) => writeFileSync(p, Buffer.concat([Buffer.from('{"general": {"auto_start_enabled": true}, "note": "'), Buffer.from([0xff, 0xfe]), Buffer.from('"}')])), dialog: settingsDialog, cause: damaged },
  { name: "a directory in place of the settings", target: "settings.json", make: (p) => mkdirSync(p), dialog: settingsDialog, cause: folderInPlace },
  { name: `settings nested ${depth} levels deep`, target: "settings.json", make: (p) => writeFileSync(p, "[".repeat(depth) + "]".repeat(depth)), dialog: settingsDialog, cause: damaged },
  { name: "a garbage database", target: "pelmarotix.db", make: (p) => writeFileSync(p, "x".repeat(4096)), dialog: databaseDialog, cause: damaged },
  { name: "a database cut in the middle", target: "pelmarotix.db", make: (p, good) => writeFileSync(p, readFileSync(good).subarray(0, Math.floor(readFileSync(good).length / 2))), dialog: databaseDialog, cause: damaged },
  { name: "a directory in place of the database", target: "pelmarotix.db", make: (p) => mkdirSync(p), dialog: databaseDialog, cause: folderInPlace },
  { name: "a database whose applied migration changed", target: "pelmarotix.db", make: (p, good) => { copyFileSync(good, p); sqlite(p, "UPDATE _schema_migrations SET checksum = X'00' WHERE version = 1"); }, dialog: databaseDialog, cause: damaged },
  { name: "a database from a later version", target: "pelmarotix.db", make: (p, good) => { copyFileSync(good, p); sqlite(p, "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) VALUES (9999, 'later', 1, X'00', 0)"); }, dialog: databaseDialog, cause: "The file was upgraded by a newer version of the program; use that version." },
  { name: "a data directory that is a file", target: "", make: (p) => writeFileSync(p, "not a folder"), dialog: /^The data folder cannot be used: the path is not a folder\.\nFolder: (.*)\nThe folder was left untouched\.\n\nCause: (.*)$/, cause: "There is a file where a folder should be." },
];

describe("a start that fails on a broken file", { timeout: 600_000 }, () => {
  it("shows why in a dialog, exits with 101 without a signal and leaves the file as it was", async () => {
    const good = await migratedDatabase();
    for (const c of brokenStarts) {
      const dataHome = scratchDir("pmx-broken-");
      const data = path.join(dataHome, "app.pelmarotix");
      const target = c.target ? path.join(data, c.target) : data;
      if (c.target) mkdirSync(data, { recursive: true });
      c.make(target, good);
      const before = snapshot(target);
      const record = path.join(dataHome, "dialogs.jsonl");
      const run = launch({ XDG_DATA_HOME: dataHome, TMPDIR: dataHome, LANGUAGE: "en", PELMAROTIX_TEST_DIALOG_RECORD: record });
      const { code, signal } = await withTimeout(run.exited, 60_000, c.name).finally(run.end);
      assert.deepEqual({ code, signal }, { code: 101, signal: null }, `${c.name}: ${run.out.stderr}`);
      const shown = dialogs(record);
      assert.equal(shown.length, 1, c.name);
      assert.deepEqual({ kind: shown[0].kind, title: shown[0].title, text: shown[0].text }, { kind: "error", title: "pelmarotix", text: "The program could not start" }, c.name);
      const named = shown[0].secondary.match(c.dialog);
      assert.ok(named, `${c.name}: ${shown[0].secondary}`);
      assert.equal(named[1], target, c.name);
      assert.equal(named[2], c.cause, c.name);
      // The internal text is in the log, never in the notice.
      assert.match(run.out.stdout, /\[app\]\[startup\] start_failed error=.*failed to initialize (settings manager|database): /, c.name);
      assert.deepEqual(snapshot(target), before, `${c.name}: the file changed`);
      assert.ok(!stageLines(run.out.stdout).includes("modules_ready"), c.name);
      assert.ok(!run.out.stdout.includes("stage=setup_completed"), c.name);
    }
  });
});
