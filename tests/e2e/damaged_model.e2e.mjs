// A default model whose file rots on disk (one byte changed, size and times
// kept, so the verification cache still vouches for it), in the real window:
// the next task fails with "the default model is not ready" instead of the
// generic model failure, the models page, open meanwhile, turns the model from
// ready to damaged and offers its download, the repair from the loopback hub
// brings it back to ready, and the next task completes. A rotten detector
// model is named as such, on the task and on the card, whose button repairs it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, copyFileSync, existsSync, openSync, readSync, statSync, writeSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, call, inPage, openSession, pointerClickOn, scratchDir, startFakeHub, waitFor } from "./driver.mjs";

const catalog = path.join(buildDir, "test-data/model-catalog.json");
const catalogFiles = path.join(buildDir, "test-data/model-catalog-files");
const speech = path.join(buildDir, "test-data/audio/speech_16k.wav");
const home = scratchDir("pmx-e2e-damaged-model-");
const modelFile = path.join(home, "data/app.pelmarotix/models/SenseVoiceSmall-onnx/model.onnx");
const detectorFile = path.join(home, "data/app.pelmarotix/models/speech_fsmn_vad_zh-cn-16k-common-onnx/model.onnx");

const run = (session, body, ...args) => session.executeScript(body, ...args);
const exists = (session, selector) => run(session, "return !!document.querySelector(arguments[0]);", selector);
const card = '[data-testid="models-page"] [data-testid="model-card"][data-model-id="sensevoice-small"]';

// Flips the first byte in place, then puts the times back to the nanosecond
// (touch -r), as bit rot or a bad restore leaves a file.
function rot(file) {
  const before = statSync(file, { bigint: true });
  const reference = path.join(home, "times-reference");
  copyFileSync(file, reference);
  execFileSync("touch", ["-r", file, reference]);
  const fd = openSync(file, "r+");
  try {
    const byte = Buffer.alloc(1);
    readSync(fd, byte, 0, 1, 0);
    byte[0] ^= 0xff;
    writeSync(fd, byte, 0, 1, 0);
  } finally {
    closeSync(fd);
  }
  execFileSync("touch", ["-r", reference, file]);
  const now = statSync(file, { bigint: true });
  assert.equal(now.size, before.size);
  assert.equal(now.mtimeNs, before.mtimeNs);
}

async function waitForTask(session, id) {
  return waitFor(
    async () => {
      const mine = (await run(session, "return window.__pmxTaskEvents.slice();")).filter((e) => (e.task ? e.task.id : e.task_id) === id);
      return mine.length > 0 && ["completed", "failed"].includes(mine.at(-1).type) ? mine.at(-1) : null;
    },
    { timeout: 180_000, interval: 250, what: `task ${id} to end` },
  );
}

// What the models page shows for the default model right now.
const cardState = (session) =>
  run(
    session,
    `const c = document.querySelector(arguments[0]);
     if (!c) return null;
     const download = c.querySelector('[data-testid="model-download"]');
     return {
       selected: !!c.querySelector('button[aria-pressed="true"]'),
       note: c.querySelector('[data-testid="model-note"]')?.textContent.trim() ?? null,
       download: download ? { text: download.textContent.trim(), disabled: download.disabled } : null,
       notReady: document.querySelector('[data-testid="models-page"]').textContent.includes("The default model is not ready"),
     };`,
    card,
  );

