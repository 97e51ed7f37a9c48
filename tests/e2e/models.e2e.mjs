// Models in the real window against a loopback model hub: download the default
// model with its events, read the state, delete a model, move the model folder
// and open it in a fake file manager; then, over a prepared model root, the
// state is answered exactly, and with no file manager at all the opening fails
// as an internal error.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { bridgeCall, buildDir, openSession, waitFor, startFakeHub } from "./driver.mjs";

const catalog = path.join(buildDir, "test-data/model-catalog.json");
const catalogFiles = path.join(buildDir, "test-data/model-catalog-files");

const kSenseVoice = "SenseVoiceSmall-onnx";
const kParaformerEn = "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";

// Keeps every model event from now on in the page.
function keepModelEvents(session) {
  return session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const store = (window.__pmxModels = { events: [], answers: {} });
     Promise.all(["model://download-event", "model://state-changed"].map((name) =>
       window.__PMX_BRIDGE__.listen(name, (r) => store.events.push({ name, payload: r.payload }))))
       .then(() => done(true), (e) => done(String(e)));`,
  );
}

// Starts a call whose answer may take longer than one script time-out; the
// answer is kept in the page.
function startCall(session, cmd, args = {}) {
  return session.executeScript(
    `const store = window.__pmxModels;
     const key = arguments[0] + ":" + Object.keys(store.answers).length;
     store.answers[key] = null;
     window.__PMX_BRIDGE__.invoke(arguments[0], arguments[1]).then(
       (value) => { store.answers[key] = { ok: true, value }; },
       (error) => { store.answers[key] = { ok: false, error }; });
     return key;`,
    cmd,
    args,
  );
}

async function awaitCall(session, key) {
  return waitFor(() => session.executeScript("return window.__pmxModels.answers[arguments[0]];", key), {
    timeout: 60_000,
    what: `answer of ${key}`,
  });
}

function startHub() {
  return startFakeHub(catalog, catalogFiles);
}

function writeFileManager(home, record) {
  const program = path.join(home, "fake-files.sh");
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(program, 0o755);
  const apps = path.join(home, "data/applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    path.join(apps, "fake-files.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake Files\nExec=${program} %u\nMimeType=inode/directory;\n`,
  );
  mkdirSync(path.join(home, "config"), { recursive: true });
  writeFileSync(path.join(home, "config/mimeapps.list"), "[Default Applications]\ninode/directory=fake-files.desktop\n");
}

async function openWindow(env) {
  const opened = await openSession({ env });
  await waitFor(() => opened.session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';"), {
    timeout: 30_000,
    what: "bridge",
  });
  return opened;
}

