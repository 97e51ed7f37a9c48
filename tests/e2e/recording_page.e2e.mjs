// The recording page in the real program window, with a paced test microphone
// speaking espeak-ng sentences: Start runs the clock and the meter and shows
// live segments; Pause and Resume; a segment edited during the recording is
// stored before the stop; the saved hint shows while the recording folder
// holds at most three transcripts; a quit from the tray asks, Cancel keeps
// recording, "Stop and quit" stores it and ends the program. Without a ready
// speech model Start stays off.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, it } from "node:test";
import { alive, programPid, startWatcher } from "./desktop.mjs";
import { buildDir, inPage, openSession, pointerClick, root, waitFor } from "./driver.mjs";

const { Key } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");

const pacedPlugin = path.join(buildDir, "tests/support/alsa/libpmx_test_paced_pcm.so");
const testData = path.join(buildDir, "test-data");
const work = mkdtempSync(path.join(tmpdir(), "pmx-e2e-recording-page-"));
const speechRaw = path.join(work, "speech.raw");
const models = path.join(work, "models");

function makeSpeech() {
  const parts = ["The budget meeting starts now.", "Please take your seats.", "Thank you all for coming."].map((text, i) => {
    const raw = path.join(work, `part${i}.wav`);
    const shaped = path.join(work, `part${i}-16k.wav`);
    execFileSync("espeak-ng", ["-v", "en", "-w", raw, text]);
    execFileSync("sox", [raw, "-r", "16000", "-c", "1", "-b", "16", shaped, "pad", "0", "1.5"]);
    return shaped;
  });
  execFileSync("sox", [...parts, "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", "16000", "-c", "1", speechRaw]);
}
makeSpeech();
cpSync(path.join(testData, "model-catalog-files"), models, { recursive: true });

function freshUser(name, { withModels = true, dialogs } = {}) {
  const dataHome = path.join(work, name);
  const home = path.join(dataHome, "home");
  const data = path.join(dataHome, "app.pelmarotix");
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  writeFileSync(
    path.join(home, ".asoundrc"),
    `pcm_type.paced { lib "${pacedPlugin}" }
pcm.mic { type paced file "${speechRaw}" format "S16_LE" rate 16000 channels 1 }
pcm.!default "mic"
`,
  );
  if (withModels) {
    writeFileSync(
      path.join(data, "settings.json"),
      JSON.stringify({
        schema_version: 6,
        general: { auto_start_enabled: false },
        model: { model_root: models, default_asr_model_id: "paraformer-large-en" },
        mcp: { enabled: false },
      }),
    );
  }
  return {
    database: path.join(data, "pelmarotix.db"),
    env: {
      XDG_DATA_HOME: dataHome,
      HOME: home,
      PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
      LANG: "en_US.UTF-8",
      LC_ALL: "",
      LC_MESSAGES: "",
      ...(dialogs ? { PELMAROTIX_TEST_DIALOGS: JSON.stringify(dialogs) } : {}),
    },
  };
}

const call = (session, cmd, args = {}) => inPage(session, "return await window.__PMX_BRIDGE__.invoke(args[0], args[1]);", cmd, args);
const texts = (session, selector) =>
  session.executeScript("return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent);", selector);
const button = (session, label) =>
  session.executeScript(
    `const b = Array.from(document.querySelectorAll('[data-testid="recording-page"] button')).find((x) => x.textContent.trim() === arguments[0]);
     return b ? { disabled: b.disabled } : null;`,
    label,
  );
async function press(session, label) {
  await waitFor(async () => (await button(session, label))?.disabled === false, { timeout: 30_000, what: `${label} enabled` });
  const target = await session.executeScript(
    `return Array.from(document.querySelectorAll('[data-testid="recording-page"] button')).find((x) => x.textContent.trim() === arguments[0]);`,
    label,
  );
  await pointerClick(session, target);
}
const statusText = async (session) => (await texts(session, '[data-testid="recording-status"]'))[0] ?? null;