describe("a default model that rots on disk", { timeout: 600_000 }, () => {
  let hub;
  let session;
  let close;

  before(async () => {
    assert.ok(existsSync(catalog), `${catalog} is made by the full build (scripts/build)`);
    const started = startFakeHub(catalog, catalogFiles);
    hub = started.hub;
    const base = `http://127.0.0.1:${await started.port}`;
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, "data"),
        XDG_CONFIG_HOME: path.join(home, "config"),
        PMX_MODEL_CATALOG: catalog,
        PMX_MODEL_PRIMARY_HUB: base,
        PMX_MODEL_MIRROR_HUB: base,
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    const listening = await inPage(
      session,
      `window.__pmxTaskEvents = [];
       window.__pmxToasts = [];
       new MutationObserver(() => {
         const text = document.querySelector("[data-toast-kind]")?.textContent.trim();
         if (text && window.__pmxToasts.at(-1) !== text) window.__pmxToasts.push(text);
       }).observe(document.body, { subtree: true, childList: true, characterData: true });
       await window.__PMX_BRIDGE__.listen("transcription://task-event", (e) => window.__pmxTaskEvents.push(e.payload));
       return true;`,
    );
    assert.equal(listening, true, JSON.stringify(listening));
  });
  after(async () => {
    await close?.();
    hub?.stdin.end();
    hub?.kill();
  });

  it("reports the rotten model damaged, repairs it from the hub and transcribes again", async () => {
    // First run: the default model is fetched and verified. No task runs yet,
    // so the first one loads the model from the file.
    await waitFor(() => exists(session, '[data-testid="import-area"]'), { timeout: 120_000, what: "the default model ready" });

    // The models page is open while the file rots.
    await pointerClickOn(session, `[...document.querySelectorAll("nav a")].find((e) => e.textContent.trim() === "Settings")`, { what: "the sidebar's Settings" });
    await waitFor(() => exists(session, '[data-testid="models-row"]'), { timeout: 20_000, what: "the settings page" });
    await pointerClickOn(session, `document.querySelector('[data-testid="models-row"]')`, { what: "the models row" });
    await waitFor(async () => (await cardState(session))?.selected, { timeout: 20_000, what: "the default model ready on its card" });
    rot(modelFile);
    assert.equal((await call(session, "check_default_model")).ready, true, "the cache still vouches for the rotten file");

    // The next task fails as a model that is not ready, not as a generic failure.
    const [first] = (await call(session, "import_media", { paths: [speech] })).task_ids;
    const failed = await waitForTask(session, first);
    assert.equal(failed.type, "failed");
    assert.equal(failed.task.error.code, "411002", JSON.stringify(failed.task.error));

    // The page hears of it: the card offers the download, the default is not ready.
    const damaged = await waitFor(
      async () => {
        const now = await cardState(session);
        return now && !now.selected && now.download && now.notReady ? now : null;
      },
      { timeout: 60_000, what: "the damaged model on its card" },
    );
    assert.deepEqual(damaged.download, { text: "Download", disabled: false });
    assert.equal((await call(session, "check_default_model")).ready, false);

    // The repair.
    await pointerClickOn(session, `document.querySelector(args[0] + ' [data-testid="model-download"]')`, { what: "the card's Download" }, card);
    await waitFor(() => run(session, `return window.__pmxToasts.includes("Model is ready");`), { timeout: 120_000, what: "the repair's toast" });
    await waitFor(async () => (await cardState(session))?.selected, { timeout: 30_000, what: "the repaired model ready on its card" });
    assert.equal((await call(session, "check_default_model")).ready, true);

    const [second] = (await call(session, "import_media", { paths: [speech] })).task_ids;
    const done = await waitForTask(session, second);
    assert.equal(done.type, "completed", JSON.stringify(done.task?.error ?? done));
  });

  it("names a rotten detector model, not the recognition model, and repairs it from its card", async () => {
    // The recognition model is sound; the worker let the recogniser go when
    // its queue ran empty, so the next task reads the detector anew.
    await waitFor(async () => (await cardState(session))?.selected, { timeout: 30_000, what: "the model ready on its card" });
    rot(detectorFile);
    const [task] = (await call(session, "import_media", { paths: [speech] })).task_ids;
    const failed = await waitForTask(session, task);
    assert.equal(failed.type, "failed");
    assert.equal(failed.task.error.code, "411011", JSON.stringify(failed.task.error));

    const damaged = await waitFor(
      async () => {
        const now = await cardState(session);
        return now && !now.selected && now.download ? now : null;
      },
      { timeout: 60_000, what: "the damaged detector named on the model's card" },
    );
    assert.equal(damaged.note, "The speech detection model this model needs is damaged or missing");
    assert.deepEqual(damaged.download, { text: "Repair", disabled: false });

    await pointerClickOn(session, `document.querySelector(args[0] + ' [data-testid="model-download"]')`, { what: "the card's Repair" }, card);
    await waitFor(async () => (await cardState(session))?.selected, { timeout: 120_000, what: "the repaired detector, the model ready again" });
    const [again] = (await call(session, "import_media", { paths: [speech] })).task_ids;
    const done = await waitForTask(session, again);
    assert.equal(done.type, "completed", JSON.stringify(done.task?.error ?? done));
  });
});
