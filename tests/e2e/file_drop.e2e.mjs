// A real drag of a folder onto the program window (X test pointer, GTK drag
// source): while it hovers the page shows its drop overlay and nothing is
// imported; the drop creates tasks for the media files inside the folder
// (nested too), and only for them, and opens the task page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { dragPaths } from "./drag.mjs";
import { buildDir, openSession, waitFor } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-file-drop-"));
const folder = path.join(home, "drop folder 会议");

function makeFolder() {
  mkdirSync(path.join(folder, "nested"), { recursive: true });
  const tone = (file, seconds) =>
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", `sine=frequency=300:duration=${seconds}`, file]);
  tone(path.join(folder, "b talk.wav"), 2);
  tone(path.join(folder, "a 采访.mp3"), 2);
  tone(path.join(folder, "nested/c.m4a"), 2);
  tone(path.join(folder, ".hidden.wav"), 1);
  writeFileSync(path.join(folder, "notes.txt"), "not media");
  writeFileSync(path.join(folder, "cover.jpg"), "not media either");
  return [path.join(folder, "a 采访.mp3"), path.join(folder, "b talk.wav"), path.join(folder, "nested/c.m4a")];
}

describe("a folder dragged onto the window", { timeout: 300_000 }, () => {
  let session;
  let close;
  let media;
  let drag;

  before(async () => {
    media = makeFolder();
    const appDir = path.join(home, "data/app.pelmarotix");
    mkdirSync(appDir, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), path.join(appDir, "models"), { recursive: true });
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, "data"),
        PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await session.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"import-area\"]')"), {
      timeout: 90_000,
      what: "the import page with its drop zone",
    });
    // The shell's drop events, the submitted tasks and whether the overlay
    // was ever drawn, kept in the page.
    await session.executeScript(`
      const seen = (window.__pmxDrop = { drops: [], submitted: [], overlay: false });
      window.__PMX_BRIDGE__.listen("pelmarotix://drag-drop", (r) => seen.drops.push(r.payload));
      window.__PMX_BRIDGE__.listen("transcription://task-event", (r) => { if (r.payload.type === "submitted") seen.submitted.push(r.payload.task.file_path); });
      new MutationObserver(() => { if (document.querySelector('[data-testid="drop-overlay"]')) seen.overlay = true; })
        .observe(document.body, { subtree: true, childList: true });`);
  });
  after(async () => {
    drag?.kill();
    await close?.();
    rmSync(home, { recursive: true, force: true });
  });

  const seen = () => session.executeScript("return window.__pmxDrop;");

  it("shows the overlay while hovering, imports nothing until the drop, then queues only the media inside", async () => {
    drag = dragPaths([folder], { hold: true });
    await drag.over();
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"drop-overlay\"]');"), {
      timeout: 30_000,
      what: "the drop overlay while the folder hovers",
    });
    const overlayText = await session.executeScript("return document.querySelector('[data-testid=\"drop-overlay\"]').textContent;");
    assert.equal(overlayText, "Drop to transcribe");
    // Crossing the window with the folder handed nothing over.
    assert.deepEqual(await seen().then((s) => [s.drops, s.submitted]), [[], []]);

    drag.release();
    assert.equal(await drag.ended(), "ended");
    const drop = await waitFor(async () => (await seen()).drops[0], { timeout: 30_000, what: "the shell's drop event" });
    assert.deepEqual(drop, { paths: [folder] });
    await waitFor(() => session.executeScript("return !!document.querySelector('[data-testid=\"tasks-page\"]');"), {
      timeout: 30_000,
      what: "the task page",
    });
    const submitted = await waitFor(async () => {
      const list = (await seen()).submitted;
      return list.length >= media.length && list;
    }, { timeout: 30_000, what: "the submitted tasks" });
    assert.deepEqual([...submitted].sort(), [...media].sort());
    assert.equal(await session.executeScript("return !!document.querySelector('[data-testid=\"drop-overlay\"]');"), false);
  });
});