async function openRecordingPage(env) {
  const opened = await openSession({ env });
  const { session } = opened;
  await waitFor(() => session.executeScript("return typeof window.__PMX_NAVIGATE__ === 'function'"), { timeout: 60_000, what: "the page" });
  await session.executeScript("window.__PMX_NAVIGATE__('/recording');");
  await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"recording-page\"]')"), {
    timeout: 30_000,
    what: "the recording page",
  });
  // Toasts come and go; keep every text shown.
  await session.executeScript(`
    window.__pmxToasts = [];
    new MutationObserver(() => {
      for (const e of document.querySelectorAll('[role="status"], [role="alert"]')) {
        if (!window.__pmxToasts.includes(e.textContent)) window.__pmxToasts.push(e.textContent);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  return opened;
}

// Records one take: Start, wait for a recognised segment, Stop.
async function record(session) {
  await press(session, "Start recording");
  await waitFor(async () => (await texts(session, '[data-testid="live-segment"]')).length >= 1, {
    timeout: 120_000,
    interval: 250,
    what: "a live segment",
  });
  await press(session, "Stop");
  await waitFor(async () => (await call(session, "get_live_recording")) === null, { timeout: 120_000, what: "the recording stored" });
}

function seedRecordings(database, dir, count) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
for i in range(int(sys.argv[3])):
    tid = "seeded-%d" % i
    db.execute("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, 'seeded.wav', 'audio', NULL, 1, 2, 3)", (tid, sys.argv[2] + "/seeded-%d.wav" % i))
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, database, dir, String(count)]);
}

describe("recording page in the real window", { timeout: 600_000 }, () => {
  after(() => rmSync(work, { recursive: true, force: true }));

  it("records from the page: clock, meter, segments, pause, an edit stored before the stop, the saved hint", async () => {
    const user = freshUser("journey");
    const { session, close } = await openRecordingPage(user.env);
    try {
      const [empty] = await texts(session, '[data-testid="recording-empty"]');
      assert.equal(empty, "Speech appears here as you record");
      await press(session, "Start recording");
      await waitFor(async () => (await statusText(session)) === "Recording", { what: "Recording status" });
      await waitFor(async () => (await texts(session, '[data-testid="recording-clock"]'))[0] !== "00:00", {
        timeout: 30_000,
        what: "the clock running",
      });
      await waitFor(
        () => session.executeScript(`const m = document.querySelector('[role="meter"][aria-label="Input level"]'); return m && Number(m.getAttribute("aria-valuenow")) > 0;`),
        { timeout: 30_000, interval: 50, what: "the level meter moving" },
      );
      await waitFor(async () => (await texts(session, '[data-testid="live-segment"]')).length >= 1, {
        timeout: 120_000,
        interval: 250,
        what: "a live segment",
      });

      await press(session, "Pause");
      await waitFor(async () => (await statusText(session)) === "Paused", { what: "Paused" });
      await press(session, "Resume");
      await waitFor(async () => (await statusText(session)) === "Recording", { what: "Recording again" });

      // Click into the first segment, type over it and press Stop with the
      // pointer while the segment still has the focus: the press takes the
      // focus from the segment, so its save and the stop race as they do for a user.
      const startMs = await session.executeScript(
        `return Number(document.querySelector('[data-testid="live-segment"]').dataset.startMs);`,
      );
      const segment = await session.findElement({ css: '[data-testid="live-segment"] [role="textbox"]' });
      await pointerClick(session, segment);
      await waitFor(() => session.executeScript(`return document.activeElement?.getAttribute("role") === "textbox";`), { what: "the segment focused" });
      await session.actions({ async: true }).keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys("Edited during the recording").perform();
      await waitFor(
        () => session.executeScript(`return document.activeElement?.textContent === "Edited during the recording";`),
        { what: "the typed text in the segment" },
      );
      await press(session, "Stop");
      await waitFor(() => session.executeScript("return window.__pmxToasts.includes('Recording saved. Import it again to identify speakers.')"), {
        timeout: 120_000,
        what: "the saved hint",
      });
      const history = await call(session, "list_history");
      assert.equal(history.length, 1);
      const result = await call(session, "get_transcription_result", { taskId: history[0].task_id });
      const edited = result.segments.find((s) => s.start_ms === startMs);
      assert.equal(edited?.text, "Edited during the recording", JSON.stringify(result.segments));
      // The result page loads on demand: the hint can come before it is drawn.
      await waitFor(() => session.executeScript("return !document.querySelector('[data-testid=\"recording-page\"]')"), { what: "the page moved on" });

      // With three more transcripts from the recording folder, the hint no longer shows.
      const dir = await call(session, "get_recording_dir");
      seedRecordings(user.database, dir, 2);
      await waitFor(() => session.executeScript("return !document.querySelector('[data-toast-kind]')"), { what: "the first hint gone" });
      await session.executeScript("window.__PMX_NAVIGATE__('/recording'); window.__pmxToasts.length = 0;");
      await record(session);
      await waitFor(async () => (await call(session, "list_history")).length === 4, { what: "four transcripts" });
      await new Promise((r) => setTimeout(r, 2000));
      assert.equal(await session.executeScript("return window.__pmxToasts.some((t) => t.startsWith('Recording saved'))"), false);
    } finally {
      await close();
    }
  });

  it("asks on a quit from the tray: Cancel keeps recording, Stop and quit stores it and exits", async () => {
    const user = freshUser("quit", { dialogs: { message: [false, true] } });
    const watcher = await startWatcher();
    const { session, driverPid, close } = await openRecordingPage(user.env);
    try {
      const pid = programPid(driverPid);
      await watcher.registered();
      await press(session, "Start recording");
      await waitFor(async () => (await texts(session, '[data-testid="live-segment"]')).length >= 1, {
        timeout: 120_000,
        interval: 250,
        what: "a live segment",
      });
      await watcher.ask({ op: "event", id: 3 });
      await new Promise((r) => setTimeout(r, 2000));
      assert.ok(alive(pid), "Cancel keeps the program");
      assert.equal(await statusText(session), "Recording");
      await watcher.ask({ op: "event", id: 3 });
      await waitFor(() => !alive(pid), { timeout: 60_000, interval: 100, what: "program exit" });
      const stored = execFileSync("/usr/bin/python3", [
        "-c",
        "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM transcription_results').fetchone()[0])",
        user.database,
      ], { encoding: "utf8" }).trim();
      assert.equal(stored, "1");
    } finally {
      watcher.stop();
      await close();
    }
  });

  it("keeps Start off and says why while the speech model is not ready", async () => {
    const user = freshUser("no-model", { withModels: false });
    const { session, close } = await openRecordingPage(user.env);
    try {
      await waitFor(
        async () => (await texts(session, '[data-testid="recording-empty"]'))[0] === "Recording is available once the speech model finishes downloading",
        { timeout: 30_000, what: "the model notice on the board" },
      );
      assert.equal((await button(session, "Start recording")).disabled, true);
    } finally {
      await close();
    }
  });
});
