// Start-up paths of the real program: a context that cannot be built, the
// start-up stages from an empty data directory, starts that fail, and a page
// that never shows its window.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, it } from "node:test";
import { binary, openSession, testEnv, waitFor, withTimeout } from "./driver.mjs";

function listFiles(dir) {
  return readdirSync(dir, { recursive: true });
}

function programPid(driverPid) {
  const children = readFileSync(`/proc/${driverPid}/task/${driverPid}/children`, "utf8").trim().split(/\s+/);
  return Number(children.find((pid) => pid && readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "pelmarotix"));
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

const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");

describe("start-up", { timeout: 60_000 }, () => {
  it("ends with 101 and one line when the context cannot be built", async () => {
    const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-ctx-"));
    const child = spawn(binary, [], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, TMPDIR: dataHome, PELMAROTIX_TEST_BROKEN_CONTEXT: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const code = await withTimeout(new Promise((resolve) => child.on("exit", (c, s) => resolve(c ?? s))), 10_000, "broken start").finally(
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
    const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-stages-"));
    const run = launch({ XDG_DATA_HOME: dataHome });
    try {
      await waitFor(() => run.out.stdout.includes("stage=setup_completed"), { what: "setup_completed" });
      const expected = ["setup_started", "runtime_ready", "tray_ready", "database_ready", "modules_ready", "setup_completed"];
      assert.deepEqual(stageLines(run.out.stdout), expected);
      const data = path.join(dataHome, "app.pelmarotix");
      assert.ok(existsSync(path.join(data, "settings.json")));
      assert.ok(existsSync(path.join(data, "pelmarotix.db")));
      assert.deepEqual(stageLines(readFileSync(path.join(data, "logs/pelmarotix.log"), "utf8")), expected);
      // No tray host on this bus: the program says so and keeps running.
      await waitFor(() => /\[WARN\]\[pelmarotix_lib::tray\] \[app\]\[tray\] host_unavailable/.test(run.out.stdout), {
        what: "host_unavailable",
      });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(run.child.exitCode, null);
    } finally {
      await withTimeout(run.end(), 10_000, "program end");
    }
  });

  it("stops after the tray when the database is garbage", async () => {
    const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-baddb-"));
    const data = path.join(dataHome, "app.pelmarotix");
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, "pelmarotix.db"), "x".repeat(4096));
    const run = launch({ XDG_DATA_HOME: dataHome, TMPDIR: dataHome });
    const { signal } = await withTimeout(run.exited, 15_000, "failed start").finally(run.end);
    assert.equal(signal, "SIGABRT");
    const message = "Failed to setup app: error encountered during setup hook: failed to initialize database: ";
    assert.ok(run.out.stderr.includes(message), run.out.stderr);
    const log = readFileSync(path.join(data, "logs/pelmarotix.log"), "utf8");
    assert.deepEqual(stageLines(log), ["setup_started", "runtime_ready", "tray_ready"]);
    assert.ok(readFileSync(path.join(data, "logs/crash.log"), "utf8").includes(message));
    assert.ok(!existsSync(path.join(data, "settings.json")));
  });

  it("stops when there is no data directory", async () => {
    const scratch = mkdtempSync(path.join(tmpdir(), "pmx-nodata-"));
    const run = launch({ XDG_DATA_HOME: "", HOME: "", TMPDIR: scratch }, scratch);
    const { signal } = await withTimeout(run.exited, 15_000, "failed start").finally(run.end);
    assert.equal(signal, "SIGABRT");
    const message = "Failed to setup app: error encountered during setup hook: failed to resolve app data dir: ";
    assert.ok(run.out.stderr.includes(message), run.out.stderr);
    const records = listFiles(scratch).filter((f) => f.endsWith("crash.log"));
    assert.ok(records.some((f) => readFileSync(path.join(scratch, f), "utf8").includes(message)), String(records));
    // No data of ours lands in the working directory instead.
    for (const stray of ["webview", "logs", "app.pelmarotix", "pelmarotix.db", "settings.json"]) {
      assert.ok(!existsSync(path.join(scratch, stray)), stray);
    }
  });

  it("shows a window the page never shows after about 3 seconds", async () => {
    const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-hold-"));
    const started = Date.now();
    const { session, close } = await openSession({ env: { XDG_DATA_HOME: dataHome, PELMAROTIX_START_QUERY: "hold-window" } });
    try {
      const visible = () =>
        session.executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           window.__PMX_BRIDGE__.invoke("shell:window.is_visible", {}).then(done, () => done("error"));`,
        );
      await waitFor(() => session.executeScript(`return !!document.querySelector('[data-testid="import-page"]')`), {
        what: "page",
      });
      const hiddenAt = Date.now() - started;
      if (hiddenAt < 2_500) assert.equal(await visible(), false, "the page kept the window hidden");
      await waitFor(async () => (await visible()) === true, { timeout: 8_000, what: "fallback show" });
      assert.ok(Date.now() - started >= 2_900, "shown by the fallback, not earlier");
      const log = readFileSync(path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log"), "utf8");
      assert.match(log, /\[WARN\]\[pelmarotix_lib\] \[app\]\[startup\] window_show_fallback/);
    } finally {
      await close();
    }
  });

  it("ends the program when the interface asks the process to exit", async () => {
    const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-exit-"));
    const { session, driverPid, close } = await openSession({ env: { XDG_DATA_HOME: dataHome } });
    try {
      const pid = programPid(driverPid);
      assert.ok(alive(pid));
      const call = (cmd) =>
        session.executeAsyncScript(`const done = arguments[arguments.length - 1];
          window.__PMX_BRIDGE__.invoke(arguments[0], {}).then(done, done);`, cmd);
      await waitFor(async () => (await call("shell:window.is_visible")) === true, { what: "window shown by the page" });
      // Closing the window only hides it; the program keeps running.
      await call("shell:window.close");
      assert.equal(await call("shell:window.is_visible"), false);
      assert.ok(alive(pid));
      // Asked after the script returns, so the driver's call is not cut off.
      await session.executeScript(`setTimeout(() => window.__PMX_BRIDGE__.invoke("shell:process.exit", { code: 0 }), 100); return null;`);
      await waitFor(() => !alive(pid), { timeout: 10_000, what: "program exit" });
    } finally {
      await close();
    }
  });
});
