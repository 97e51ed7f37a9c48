// The first run and the import journey through the pages of the real program
// window: a fresh profile downloads the default model from a loopback model
// hub (throttled, stopped mid-way and resumed from the page), then media
// picked in the scripted file dialog are imported from the import page, their
// rows on the task page pass through the stage texts and leave, and the
// newest transcripts show under "Recent transcriptions"; a corrupt file fails
// its row, is retried and discarded.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, freePort, inPage, openSession, pointerClickOn, waitFor } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const catalog = path.join(testData, "model-catalog.json");
const hubProgram = path.join(buildDir, "tests/model/fake_hub");
const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-import-page-"));
const media = path.join(home, "media");

function ff(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
}

function makeMedia() {
  mkdirSync(media, { recursive: true });
  const say = (file, text) => {
    const raw = path.join(media, `raw-${path.basename(file)}`);
    execFileSync("espeak-ng", ["-v", "en", "-w", raw, text]);
    ff("-i", raw, "-af", "apad", "-t", "8", "-ar", "16000", "-ac", "1", file);
    return file;
  };
  const files = {
    first: say(path.join(media, "first meeting.wav"), "The budget meeting starts now. Please take your seats."),
    second: say(path.join(media, "第二次.wav"), "We will review the plan for the next quarter."),
    clip: path.join(media, "clip.mp4"),
    broken: path.join(media, "broken.wav"),
  };
  ff("-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=10", "-i", files.first, "-t", "4", "-c:v", "mpeg4", "-c:a", "aac", files.clip);
  cpSync(path.join(testData, "media", "random.wav"), files.broken);
  return files;
}

// The hub behind a port of our own that can stop answering and come back.
async function startHubProxy() {
  const hub = spawn(hubProgram, [catalog, path.join(testData, "model-catalog-files"), "12000"], { stdio: ["pipe", "pipe", "inherit"] });
  const hubPort = await new Promise((resolve, reject) => {
    let text = "";
    hub.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(Number(text.trim()));
    });
    hub.once("exit", (code) => reject(new Error(`fake hub ended with ${code}`)));
  });
  const port = await freePort();
  const sockets = new Set();
  let server = null;
  const listen = () =>
    new Promise((resolve) => {
      server = createServer((client) => {
        const upstream = connect(hubPort, "127.0.0.1");
        for (const s of [client, upstream]) {
          sockets.add(s);
          s.on("close", () => sockets.delete(s));
          s.on("error", () => undefined);
        }
        client.pipe(upstream).pipe(client);
      });
      server.listen(port, "127.0.0.1", resolve);
    });
  await listen();
  return {
    url: `http://127.0.0.1:${port}`,
    async stop() {
      await new Promise((resolve) => {
        server.close(resolve);
        for (const s of sockets) s.destroy();
      });
    },
    start: listen,
    kill() {
      for (const s of sockets) s.destroy();
      server?.close();
      hub.stdin.end();
      hub.kill();
    },
  };
}

const text = (session, selector) =>
  session.executeScript(`return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent);`, selector);
const click = (session, selector) => pointerClickOn(session, "document.querySelector(args[0])", { what: selector }, selector);
const go = (session, to) => session.executeScript("window.__PMX_NAVIGATE__(arguments[0]);", to);

