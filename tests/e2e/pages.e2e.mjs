// The import, task, model and recording pages in Chromium, against the mock
// bridge built from the interface's own command table.
import assert from "node:assert/strict";
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { root, withTimeout } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { chromium } = require("playwright-core");
const buildDir = process.env.PMX_BUILD_DIR ?? path.join(root, "build");
const dist = path.join(buildDir, "web/dist");
const shots = path.join(buildDir, "e2e-screenshots");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

function serve(dir) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let file = path.join(dir, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dir, "index.html");
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const task = (id, status, extra = {}) => ({
  id,
  file_path: `/m/${id}`,
  file_name: id,
  file_kind: id.endsWith(".mp4") ? "video" : "audio",
  source: "gui",
  status,
  progress: 0,
  created_at_ms: 1,
  ...extra,
});
const historyItem = (id, completed, kind = "audio") => ({
  task_id: id,
  file_path: `/m/${id}`,
  file_name: `${id}.${kind === "video" ? "mp4" : "wav"}`,
  file_kind: kind,
  file_size: 100,
  created_at_ms: completed - 1000,
  completed_at_ms: completed,
  preview: "",
});
const notReady = { ready: false, download_available: true, model_root: "/models", default_asr_model_id: "sensevoice-small" };
const downloading = (downloaded, total = 100 * 1024 * 1024, phase = "downloading") => ({
  model_id: "sensevoice-small",
  phase,
  file_path: null,
  downloaded_bytes: downloaded,
  total_bytes: total,
  completed_files: 0,
  total_files: 3,
  progress: Math.floor((downloaded / total) * 100),
});

const modelItem = (id, name, ready, extra = {}) => ({
  id, name, description: "", files_ready: ready, check_failed: false, download_available: true, ready, is_default: false, ...extra,
});
const modelState = (models, root = "/home/user/models") => ({
  model_root: root,
  default_asr_model_id: models.find((m) => m.is_default)?.id ?? "sensevoice-small",
  default_model_ready: models.some((m) => m.is_default && m.ready),
  models,
});
const MODELS = [
  modelItem("sensevoice-small", "SenseVoice Small", true, { is_default: true }),
  modelItem("paraformer-large-en", "Paraformer Large EN", true),
  modelItem("paraformer-large-zh-cn", "Paraformer Large ZH", false),
  modelItem("qwen3-asr-1.7b-q5-k-m", "Qwen3 ASR 1.7B", false, { download_available: false }),
  modelItem("custom-model", "Custom Model", false, { files_ready: true }),
];

