// The window closed to the tray in the real program: the title bar's close
// button hides it, the tray brings back the same page at the same scroll
// position, and three files imported while it is hidden end in one desktop
// notification for the whole batch.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { startWatcher } from "./desktop.mjs";
import { buildDir, openSession, pointerClickOn, startNotificationServer, waitFor } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const scratch = mkdtempSync(path.join(tmpdir(), "pmx-e2e-hidden-"));
const dataHome = path.join(scratch, "data");
const media = path.join(scratch, "media");
const notifications = path.join(scratch, "notifications.jsonl");

// Twenty minutes each: long enough that the batch is still running once the
// window, closed right after the import, is hidden.
function makeMedia() {
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, "raw.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now."]);
  return ["one.wav", "two.wav", "three.wav"].map((name) => {
    const file = path.join(media, name);
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-stream_loop", "-1", "-i", raw, "-af", "apad", "-t", "1200", "-ar", "16000", "-ac", "1", file]);
    return file;
  });
}

describe("the window closed to the tray", { timeout: 420_000 }, () => {
  let session;
  let close;
  let watcher;
  let notifier;
  let files;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const call = (cmd, args = {}) =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__PMX_BRIDGE__.invoke(arguments[0], arguments[1]).then(done, (e) => done({ failed: e }));`,
      cmd,
      args,
    );
  const visible = () => call("shell:window.is_visible");
  // The title bar's own close button, pressed with the pointer through the X
  // server: a WebDriver pointer action waits for the window it hides to draw
  // again and never returns.
  const closeWindow = async () => {
    const at = await waitFor(
      () =>
        js(`const b = document.querySelector('[data-testid="title-bar"] button[aria-label="Close"]');
            if (!b) return null;
            const r = b.getBoundingClientRect();
            return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`),
      { what: "the title bar's Close" },
    );
    const window = await session.manage().window().getRect();
    // Moved in from beside it first: a pointer already resting there sends no
    // motion, and the window would not know it is over the button.
    const [x, y] = [window.x + at.x, window.y + at.y];
    execFileSync("xdotool", ["mousemove", "--sync", String(x - 8), String(y + 8), "mousemove", "--sync", String(x), String(y), "click", "1"]);
  };

  before(async () => {
    files = makeMedia();
    mkdirSync(path.join(dataHome, "app.pelmarotix"), { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(dataHome, "app.pelmarotix/models"), { recursive: true });
    watcher = await startWatcher();
    notifier = await startNotificationServer(notifications, "600");
    ({ session, close } = await openSession({
      env: {
        HOME: path.join(scratch, "home"),
        XDG_DATA_HOME: dataHome,
        PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
        PELMAROTIX_TEST_DIALOGS: JSON.stringify({ open: [files] }),
        LANG: "en_US.UTF-8",
        LANGUAGE: "",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await watcher.registered();
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true'").catch(() => false), {
      timeout: 120_000,
      what: "the shown page",
    });
  });
  after(async () => {
    await close?.();
    watcher?.stop();
    if (notifier?.exitCode === null) notifier.kill("SIGKILL");
    rmSync(scratch, { recursive: true, force: true });
  });

  it("hides on close and comes back from the tray on the same page and scroll position", async () => {
    await js("window.__PMX_NAVIGATE__('/settings');");
    await waitFor(() => js("return !!document.querySelector('[data-testid=\"settings-page\"]')"), { what: "the settings page" });
    const scrolled = await waitFor(
      () =>
        js(`const main = document.querySelector("main");
            main.scrollTop = main.scrollHeight;
            return main.scrollTop > 0 ? main.scrollTop : 0;`),
      { what: "the page scrolled down" },
    );
    await closeWindow();
    await waitFor(async () => (await visible()) === false, { what: "the window hidden" });

    await watcher.ask({ op: "call", method: "Activate" });
    await waitFor(async () => (await visible()) === true, { what: "the window shown by the tray" });
    assert.equal(await js("return !!document.querySelector('[data-testid=\"settings-page\"]')"), true);
    assert.equal(await js("return document.querySelector('main').scrollTop"), scrolled);
  });

  it("sends one notification for three files finished while hidden", async () => {
    await js("window.__PMX_NAVIGATE__('/');");
    // The import through the scripted dialog, then the window closed while
    // the files are transcribed: the page works on while hidden.
    await pointerClickOn(session, `document.querySelector('[data-testid="import-area"]')`, { what: "the import area" });
    await waitFor(async () => (await call("list_active_tasks")).length > 0, { timeout: 60_000, what: "the import started" });
    await closeWindow();
    await waitFor(async () => (await visible()) === false, { what: "the window hidden" });
    assert.notDeepEqual(await call("list_active_tasks"), [], "the batch still runs once the window is hidden");
    const lines = () => (existsSync(notifications) ? readFileSync(notifications, "utf8").trim().split("\n").filter(Boolean).map(JSON.parse) : []);
    await waitFor(async () => lines().length > 0, { timeout: 300_000, interval: 250, what: "the notification" });
    await waitFor(async () => (await call("list_history", {})).length === 3, { timeout: 60_000, what: "three transcripts" });
    assert.deepEqual(await call("list_active_tasks"), []);
    assert.deepEqual(
      lines().map(({ summary, body }) => ({ summary, body })),
      [{ summary: "Pelmarotix", body: "Finished transcribing 3 files" }],
    );
  });
});