describe("first run and import through the pages of the window", { timeout: 600_000 }, () => {
  let session;
  let close;
  let hub;
  let files;

  before(async () => {
    files = makeMedia();
    hub = await startHubProxy();
    // The scripted dialog's answers, in the order the page asks: a cancelled
    // pick, the three media files, the corrupt file.
    const dialogs = { open: [null, [files.first, files.second, files.clip], [files.broken]] };
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, "data"),
        PMX_MODEL_CATALOG: catalog,
        PMX_MODEL_PRIMARY_HUB: hub.url,
        PMX_MODEL_MIRROR_HUB: hub.url,
        PELMAROTIX_TEST_DIALOGS: JSON.stringify(dialogs),
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"import-page\"]')"), {
      timeout: 60_000,
      what: "the import page",
    });
    // Every task event, and every status text a task row shows.
    await session.executeScript(`
      const bridge = window.__PMX_BRIDGE__;
      window.__pmxStatus = new Set();
      window.__pmxEvents = [];
      bridge.listen("transcription://task-event", (r) => window.__pmxEvents.push(r.payload));
      new MutationObserver(() => {
        for (const e of document.querySelectorAll('[data-testid="task-status"]')) window.__pmxStatus.add(e.textContent.replace(/\\s*\\(\\d+%\\)$/, " (N%)"));
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  });
  after(async () => {
    await close?.();
    hub?.kill();
    rmSync(home, { recursive: true, force: true });
  });

  const submitted = () => session.executeScript("return window.__pmxEvents.filter((e) => e.type === 'submitted').map((e) => e.task);");

  it("prepares the default model with progress, fails when the hub goes away and resumes from the panel", async () => {
    const status = await waitFor(
      async () => {
        const [line] = await text(session, '[data-testid="model-startup-status"]');
        return line && /KB \/ \d+ KB · \d+%/.test(line) ? line : null;
      },
      { timeout: 60_000, what: "bytes and percent in the panel" },
    );
    assert.match(status, /^\d+(\.\d)? KB \/ \d+ KB · \d+%/);
    const [heading] = await text(session, '[data-testid="model-startup-panel"] h2');
    assert.equal(heading, "Preparing speech recognition model");
    assert.ok((await text(session, '[data-testid="model-download-indicator"]'))[0].startsWith("Preparing model"));

    await hub.stop();
    await waitFor(async () => (await text(session, '[data-testid="model-startup-panel"][data-state="failed"] h2'))[0] === "Model download failed", {
      timeout: 90_000,
      what: "the failed panel",
    });
    assert.ok((await text(session, '[data-testid="model-download-indicator"]'))[0].includes("Download failed. Click to retry"));

    await hub.start();
    await pointerClickOn(
      session,
      `Array.from(document.querySelectorAll('[data-testid="model-startup-panel"] button')).find((x) => x.textContent === "Resume download")`,
      { timeout: 10_000, what: "Resume download" },
    );
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"import-area\"]')"), {
      timeout: 120_000,
      what: "the drop zone after the download",
    });
    const check = await inPage(session, "return await window.__PMX_BRIDGE__.invoke('check_default_model', {});");
    assert.equal(check.ready, true);
    assert.equal(await session.executeScript("return document.querySelector('[data-testid=\"model-download-indicator\"]')"), null);
  });

  // The scripted dialog answers in order: had the double click opened two
  // dialogs, the second would have taken the three files and imported them.
  // The pick is cancelled at once, before the second press comes: only the
  // area itself can tell the second press of a double click from a new click.
  it("sends nothing for a cancelled pick, and opens one dialog for a double click", async () => {
    const area = await waitFor(
      () => session.executeScript(`const a = document.querySelector('[data-testid="import-area"]'); return a?.getAttribute("aria-disabled") === "true" ? null : a;`),
      { what: "the import area enabled" },
    );
    // Two presses of the pointer in quick succession, as a user's double click.
    await session.actions({ async: true }).move({ origin: area }).press().release().press().release().perform();
    await waitFor(() => session.executeScript(`return document.querySelector('[data-testid="import-area"]')?.getAttribute("aria-disabled") !== "true";`), {
      what: "the area enabled again",
    });
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(await submitted(), []);
    assert.ok(await session.executeScript("return !!document.querySelector('[data-testid=\"import-page\"]')"));
  });

  it("imports picked files, shows their stages on the task page and lists the newest transcripts", async () => {
    await click(session, '[data-testid="import-area"]');
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"tasks-page\"]')"), { what: "the task page" });
    await waitFor(async () => (await submitted()).length === 3, { what: "three submitted tasks" });
    assert.deepEqual((await submitted()).map((t) => t.file_path), [files.first, files.second, files.clip]);
    await waitFor(async () => (await text(session, '[data-testid="task-row"]')).length > 0, { what: "task rows", timeout: 30_000 });
    await waitFor(async () => (await text(session, '[data-testid="task-row"]')).length === 0, {
      timeout: 300_000,
      interval: 250,
      what: "the rows to leave",
    });
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"tasks-page\"]')"), { what: "empty task page" });
    const seen = await session.executeScript("return Array.from(window.__pmxStatus);");
    for (const stage of ["Decoding audio (N%)", "Transcribing (N%)"]) assert.ok(seen.includes(stage), `${stage} in ${JSON.stringify(seen)}`);

    await go(session, "/");
    const cards = await waitFor(
      async () => {
        const names = await text(session, '[data-testid="recent-card"] [title]');
        const durations = await text(session, '[data-testid="recent-duration"]');
        return names.length === 2 && durations.every((d) => /^\d\d:\d\d$/.test(d)) ? { names, durations } : null;
      },
      { timeout: 30_000, what: "two recent cards with their length" },
    );
    // The newest two of three: the video finished last.
    assert.equal(cards.names.length, 2);
    assert.ok(cards.names.includes("clip.mp4"), JSON.stringify(cards.names));
    const previews = await text(session, '[data-testid="recent-preview"]');
    assert.equal(previews.length, 2);
    assert.ok(previews.every((p) => p !== ""), JSON.stringify(previews));
  });

  it("fails a corrupt file's row with the translated text, retries and discards it", async () => {
    await click(session, '[data-testid="import-area"]');
    const failedRow = '[data-testid="task-row"][data-status="failed"]';
    const failure = await waitFor(async () => (await text(session, `${failedRow} [data-testid="task-status"]`))[0], {
      timeout: 120_000,
      what: "the failed row",
    });
    assert.notEqual(failure, "");
    assert.doesNotMatch(failure, /^\[?\d{6}/, "a translated text, not a code");
    const [id] = await session.executeScript(`return Array.from(document.querySelectorAll(arguments[0])).map((r) => r.dataset.taskId);`, failedRow);
    await click(session, `${failedRow} button[aria-label="Retry task"]`);
    await waitFor(
      () =>
        session.executeScript(
          `const mine = window.__pmxEvents.filter((e) => (e.task ? e.task.id : e.task_id) === arguments[0]).map((e) => e.type);
           const retried = mine.lastIndexOf("retried");
           return retried >= 0 && mine.indexOf("failed", retried) > retried;`,
          id,
        ),
      { timeout: 120_000, what: "the retried task to fail again" },
    );
    await waitFor(async () => (await text(session, `${failedRow} [data-testid="task-status"]`))[0] === failure, { what: "the row failed again" });
    await click(session, `${failedRow} button[aria-label="Discard task"]`);
    await waitFor(async () => (await text(session, '[data-testid="task-row"]')).length === 0, { what: "the row gone" });
    const active = await inPage(session, "return await window.__PMX_BRIDGE__.invoke('list_active_tasks', {});");
    assert.deepEqual(active, []);
  });
});