describe("models in the real window", { timeout: 240_000 }, () => {
  const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-models-"));
  const record = path.join(home, "opened.txt");
  const modelRoot = path.join(home, "data/app.pelmarotix/models");
  let hub;
  let session;
  let close;

  before(async () => {
    writeFileManager(home, record);
    const started = startHub();
    hub = started.hub;
    const base = `http://127.0.0.1:${await started.port}`;
    ({ session, close } = await openWindow({
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      PMX_MODEL_CATALOG: catalog,
      PMX_MODEL_PRIMARY_HUB: base,
      PMX_MODEL_MIRROR_HUB: base,
      PELMAROTIX_TEST_DIALOGS: JSON.stringify({ open: [path.join(home, "moved/models")] }),
    }));
  });
  after(async () => {
    await close?.();
    hub?.stdin.end();
    hub?.kill();
    rmSync(home, { recursive: true, force: true });
  });

  it("the page downloads the missing default model at start, then it is ready", async () => {
    const progress = await waitFor(async () => {
      const latest = (await bridgeCall(session, "get_model_download_progress")).value;
      return latest?.phase === "completed" && latest;
    }, { timeout: 90_000, what: "the default model's download" });
    assert.equal(progress.model_id, "sensevoice-small");
    assert.equal(progress.progress, 100);
    assert.equal(progress.completed_files, progress.total_files);
    assert.equal(await keepModelEvents(session), true);

    const check = await bridgeCall(session, "check_default_model");
    assert.deepEqual(check.value, {
      ready: true,
      download_available: true,
      model_root: modelRoot,
      default_asr_model_id: "sensevoice-small",
    });
    const state = await bridgeCall(session, "get_model_state");
    assert.equal(state.value.model_root, modelRoot);
    assert.equal(state.value.default_model_ready, true);
    const item = state.value.models.find((m) => m.id === "sensevoice-small");
    assert.deepEqual([item.files_ready, item.ready, item.is_default], [true, true, true]);
    assert.ok(existsSync(path.join(modelRoot, kSenseVoice, ".verified.json")));
  });

  it("downloads a model over the bridge with its events, chooses it, deletes it", async () => {
    const key = await startCall(session, "download_model", { modelId: "paraformer-large-en", repair: false });
    assert.deepEqual(await awaitCall(session, key), { ok: true, value: null });
    // The state change follows the last download event.
    const events = await waitFor(async () => {
      const seen = await session.executeScript("return window.__pmxModels.events;");
      return seen.some((e) => e.name === "model://state-changed") && seen;
    }, { timeout: 30_000, what: "model://state-changed" });
    const downloads = events.filter((e) => e.name === "model://download-event").map((e) => e.payload);
    assert.equal(downloads[0].phase, "starting");
    assert.ok(downloads.every((e) => e.model_id === "paraformer-large-en"));
    assert.ok(downloads.some((e) => e.phase === "downloading"));
    const last = downloads.at(-1);
    assert.equal(last.phase, "completed");
    assert.equal(last.progress, 100);
    assert.equal(last.completed_files, last.total_files);
    assert.equal(last.downloaded_bytes, last.total_bytes);
    assert.ok(downloads.slice(0, -1).every((e) => e.progress <= 99));
    const lastDownload = events.findLastIndex((e) => e.name === "model://download-event");
    assert.equal(events[lastDownload + 1].name, "model://state-changed");
    assert.equal(events[lastDownload + 1].payload, null);
    assert.deepEqual(await bridgeCall(session, "get_model_download_progress"), { ok: true, value: last });
    assert.ok(existsSync(path.join(modelRoot, kParaformerEn)));

    assert.deepEqual(await bridgeCall(session, "delete_model", { modelId: "sensevoice-small" }), {
      ok: false,
      error: { code: "411004", message: "无法删除当前所选模型，请先切换默认模型" },
    });

    // A good choice of default reaches a listener as a null state change.
    const changes = async () =>
      (await session.executeScript("return window.__pmxModels.events;")).filter((e) => e.name === "model://state-changed");
    const before = (await changes()).length;
    const chosen = await bridgeCall(session, "select_default_model", { modelId: "paraformer-large-en" });
    assert.equal(chosen.ok, true, JSON.stringify(chosen));
    assert.equal(chosen.value.default_asr_model_id, "paraformer-large-en");
    assert.deepEqual(
      chosen.value.models.filter((m) => m.ready).map((m) => [m.id, m.is_default]),
      [["paraformer-large-en", true], ["sensevoice-small", false]],
    );
    const added = await waitFor(async () => {
      const seen = await changes();
      return seen.length > before && seen;
    }, { what: "state change after the choice" });
    assert.equal(added.at(-1).payload, null);
    assert.deepEqual(await bridgeCall(session, "get_default_model_languages"), { ok: true, value: [] });
    assert.equal((await bridgeCall(session, "select_default_model", { modelId: "sensevoice-small" })).ok, true);

    const deleted = await bridgeCall(session, "delete_model", { modelId: "paraformer-large-en" });
    assert.equal(deleted.ok, true);
    assert.equal(deleted.value.models.find((m) => m.id === "paraformer-large-en").files_ready, false);
    assert.equal(existsSync(path.join(modelRoot, kParaformerEn)), false);
    // The shared punctuation directory stays.
    assert.ok(existsSync(path.join(modelRoot, "punc_ct-transformer_zh-cn-common-vocab272727-onnx")));
  });

  it("moves the model folder and opens it in the file manager", async () => {
    const changes = async () =>
      (await session.executeScript("return window.__pmxModels.events;")).filter((e) => e.name === "model://state-changed").length;
    const before = await changes();
    const target = path.join(home, "moved/models");
    // Only a folder picked in the dialog takes the models.
    const refused = await bridgeCall(session, "change_model_root", { newRoot: path.join(home, "elsewhere") });
    assert.equal(refused.ok, false);
    assert.equal(refused.error.code, "411009");
    assert.equal(existsSync(path.join(home, "elsewhere")), false);
    assert.deepEqual(await bridgeCall(session, "shell:dialog.open", { directory: true, multiple: false }), {
      ok: true,
      value: [target],
    });
    const key = await startCall(session, "change_model_root", { newRoot: target });
    const moved = await awaitCall(session, key);
    assert.equal(moved.ok, true, JSON.stringify(moved));
    assert.equal(moved.value.model_root, realpathSync(target));
    assert.deepEqual(moved.value.moved_repositories, [
      "speech_fsmn_vad_zh-cn-16k-common-onnx",
      "punc_ct-transformer_zh-cn-common-vocab272727-onnx",
      "speech_campplus_sv_zh-cn_16k-common-onnx",
      kSenseVoice,
    ]);
    assert.ok(existsSync(path.join(target, kSenseVoice, ".verified.json")));
    assert.equal(existsSync(path.join(modelRoot, kSenseVoice)), false);
    await waitFor(async () => (await changes()) === before + 1, { what: "state change after the move" });
    const check = await bridgeCall(session, "check_default_model");
    assert.equal(check.value.ready, true);
    assert.equal(check.value.model_root, realpathSync(target));

    // The file manager gets the new root, created again if it went missing.
    rmSync(target, { recursive: true, force: true });
    assert.deepEqual(await bridgeCall(session, "open_model_root"), { ok: true, value: null });
    assert.ok(existsSync(target));
    const handed = await waitFor(() => existsSync(record) && readFileSync(record, "utf8").trim(), {
      timeout: 20_000,
      what: "the file manager's record",
    });
    assert.equal(handed.replace(/^file:\/\//, ""), realpathSync(target));
  });
});

describe("a prepared model root, and no file manager", { timeout: 120_000 }, () => {
  const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-models-none-"));
  const modelRoot = path.join(home, "data/app.pelmarotix/models");
  let session;
  let close;

  const share = path.join(home, "share");

  before(async () => {
    // The default model complete, and the English Paraformer without its
    // punctuation directory.
    for (const id of [
      "speech_fsmn_vad_zh-cn-16k-common-onnx",
      "speech_campplus_sv_zh-cn_16k-common-onnx",
      kSenseVoice,
      kParaformerEn,
    ]) {
      cpSync(path.join(catalogFiles, id), path.join(modelRoot, id), { recursive: true });
    }
    mkdirSync(path.join(home, "config"), { recursive: true });
    mkdirSync(share);
    symlinkSync("/usr/share/mime", path.join(share, "mime"));
    symlinkSync("/usr/share/glib-2.0", path.join(share, "glib-2.0"));
    ({ session, close } = await openWindow({
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      // No system-wide handlers either (an empty value would mean the
      // defaults): the shared data holds only the MIME database and the
      // settings schemas the window needs.
      XDG_DATA_DIRS: share,
      PMX_MODEL_CATALOG: catalog,
    }));
  });
  after(async () => {
    await close?.();
    rmSync(home, { recursive: true, force: true });
  });

  it("answers the state of that root exactly", async () => {
    const item = (id, name, description, flags) => ({
      id,
      name,
      description,
      files_ready: flags.files,
      check_failed: false,
      download_available: flags.engine,
      ready: flags.ready,
      is_default: id === "sensevoice-small",
      unready_parts: flags.parts ?? [],
    });
    const none = { files: false, engine: false, ready: false };
    const expected = {
      model_root: modelRoot,
      default_asr_model_id: "sensevoice-small",
      default_model_ready: true,
      models: [
        item("paraformer-large-zh-cn", "paraformer-large-zh-cn", "专用中文模型", { files: false, engine: true, ready: false, parts: ["punctuation"] }),
        item("paraformer-large-en", "paraformer-large-en", "专用英文模型", { files: true, engine: true, ready: false, parts: ["punctuation"] }),
        item("sensevoice-small", "SenseVoice-Small", "中英日韩粤语识别", { files: true, engine: true, ready: true }),
        item("qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B Q6_K", "轻量多语言离线识别", none),
        item("qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B Q5_K_M", "多语言离线识别", none),
        item("whisper-small-q5-1", "Whisper Small Q5_1", "轻量多语言离线识别", none),
        item("whisper-large-v3-turbo-q5-0", "Whisper Large-v3 Turbo Q5_0", "多语言离线识别", none),
      ],
    };
    // Written as text in the page: the driver's transport does not keep the
    // order of keys, and the keys must come in their wire order.
    const text = await session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__PMX_BRIDGE__.invoke("get_model_state", {}).then(
         (value) => done(JSON.stringify(value)), (error) => done(JSON.stringify({ error })));`,
    );
    assert.equal(text, JSON.stringify(expected));
  });

  it("rejects opening the folder with the internal error", async () => {
    assert.deepEqual(await bridgeCall(session, "open_model_root"), {
      ok: false,
      error: { code: "400900", message: "系统内部错误" },
    });
  });
});