describe("import, task, model and recording pages in Chromium", { timeout: 300_000 }, () => {
  let server;
  let browser;
  let base;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    server = await serve(dist);
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await withTimeout(
      chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        timeout: 20_000,
        args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
      }),
      25_000,
      "launching Chromium",
    );
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
  });

  async function open({ answers = {}, shell = {}, clock = false, scheme = "light", path: start, width = 1000 } = {}) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    if (clock) await page.clock.install({ time: new Date("2026-03-01T10:00:00") });
    await page.addInitScript(mockBridgeScript({ answers, shell }));
    await page.goto(`${base}/`);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
    if (start) await go(page, start);
    return page;
  }
  const go = (page, to) => page.evaluate((p) => window.__PMX_NAVIGATE__(p), to);
  const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a), name);
  const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
  const pathname = (page) => page.evaluate(() => document.querySelector("[data-testid$='-page']")?.dataset.testid);
  const closeAll = async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
    await page.context().close();
  };
  const shot = async (page, name) => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };

  describe("import page", () => {
    it("picks files through the dialog with the media filter, imports them and opens the task list", async () => {
      const page = await open({ shell: { "dialog.open": ["/media/a b.wav", "/media/会议.mp4"] } });
      await page.getByTestId("import-area").click();
      await page.getByTestId("tasks-page").waitFor();
      const [dialog] = await calls(page, "shell:dialog.open");
      assert.equal(dialog.title, "Select audio or video files to transcribe");
      assert.equal(dialog.multiple, true);
      assert.equal(dialog.filters.length, 1);
      assert.equal(dialog.filters[0].name, "Audio and video files");
      assert.equal(dialog.filters[0].extensions.length, 30);
      assert.equal(dialog.filters[0].extensions.join(","), "wav,mp3,flac,aac,m4a,m4b,ogg,opus,mka,wma,amr,awb,aif,aiff,aifc,caf,mp4,m4v,mov,mkv,webm,avi,flv,3gp,ts,mts,m2ts,mpg,mpeg,vob");
      assert.deepEqual(await calls(page, "import_media"), [{ paths: ["/media/a b.wav", "/media/会议.mp4"] }]);
      await closeAll(page);
    });

    it("sends nothing for a cancelled dialog and opens one dialog for a double click", async () => {
      const page = await open({
        shell: { "dialog.open": () => new Promise((r) => setTimeout(() => r(null), 400)) },
      });
      const area = page.getByTestId("import-area");
      await area.dblclick();
      await page.waitForFunction(() => document.querySelector('[data-testid="import-area"]').getAttribute("aria-disabled") !== "true");
      assert.equal((await calls(page, "shell:dialog.open")).length, 1);
      assert.deepEqual(await calls(page, "import_media"), []);
      assert.equal(await pathname(page), "import-page");
      // Keyboard alone: Enter and Space open the dialog again.
      await area.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "shell:dialog.open").length === 2);
      await page.waitForFunction(() => document.querySelector('[data-testid="import-area"]').getAttribute("aria-disabled") !== "true");
      await page.keyboard.press(" ");
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "shell:dialog.open").length === 3);
      await closeAll(page);
    });

    // The second press of a double click is no new pick even when the
    // dialog of the first has already answered (cancelled at once, or failed).
    it("opens one dialog for a double click when the dialog answers at once", async () => {
      const page = await open({ shell: { "dialog.open": () => null } });
      await page.getByTestId("import-area").dblclick();
      await page.waitForFunction(() => document.querySelector('[data-testid="import-area"]').getAttribute("aria-disabled") !== "true");
      // Two frames: a second dialog would have been asked for by then.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal((await calls(page, "shell:dialog.open")).length, 1);
      assert.deepEqual(await calls(page, "import_media"), []);
      await closeAll(page);
    });

    it("shows a refused import as an error toast and stays", async () => {
      const page = await open({
        shell: { "dialog.open": ["/media/x.txt"] },
        answers: { import_media: { reject: { code: "408008", message: "unsupported" } } },
      });
      await page.getByTestId("import-area").click();
      await page.getByRole("alert").filter({ hasText: "This file format isn't supported" }).waitFor();
      assert.equal(await pathname(page), "import-page");
      await closeAll(page);
    });

    it("shows a stored language the model does not list as auto, and writes what the user picks", async () => {
      const page = await open({
        answers: {
          get_transcription_language: "fr",
          set_transcription_language: (a) => a.language,
          set_speaker_diarization_enabled: (a) => a.enabled,
        },
      });
      const language = page.getByRole("combobox", { name: "Language" });
      await page.waitForFunction(() => document.querySelector('select[aria-label="Language"]')?.disabled === false);
      assert.equal(await language.inputValue(), "auto");
      assert.deepEqual(await calls(page, "set_transcription_language"), []);
      assert.deepEqual(await language.locator("option").allTextContents(), ["Auto detect", "Chinese", "English", "Cantonese", "Japanese", "Korean"]);
      await language.selectOption("ja");
      await page.waitForFunction(() => document.querySelector('select[aria-label="Language"]')?.value === "ja");
      // The speaker menu by keyboard alone.
      await page.getByRole("combobox", { name: "Identify speakers" }).focus();
      await page.keyboard.press("ArrowDown");
      await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "set_speaker_diarization_enabled"));
      assert.deepEqual(await calls(page, "set_transcription_language"), [{ language: "ja" }]);
      assert.deepEqual(await calls(page, "set_speaker_diarization_enabled"), [{ enabled: true }]);
      // A model change re-reads the languages; with none the menu goes.
      await page.evaluate(() => (window.__mock.answers.get_default_model_languages = []));
      await emit(page, "model://state-changed", null);
      await language.waitFor({ state: "detached" });
      await closeAll(page);
    });

    it("lists the two newest transcripts with preview and length", async () => {
      const page = await open({
        answers: {
          list_history: [historyItem("old", 1000), historyItem("newest", 3000, "video"), historyItem("middle", 2000)],
          get_transcription_result: (a) =>
            a.taskId === "middle"
              ? Promise.reject({ code: "410900", message: "x" })
              : { task_id: a.taskId, segments: [
                  { id: "1", start_ms: 0, end_ms: 1000, speaker: null, speaker_name: null, text: " Hello " },
                  { id: "2", start_ms: 1000, end_ms: 2000, speaker: null, speaker_name: null, text: "  " },
                  { id: "3", start_ms: 2000, end_ms: 125_400, speaker: null, speaker_name: null, text: "world." },
                ] },
        },
      });
      const cards = page.getByTestId("recent-card");
      await page.getByTestId("recent-preview").nth(1).filter({ hasText: "Failed to load transcription content" }).waitFor();
      assert.equal(await cards.count(), 2);
      assert.deepEqual(await page.getByTestId("recent-preview").allTextContents(), ["Hello world.", "Failed to load transcription content"]);
      assert.deepEqual(await page.getByTestId("recent-duration").allTextContents(), ["02:05", "--:--"]);
      await closeAll(page);
    });

    it("says so when there is nothing recent", async () => {
      const page = await open();
      await page.getByText("No recent transcriptions").waitFor();
      await closeAll(page);
    });
  });

  describe("task list", () => {
    it("follows stages, fails a row with its translated text, retries and discards", async () => {
      const page = await open({ path: "/tasks" });
      await page.getByText("No tasks are currently in progress").waitFor();
      const ev = (type, t) => emit(page, "transcription://task-event", { type, task: t });
      await ev("submitted", task("a.wav", "queued", { created_at_ms: 1 }));
      await ev("submitted", task("b.mp4", "queued", { created_at_ms: 2 }));
      await ev("submitted", task("agent.mp3", "queued", { created_at_ms: 3, source: "mcp" }));
      const status = (id) => page.locator(`[data-task-id="${id}"] [data-testid="task-status"]`);
      await ev("started", task("a.wav", "processing", { stage: "decoding", progress: 3 }));
      await status("a.wav").filter({ hasText: "Decoding audio (3%)" }).waitFor();
      await ev("progress", task("a.wav", "processing", { stage: "diarizing", progress: 40 }));
      await status("a.wav").filter({ hasText: "Identifying speakers (40%)" }).waitFor();
      await ev("progress", task("a.wav", "processing", { stage: null, progress: 5 }));
      await status("a.wav").filter({ hasText: "Processing (5%)" }).waitFor();
      assert.equal(await status("b.mp4").textContent(), "Queued");
      assert.deepEqual(
        await page.getByTestId("task-row").evaluateAll((rows) => rows.map((r) => r.dataset.taskId)),
        ["a.wav", "b.mp4", "agent.mp3"],
      );
      await ev("failed", task("b.mp4", "failed", { error: { code: "409003", message: "no audio" } }));
      await status("b.mp4").filter({ hasText: "The file has no audio track" }).waitFor();
      await ev("failed", task("agent.mp3", "failed", { source: "mcp", error: { code: "409006", message: "x" } }));
      await status("agent.mp3").filter({ hasText: "No speech was detected" }).waitFor();
      await shot(page, "tasks-light");

      // Retry: the row changes with the "retried" event; the agent's task too.
      await page.locator('[data-task-id="agent.mp3"]').getByRole("button", { name: "Retry task" }).click();
      await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "retry_task"));
      assert.deepEqual(await calls(page, "retry_task"), [{ taskId: "agent.mp3" }]);
      await ev("retried", task("agent.mp3", "queued", { source: "mcp", created_at_ms: 3 }));
      await status("agent.mp3").filter({ hasText: "Queued" }).waitFor();

      // "Report a problem" opens the contact dialog.
      await page.locator('[data-task-id="b.mp4"]').getByRole("button", { name: "Report a problem" }).click();
      await page.getByRole("dialog").waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });

      // Discard with the keyboard; the row goes at once.
      await page.locator('[data-task-id="b.mp4"]').getByRole("button", { name: "Discard task" }).focus();
      await page.keyboard.press("Enter");
      await page.locator('[data-task-id="b.mp4"]').waitFor({ state: "detached" });
      assert.deepEqual(await calls(page, "discard_task"), [{ taskId: "b.mp4" }]);
      await closeAll(page);
    });

    it("keeps the row and shows a failed retry or discard as a toast", async () => {
      const page = await open({
        path: "/tasks",
        answers: {
          list_active_tasks: [task("gone.wav", "failed")],
          retry_task: { reject: { code: "408004", message: "x" } },
          discard_task: { reject: { code: "408003", message: "x" } },
        },
      });
      const row = page.locator('[data-task-id="gone.wav"]');
      await row.getByRole("button", { name: "Retry task" }).click();
      await page.getByRole("alert").filter({ hasText: "This action is unavailable for the current task status" }).waitFor();
      await row.getByRole("button", { name: "Discard task" }).click();
      await page.getByRole("alert").filter({ hasText: "Task does not exist" }).waitFor();
      assert.equal(await row.count(), 1);
      await closeAll(page);
    });

    it("disables a task's buttons while its request runs", async () => {
      const page = await open({
        path: "/tasks",
        answers: { list_active_tasks: [task("slow.wav", "failed")], retry_task: () => new Promise((r) => setTimeout(() => r(null), 600)) },
      });
      const retry = page.locator('[data-task-id="slow.wav"]').getByRole("button", { name: "Retry task" });
      await retry.click();
      assert.equal(await retry.isDisabled(), true);
      await page.waitForFunction(() => document.querySelector('[data-task-id="slow.wav"] button[aria-label="Retry task"]')?.disabled === false);
      assert.equal((await calls(page, "retry_task")).length, 1);
      await closeAll(page);
    });
  });

  describe("file drop", () => {
    it("imports dropped paths as they are, one drop at a time", async () => {
      const page = await open({ answers: { import_media: () => new Promise((r) => setTimeout(() => r({ task_ids: ["t"] }), 300)) } });
      await emit(page, "pelmarotix://drag-drop", { paths: ["/media/folder with space", "/media/日本語.wav"] });
      await emit(page, "pelmarotix://drag-drop", { paths: ["/media/second"] });
      await page.getByTestId("tasks-page").waitFor();
      assert.deepEqual(await calls(page, "import_media"), [{ paths: ["/media/folder with space", "/media/日本語.wav"] }]);
      await closeAll(page);
    });

    it("shows the overlay while files hover, and ignores drops while the model is prepared", async () => {
      const page = await open();
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(["x"], "a.wav"));
        window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, cancelable: true }));
      });
      await page.getByTestId("drop-overlay").getByText("Drop to transcribe").waitFor();
      await emit(page, "pelmarotix://drag-drop", { paths: [] });
      await page.getByTestId("drop-overlay").waitFor({ state: "detached" });
      await page.context().close();

      const busy = await open({ answers: { check_default_model: notReady, download_model: () => new Promise(() => {}) } });
      await busy.getByTestId("model-startup-panel").waitFor();
      await busy.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(["x"], "a.wav"));
        window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, cancelable: true }));
      });
      await emit(busy, "pelmarotix://drag-drop", { paths: ["/media/a.wav"] });
      await busy.waitForTimeout(300);
      assert.equal(await busy.getByTestId("drop-overlay").count(), 0);
      assert.deepEqual(await calls(busy, "import_media"), []);
      await closeAll(busy);
    });
  });

  describe("default-model watch", () => {
    it("downloads the missing default model with progress, estimate and the sidebar ring", async () => {
      const page = await open({
        clock: true,
        answers: { check_default_model: notReady, download_model: () => new Promise(() => {}) },
      });
      await page.clock.pauseAt(new Date("2026-03-01T10:00:05"));
      const panel = page.getByTestId("model-startup-panel");
      await panel.getByText("Preparing speech recognition model").waitFor();
      await panel.getByText("Starting model download").waitFor();
      assert.deepEqual(await calls(page, "download_model"), [{ modelId: "sensevoice-small", repair: false }]);
      assert.equal(await page.getByTestId("import-area").count(), 0);
      await page.screenshot({ path: path.join(shots, "import-preparing-light.png") });

      // 1 MiB per 200 ms, steady: after 4 s an estimate shows.
      const mib = 1024 * 1024;
      for (let i = 1; i <= 25; i++) {
        await emit(page, "model://download-event", downloading(i * mib));
        await page.clock.runFor(200);
      }
      const status = page.getByTestId("model-startup-status");
      await status.filter({ hasText: "25 MB / 100 MB · 25% · Less than a minute left" }).waitFor();
      const indicator = page.getByTestId("model-download-indicator");
      await indicator.filter({ hasText: "25%" }).waitFor();
      // Collapsed sidebar: an 18 px ring with its dash offset.
      await page.getByRole("button", { name: "Collapse navigation" }).click();
      const ring = page.getByTestId("model-download-ring");
      await ring.waitFor();
      const offset = Number(await ring.locator("circle").nth(1).getAttribute("stroke-dashoffset"));
      assert.ok(Math.abs(offset - 2 * Math.PI * 7 * 0.75) < 0.01, String(offset));
      // At the same speed, 59 s left still reads as under a minute; 61 s is rounded up to 2 minutes.
      await emit(page, "model://download-event", downloading(26 * mib, 26 * mib + 59 * 5 * mib));
      await status.filter({ hasText: /\/ 321 MB · 8% · Less than a minute left$/ }).waitFor();
      await page.clock.runFor(200);
      await emit(page, "model://download-event", downloading(27 * mib, 27 * mib + 61 * 5 * mib));
      await status.filter({ hasText: /\/ 332 MB · 8% · About 2 minutes left$/ }).waitFor();
      await closeAll(page);
    });

    it("follows a download already running after a reload and starts none", async () => {
      const page = await open({ answers: { check_default_model: notReady, get_model_download_progress: downloading(10 * 1024 * 1024) } });
      await page.getByTestId("model-startup-status").filter({ hasText: "10 MB / 100 MB · 10%" }).waitFor();
      await emit(page, "model://download-event", downloading(20 * 1024 * 1024));
      await page.getByTestId("model-startup-status").filter({ hasText: "20%" }).waitFor();
      assert.deepEqual(await calls(page, "download_model"), []);
      await closeAll(page);
    });

    it("offers Resume download after a failure, and the sidebar entry retries too", async () => {
      const page = await open({
        answers: {
          check_default_model: notReady,
          download_model: () => Promise.reject({ code: "411008", message: "unreachable" }),
        },
      });
      const panel = page.locator('[data-testid="model-startup-panel"][data-state="failed"]');
      await panel.getByText("Model download failed").waitFor();
      await panel.getByText("Unable to reach the model server. Check your network or proxy and try again.").waitFor();
      await shot(page, "import-failed-light");
      await page.getByTestId("model-download-indicator").filter({ hasText: "Download failed. Click to retry" }).click();
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "download_model").length === 2);
      await panel.waitFor();
      // The retry completes: the drop zone comes back.
      await page.evaluate(() => {
        window.__mock.answers.download_model = null;
        window.__mock.answers.check_default_model = { ready: true, download_available: true, model_root: "/models", default_asr_model_id: "sensevoice-small" };
      });
      await panel.getByRole("button", { name: "Resume download" }).click();
      await page.getByTestId("import-area").waitFor();
      assert.equal(await page.getByTestId("model-download-indicator").count(), 0);
      const downloads = await calls(page, "download_model");
      assert.equal(downloads.length, 3);
      assert.ok(downloads.every((a) => a.repair === false));
      await closeAll(page);
    });
  });

  describe("models page", () => {
    it("selects, downloads with repair on and a progress strip, and deletes after the confirmation", async () => {
      const page = await open({
        path: "/settings/models",
        answers: {
          get_model_state: modelState(MODELS),
          select_default_model: (a) => {
            const models = window.__mock.answers.get_model_state.models.map((m) => ({ ...m, is_default: m.id === a.modelId }));
            window.__mock.answers.get_model_state = { model_root: "/home/user/models", default_asr_model_id: a.modelId, default_model_ready: true, models };
            return structuredClone(window.__mock.answers.get_model_state);
          },
          download_model: () => new Promise((r) => (window.__finishDownload = r)),
          delete_model: (a) => ({ model_root: "/home/user/models", default_asr_model_id: "sensevoice-small", default_model_ready: true,
            models: window.__mock.answers.get_model_state.models.filter((m) => m.id !== a.modelId) }),
        },
        shell: { "dialog.message": true },
      });
      const card = (id) => page.locator(`[data-model-id="${id}"]`);
      await card("sensevoice-small").getByText("Default").waitFor();
      assert.deepEqual(await page.getByTestId("model-card").locator("h2").allTextContents(), [
        "SenseVoice", "Paraformer English", "Paraformer Chinese", "Qwen3-ASR 1.7B", "Custom Model",
      ]);
      // Notes of the models that are not ready, and no action on the ready default.
      await card("qwen3-asr-1.7b-q5-k-m").getByText("This model is not supported on this platform").waitFor();
      assert.equal(await card("qwen3-asr-1.7b-q5-k-m").getByRole("button", { name: "Unavailable" }).isDisabled(), true);
      await card("custom-model").getByText("This model is incomplete or corrupted").waitFor();
      await card("qwen3-asr-1.7b-q5-k-m").getByText("Needs a capable computer and may fail on lower-end hardware").waitFor();
      assert.equal(await card("sensevoice-small").getByRole("button", { name: /^Delete|^Download/ }).count(), 0);
      const meter = card("sensevoice-small").getByRole("meter", { name: "Accuracy" });
      assert.equal(await meter.getAttribute("aria-valuetext"), "Reference rating 4 out of 5");
      assert.equal(await card("custom-model").getByRole("img", { name: "Not rated" }).count(), 2);

      // Select the other ready model, by keyboard.
      await card("paraformer-large-en").getByRole("button", { name: "Select Paraformer English; restart the app to apply" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("status").filter({ hasText: "Default model changed; restart the app to apply it" }).waitFor();
      assert.deepEqual(await calls(page, "select_default_model"), [{ modelId: "paraformer-large-en" }]);
      await card("paraformer-large-en").getByText("Default").waitFor();
      assert.equal(await card("paraformer-large-en").getByRole("button", { pressed: true }).count(), 1);

      // Download: repair on, a strip on the card, everything else off meanwhile.
      await card("paraformer-large-zh-cn").getByRole("button", { name: "Download" }).click();
      await emit(page, "model://download-event", { model_id: "paraformer-large-zh-cn", phase: "downloading", downloaded_bytes: 5, total_bytes: 10, progress: 50 });
      await card("paraformer-large-zh-cn").getByRole("progressbar", { name: "Download" }).waitFor();
      await card("paraformer-large-zh-cn").getByText("50%").waitFor();
      assert.deepEqual(await calls(page, "download_model"), [{ modelId: "paraformer-large-zh-cn", repair: true }]);
      assert.equal(await card("sensevoice-small").getByRole("button", { name: "Delete SenseVoice" }).isDisabled(), true);
      assert.equal(await card("sensevoice-small").getByRole("button", { name: /^Select/ }).isDisabled(), true);
      await shot(page, "models-light");
      await page.evaluate(() => {
        const s = window.__mock.answers.get_model_state;
        s.models = s.models.map((m) => (m.id === "paraformer-large-zh-cn" ? { ...m, ready: true, files_ready: true } : m));
        window.__mock.emit("model://download-event", { model_id: "paraformer-large-zh-cn", phase: "completed", downloaded_bytes: 10, total_bytes: 10, progress: 100 });
        window.__finishDownload(null);
      });
      await page.getByRole("status").filter({ hasText: "Model is ready" }).waitFor();
      await card("paraformer-large-zh-cn").getByRole("button", { name: "Delete Paraformer Chinese" }).waitFor();

      // Delete after the scripted confirmation.
      await card("sensevoice-small").getByRole("button", { name: "Delete SenseVoice" }).click();
      await page.getByRole("status").filter({ hasText: "Model deleted" }).waitFor();
      const [question] = await calls(page, "shell:dialog.message");
      assert.deepEqual([question.message, question.title, question.okLabel, question.kind], ["Delete SenseVoice Small?", "Delete model", "Delete model", "warning"]);
      assert.deepEqual(await calls(page, "delete_model"), [{ modelId: "sensevoice-small" }]);
      await card("sensevoice-small").waitFor({ state: "detached" });
      await closeAll(page);
    });

    it("names each card's buttons by the model and what they do, in every language", async () => {
      // What a screen reader is told of a card: its buttons' names and the rest of its tree.
      const tree = async (page, id) => {
        const root = await page.locator(`[data-model-id="${id}"]`).elementHandle();
        const flat = [];
        const walk = (n) => {
          flat.push(n);
          for (const c of n.children ?? []) walk(c);
        };
        walk(await page.accessibility.snapshot({ root, interestingOnly: false }));
        return flat;
      };
      const buttons = async (page, id) => (await tree(page, id)).filter((n) => n.role === "button").map((n) => n.name);
      const models = [
        ...MODELS,
        modelItem("sensevoice-lite", "SenseVoice Lite", false, { files_ready: true, unready_parts: ["detector"] }),
      ];
      for (const locale of ["en", "zh-Hans", "zh-Hant", "ja", "ko"]) {
        const texts = JSON.parse(readFileSync(path.join(root, `web/src/locales/${locale}/settings.json`), "utf8"));
        const text = (key, values) => texts[`models.${key}`].replace(/\{\{(\w+)\}\}/g, (_, k) => values[k]);
        const name = (id) => texts[`models.nameById.${id}`] ?? models.find((m) => m.id === id).name;
        const page = await open({
          path: "/settings/models",
          answers: { get_ui_locale: locale, get_model_state: modelState(models), download_model: () => new Promise(() => undefined) },
        });
        const card = (id) => page.locator(`[data-model-id="${id}"]`);
        await card("sensevoice-small").getByText(texts["models.active"]).waitFor();
        const select = (id) => text("selectModel", { name: name(id) });
        assert.deepEqual(
          Object.fromEntries(await Promise.all(models.map(async (m) => [m.id, await buttons(page, m.id)]))),
          {
            "sensevoice-small": [select("sensevoice-small")],
            "paraformer-large-en": [select("paraformer-large-en"), text("deleteModel", { name: name("paraformer-large-en") })],
            "paraformer-large-zh-cn": [text("downloadModel", { name: name("paraformer-large-zh-cn") })],
            "qwen3-asr-1.7b-q5-k-m": [text("downloadUnavailableModel", { name: name("qwen3-asr-1.7b-q5-k-m") })],
            "custom-model": [text("downloadModel", { name: "Custom Model" })],
            "sensevoice-lite": [text("repairModel", { name: "SenseVoice Lite" })],
          },
          locale,
        );
        // The select button holds none of the card: its title, tags and
        // rating meters reach the tree as themselves.
        const ready = await tree(page, "sensevoice-small");
        assert.ok(ready.some((n) => n.role === "heading" && n.name === name("sensevoice-small")), `${locale}: the title`);
        assert.deepEqual(
          ready.filter((n) => n.role === "meter").map((n) => n.name),
          [texts["models.accuracy"], texts["models.speed"]],
          `${locale}: the meters`,
        );
        const pressed = (await tree(page, "sensevoice-small")).find((n) => n.role === "button");
        assert.equal(pressed.pressed, true, `${locale}: the default model's card is pressed`);

        // A download under way says its progress, and one asked for meanwhile that it waits.
        await card("paraformer-large-zh-cn").getByTestId("model-download").click();
        await emit(page, "model://download-event", { model_id: "paraformer-large-zh-cn", phase: "downloading", downloaded_bytes: 5, total_bytes: 10, progress: 50 });
        const progress = card("paraformer-large-zh-cn").getByTestId("model-download");
        await page.waitForFunction(() => document.querySelector('[data-model-id="paraformer-large-zh-cn"] [data-testid="model-download"]')?.dataset.state === "downloading");
        const shown = (await progress.textContent()).trim();
        assert.deepEqual(await buttons(page, "paraformer-large-zh-cn"), [text("downloadingModel", { name: name("paraformer-large-zh-cn"), percent: shown })], locale);
        await card("custom-model").getByTestId("model-download").click();
        await page.waitForFunction(() => document.querySelector('[data-model-id="custom-model"] [data-testid="model-download"]')?.dataset.state === "queued");
        assert.deepEqual(await buttons(page, "custom-model"), [text("queuedModel", { name: "Custom Model" })], locale);
        await emit(page, "model://download-event", { model_id: "paraformer-large-zh-cn", phase: "retrying", attempt: 2, downloaded_bytes: 5, total_bytes: 10, progress: 50 });
        await page.waitForFunction(() => document.querySelector('[data-model-id="paraformer-large-zh-cn"] [data-testid="model-download"]')?.dataset.state === "retrying");
        assert.deepEqual(await buttons(page, "paraformer-large-zh-cn"), [text("retryingModel", { name: name("paraformer-large-zh-cn") })], locale);

        // Every name holds the text its button shows.
        for (const button of await page.getByTestId("model-download").all()) {
          const label = await button.getAttribute("aria-label");
          assert.ok(label.includes((await button.textContent()).trim()), `${locale}: "${label}" holds what it shows`);
        }
        await closeAll(page);
      }
    });

    it("reports a failed download and reloads the state", async () => {
      const page = await open({
        path: "/settings/models",
        answers: { get_model_state: modelState(MODELS), download_model: { reject: { code: "411007", message: "disk" } } },
      });
      await page.locator('[data-model-id="paraformer-large-zh-cn"]').getByRole("button", { name: "Download" }).click();
      await page.getByRole("alert").filter({ hasText: "Not enough disk space. Free up space and try again." }).waitFor();
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "get_model_state").length >= 2);
      await closeAll(page);
    });

    it("moves the model folder behind the overlay and reports what moved", async () => {
      const page = await open({
        path: "/settings",
        answers: {
          get_model_state: modelState(MODELS),
          change_model_root: (a) => new Promise((r) => (window.__finishMove = () => r({ model_root: a.newRoot, moved_repositories: ["sensevoice-small"] }))),
        },
        shell: { "dialog.open": ["/mnt/big disk/模型"] },
      });
      await page.getByTitle("/home/user/models").waitFor();
      await page.getByRole("button", { name: "Change" }).first().click();
      const overlay = page.getByTestId("model-root-overlay");
      await overlay.getByText("Moving model folder").waitFor();
      await overlay.getByTitle("/mnt/big disk/模型").waitFor();
      const [chooser] = await calls(page, "shell:dialog.open");
      assert.equal(chooser.directory, true);
      assert.equal(chooser.title, "Choose model storage location");
      await shot(page, "settings-models-move-light");
      await page.evaluate(() => window.__finishMove());
      await page.getByRole("status").filter({ hasText: "Moved 1 model folder" }).waitFor();
      await overlay.waitFor({ state: "detached" });
      assert.deepEqual(await calls(page, "change_model_root"), [{ newRoot: "/mnt/big disk/模型" }]);

      await page.evaluate(() => {
        window.__mock.answers.change_model_root = (a) => ({ model_root: a.newRoot, moved_repositories: [] });
        window.__mock.shell["dialog.open"] = ["/mnt/empty"];
      });
      await page.getByRole("button", { name: "Change" }).first().click();
      await page.getByRole("status").filter({ hasText: "Model location updated" }).waitFor();
      // A cancelled chooser changes nothing.
      await page.evaluate(() => (window.__mock.shell["dialog.open"] = null));
      await page.getByRole("button", { name: "Change" }).first().click();
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "shell:dialog.open").length === 3);
      assert.equal((await calls(page, "change_model_root")).length, 2);
      await closeAll(page);
    });

    it("shows three sample models with every action off in preview", async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${base}/`);
      await page.getByTestId("import-page").waitFor();
      await page.getByRole("link", { name: "Settings" }).click();
      await page.getByTestId("models-row").click();
      await page.getByTestId("models-page").waitFor();
      assert.equal(await page.getByTestId("model-card").count(), 3);
      for (const button of await page.getByTestId("model-card").getByRole("button").all()) assert.equal(await button.isDisabled(), true);
      await context.close();
    });
  });

  describe("recording page", () => {
    const snap = (seq, status, extra = {}) => ({ seq, status, recordedMs: 0, segments: [], pendingSegments: 0, ...extra });
    const recEvent = (page, payload) => emit(page, "recording://event", payload);
    const recDir = "/home/user/Documents/沛墨声录音";
    const recordingAnswers = (historyInDir) => ({
      start_live_recording: snap(10, "recording"),
      pause_live_recording: () => ({ seq: 100, status: "paused", recordedMs: 61_000, segments: window.__liveSegments, pendingSegments: 0 }),
      resume_live_recording: () => ({ seq: 101, status: "recording", recordedMs: 61_000, segments: window.__liveSegments, pendingSegments: 0 }),
      edit_live_recording_segment: () => new Promise((r) => setTimeout(() => r(null), 300)),
      stop_live_recording: "rec-task-1",
      get_recording_dir: recDir,
      list_history: Array.from({ length: historyInDir }, (_, i) => ({ ...historyItem(`r${i}`, 1000 + i), file_path: `${recDir}/r${i}.wav` })),
    });

    it("starts, shows time, level and segments, pauses, resumes, and stores an edit before stopping", async () => {
      const page = await open({ path: "/recording", answers: recordingAnswers(1) });
      await page.getByTestId("recording-empty").filter({ hasText: "Speech appears here as you record" }).waitFor();
      await shot(page, "recording-idle-light");
      // The buttons by keyboard alone.
      await page.getByRole("button", { name: "Start recording" }).focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("recording-status").filter({ hasText: "Recording" }).waitFor();
      await recEvent(page, { seq: 11, type: "progress", recordedMs: 61_500, level: 0.42, pendingSegments: 1 });
      await page.getByTestId("recording-clock").filter({ hasText: "01:01" }).waitFor();
      assert.equal(await page.getByRole("meter", { name: "Input level" }).getAttribute("aria-valuenow"), "42");
      await page.getByTestId("live-pending").filter({ hasText: "Transcribing…" }).waitFor();
      await recEvent(page, { seq: 12, type: "segment", segment: { startMs: 0, endMs: 2000, text: "hello wrold" }, pendingSegments: 0 });
      await recEvent(page, { seq: 13, type: "segment", segment: { startMs: 2000, endMs: 4000, text: "second part" }, pendingSegments: 0 });
      await page.getByTestId("live-segment").nth(1).waitFor();
      assert.equal(await page.getByTestId("live-pending").count(), 0);
      // Each segment's text is a field named by its time.
      assert.equal(await page.getByRole("textbox", { name: "Paragraph at 00:02", exact: true }).textContent(), "second part");
      await page.evaluate(() => (window.__liveSegments = [{ startMs: 0, endMs: 2000, text: "hello wrold" }, { startMs: 2000, endMs: 4000, text: "second part" }]));
      // The sidebar shows the red dot on every page.
      await page.getByTestId("recording-dot").waitFor();
      await shot(page, "recording-recording-light");

      await page.getByRole("button", { name: "Pause" }).focus();
      await page.keyboard.press(" ");
      await page.getByTestId("recording-status").filter({ hasText: "Paused" }).waitFor();
      await page.getByTestId("recording-paused").waitFor();
      await shot(page, "recording-paused-light");
      await page.getByRole("button", { name: "Resume" }).focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("recording-status").filter({ hasText: "Recording" }).waitFor();

      // Tab from Stop reaches the first segment; edit it by keyboard, then press Stop while still editing.
      const first = page.getByTestId("live-segment").locator("p").first();
      await page.getByRole("button", { name: "Stop" }).focus();
      await page.keyboard.press("Tab");
      assert.equal(await first.evaluate((el) => el === document.activeElement), true);
      await page.keyboard.press("End");
      for (let i = 0; i < "wrold".length; i++) await page.keyboard.press("Backspace");
      await page.keyboard.type("world");
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("status").filter({ hasText: "Recording saved. Import it again to identify speakers." }).waitFor();
      const order = await page.evaluate(() => window.__mock.calls.map(([c]) => c).filter((c) => c === "edit_live_recording_segment" || c === "stop_live_recording"));
      assert.deepEqual(order, ["edit_live_recording_segment", "stop_live_recording"]);
      assert.deepEqual(await calls(page, "edit_live_recording_segment"), [{ startMs: 0, text: "hello world" }]);
      await closeAll(page);
    });

    it("keeps a refused edit on screen, retries it on leaving again, and discards with Escape", async () => {
      const page = await open({
        path: "/recording",
        answers: {
          get_live_recording: snap(5, "recording", { segments: [{ startMs: 1500, endMs: 3000, text: "first" }] }),
          edit_live_recording_segment: { reject: { code: "415008", message: "x" } },
        },
      });
      const text = page.getByTestId("live-segment").locator("p");
      await text.filter({ hasText: "first" }).waitFor();
      await text.click();
      await page.keyboard.press("End");
      await page.keyboard.type(" typed");
      await page.keyboard.press("Enter");
      await page.getByRole("alert").filter({ hasText: "No recording is in progress" }).waitFor();
      assert.equal(await text.textContent(), "first typed");
      await page.evaluate(() => (window.__mock.answers.edit_live_recording_segment = null));
      await text.click();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "edit_live_recording_segment").length === 2);
      assert.deepEqual((await calls(page, "edit_live_recording_segment"))[1], { startMs: 1500, text: "first typed" });
      await text.click();
      await page.keyboard.type(" gone");
      await page.keyboard.press("Escape");
      assert.equal(await text.textContent(), "first typed");
      assert.equal((await calls(page, "edit_live_recording_segment")).length, 2);
      await closeAll(page);
    });

    it("draws idle, recording, paused and finishing in both themes", async () => {
      for (const theme of ["light", "dark"]) {
        const idle = await open({ path: "/recording", answers: { get_ui_theme: theme } });
        await idle.getByTestId("recording-empty").waitFor();
        await shot(idle, `recording-idle-${theme}`);
        await closeAll(idle);
        const segments = Array.from({ length: 12 }, (_, i) => ({ startMs: i * 4000, endMs: i * 4000 + 3500, text: `Segment ${i + 1}: the quarterly budget review continues with the next item.` }));
        const page = await open({ path: "/recording", answers: { get_ui_theme: theme, get_live_recording: snap(5, "recording", { recordedMs: 48_000, segments, pendingSegments: 1 }) } });
        await recEvent(page, { seq: 6, type: "progress", recordedMs: 48_200, level: 0.6, pendingSegments: 1 });
        await page.getByTestId("live-pending").waitFor();
        await shot(page, `recording-recording-${theme}`);
        await recEvent(page, { seq: 7, type: "status", status: "paused", recordedMs: 48_200 });
        await page.getByTestId("recording-status").filter({ hasText: "Paused" }).waitFor();
        await shot(page, `recording-paused-${theme}`);
        await recEvent(page, { seq: 8, type: "status", status: "finishing", recordedMs: 48_200 });
        await page.getByTestId("recording-status").filter({ hasText: "Saving" }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Stop" }).isDisabled(), true);
        assert.equal(await page.getByTestId("live-segment").locator("p").first().getAttribute("contenteditable"), "false");
        await shot(page, `recording-finishing-${theme}`);
        await closeAll(page);
      }
    });

    it("shows no saved hint once the folder holds more than three recordings", async () => {
      const page = await open({ path: "/recording", answers: { ...recordingAnswers(4), get_live_recording: snap(5, "recording") } });
      await page.getByRole("button", { name: "Stop" }).click();
      await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "list_history").length >= 3);
      await page.waitForTimeout(300);
      assert.equal(await page.getByRole("status").filter({ hasText: "Recording saved" }).count(), 0);
      await closeAll(page);
    });

    it("keeps the page and shows the text when nothing was recognised", async () => {
      const page = await open({
        path: "/recording",
        answers: { get_live_recording: snap(5, "recording"), stop_live_recording: { reject: { code: "415006", message: "x" } } },
      });
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("alert").filter({ hasText: "No speech was recognized" }).waitFor();
      await page.getByTestId("recording-page").waitFor();
      await closeAll(page);
    });

    it("asks to open the privacy settings when the microphone is refused", async () => {
      const page = await open({
        path: "/recording",
        answers: { start_live_recording: { reject: { code: "415012", message: "denied" } } },
        shell: { "dialog.message": true },
      });
      await page.getByRole("button", { name: "Start recording" }).click();
      await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "open_permission_settings"));
      const [question] = await calls(page, "shell:dialog.message");
      assert.deepEqual([question.title, question.message, question.okLabel, question.kind], [
        "Microphone access needed", "Allow it in System Settings, then start recording again.", "Open System Settings", "warning",
      ]);
      assert.deepEqual(await calls(page, "open_permission_settings"), [{ permission: "microphone" }]);
      const tracked = (await calls(page, "track_event")).filter((e) => e.name === "recording_fail");
      assert.deepEqual(tracked.map((e) => e.props.error_code), ["permission_microphone"]);
      await closeAll(page);
    });

    it("keeps Start off while the speech model is not ready", async () => {
      const page = await open({ path: "/recording", answers: { check_default_model: notReady, download_model: () => new Promise(() => {}) } });
      await page.getByText("Recording is available once the speech model finishes downloading").waitFor();
      assert.equal(await page.getByRole("button", { name: "Start recording" }).isDisabled(), true);
      await closeAll(page);
    });

    it("shows a missing stored microphone as the default, lists ALSA's default device once, and keeps computer audio off here", async () => {
      const page = await open({
        path: "/recording",
        answers: {
          list_recording_sources: { microphones: ["default", "USB Mic"], systemAudio: false },
          get_recording_source: { kind: "microphone", device: "Unplugged Mic" },
          set_recording_source: (a) => a.source,
        },
      });
      const select = page.getByRole("combobox", { name: "Recording source" });
      await page.waitForFunction(() => document.querySelector('select[aria-label="Recording source"]')?.disabled === false);
      assert.equal(await select.inputValue(), "microphone:");
      assert.deepEqual(await select.locator("option").allTextContents(), [
        "Default microphone", "USB Mic", "Computer audio (requires macOS 14.2 or later)", "Default microphone and computer audio (requires macOS 14.2 or later)",
      ]);
      assert.deepEqual(await select.locator("option[disabled]").count(), 2);
      assert.deepEqual(await calls(page, "set_recording_source"), []);
      await select.selectOption("microphone:USB Mic");
      await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "set_recording_source"));
      assert.deepEqual(await calls(page, "set_recording_source"), [{ source: { kind: "microphone", device: "USB Mic" } }]);
      // The list is read again when the select is focused.
      const before = (await calls(page, "list_recording_sources")).length;
      await select.focus();
      await page.waitForFunction((n) => window.__mock.calls.filter(([c]) => c === "list_recording_sources").length > n, before);
      await closeAll(page);
    });
  });

  it("saves dark screenshots of the model being prepared, failing and its folder moving", async () => {
    const preparing = await open({ answers: { get_ui_theme: "dark", check_default_model: notReady, get_model_download_progress: downloading(40 * 1024 * 1024), download_model: () => new Promise(() => {}) } });
    await preparing.getByTestId("model-startup-status").filter({ hasText: "40%" }).waitFor();
    await shot(preparing, "import-preparing-dark");
    await closeAll(preparing);
    const failed = await open({ answers: { get_ui_theme: "dark", check_default_model: notReady, download_model: { reject: { code: "411008", message: "x" } } } });
    await failed.locator('[data-testid="model-startup-panel"][data-state="failed"]').waitFor();
    await shot(failed, "import-failed-dark");
    await closeAll(failed);
    const moving = await open({
      path: "/settings",
      answers: { get_ui_theme: "dark", get_model_state: modelState(MODELS), change_model_root: () => new Promise(() => {}) },
      shell: { "dialog.open": ["/mnt/big disk/模型"] },
    });
    await moving.getByTitle("/home/user/models").waitFor();
    await moving.getByRole("button", { name: "Change" }).first().click();
    await moving.getByTestId("model-root-overlay").getByText("Moving model folder").waitFor();
    await shot(moving, "settings-models-move-dark");
    await closeAll(moving);
  });

  it("saves screenshots of the import page in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const page = await open({
        answers: {
          get_ui_theme: theme,
          list_history: [historyItem("weekly-meeting", 3000), historyItem("interview", 2000, "video")],
          get_transcription_result: (a) => ({ task_id: a.taskId, segments: [{ id: "1", start_ms: 0, end_ms: 754_000, speaker: null, speaker_name: null, text: "Good morning, everyone." }] }),
        },
      });
      await page.getByTestId("recent-duration").first().filter({ hasText: "12:34" }).waitFor();
      await shot(page, `import-${theme}`);
      if (theme === "dark") {
        await go(page, "/tasks");
        await page.evaluate(() => {
          const t = (id, status, extra) => ({ id, file_path: "/m/" + id, file_name: id, file_kind: "audio", source: "gui", status, progress: 0, created_at_ms: 1, ...extra });
          window.__mock.emit("transcription://task-event", { type: "submitted", task: t("meeting.m4a", "processing", { stage: "transcribing", progress: 62 }) });
          window.__mock.emit("transcription://task-event", { type: "submitted", task: t("lecture.mp3", "queued", {}) });
          window.__mock.emit("transcription://task-event", { type: "submitted", task: t("note.wav", "failed", { error: { code: "409006", message: "x" } }) });
        });
        await page.getByTestId("task-row").nth(2).waitFor();
        await shot(page, "tasks-dark");
        await page.evaluate(() => (window.__mock.answers.get_model_state = { model_root: "/m", default_asr_model_id: "sensevoice-small", default_model_ready: true, models: [
          { id: "sensevoice-small", name: "S", description: "", files_ready: true, check_failed: false, download_available: true, ready: true, is_default: true },
          { id: "whisper-small-q5-1", name: "W", description: "", files_ready: false, check_failed: false, download_available: true, ready: false, is_default: false },
        ] }));
        await go(page, "/settings/models");
        await page.getByTestId("model-card").nth(1).waitFor();
        await shot(page, "models-dark");
      }
      await closeAll(page);
    }
  });
});
