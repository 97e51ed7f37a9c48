// The transcript journey in the real program window against the real back
// end: espeak-ng speech is imported and recognised with the synthetic test
// models and opens from History; a stored transcript of known text is opened,
// played over the loopback playback server, edited, searched, copied, its
// speaker renamed, and exported as SRT, TXT and Word through scripted save
// dialogs; the files are read back by ffprobe and python3-docx. Then the
// source disappears, and a batch export writes numbered names beside an
// existing file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { cpSync } from "node:fs";
import { buildDir, inPage, openSession, root, waitFor } from "./driver.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By, Key } = require("selenium-webdriver");

const testData = path.join(buildDir, "test-data");
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-e2e-transcript-"));
const home = path.join(dataHome, "home");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const wav = path.join(dataHome, "speech.wav");
const out = path.join(dataHome, "out");
const batch = path.join(dataHome, "batch");
const saved = { srt: path.join(out, "meeting.srt"), txt: path.join(out, "meeting.txt"), docx: path.join(out, "meeting.docx") };

// Twelve seconds: two sentences of speech, padded with silence and cut.
function makeSpeech() {
  const raw = path.join(dataHome, "raw.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats."]);
  execFileSync("sox", [raw, "-r", "16000", "-c", "1", wav, "pad", "0", "12", "trim", "0", "12"]);
}

// Stores transcripts as finished tasks would.
function seed(records) {
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
for r in json.loads(sys.argv[2]):
    db.execute("INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', NULL, ?, ?, ?)",
               (r["id"], r["path"], r["name"], r["at"], r["at"], r["at"]))
    for i, s in enumerate(r["segments"]):
        db.execute("INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, text) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   (r["id"] + "-s" + str(i), r["id"], i, s[0], s[1], s[2], s[3]))
db.commit()
`;
  execFileSync("/usr/bin/python3", ["-c", script, database, JSON.stringify(records)]);
}

const MEETING = {
  id: "meeting",
  path: wav,
  name: "meeting.wav",
  at: 5000,
  segments: [
    [0, 1800, 1, "The budget meeting"],
    [1900, 3000, 1, "starts now."],
    [6500, 9000, 2, "Please take your seats."],
    [9500, 11_000, 1, "Line one\nline two"],
  ],
};

const bridgeCall = (session, cmd, args = {}) =>
  inPage(session, `try { return { ok: true, value: await window.__PMX_BRIDGE__.invoke(args[0], args[1]) }; } catch (error) { return { ok: false, error }; }`, cmd, args);
const segmentTexts = async (session) => (await bridgeCall(session, "get_transcription_result", { taskId: "meeting" })).value.segments.map((s) => s.text);

describe("transcript pages in the real window", { timeout: 420_000 }, () => {
  let session;
  let close;
  let importedId;
  const js = (code, ...args) => session.executeScript(code, ...args);
  // The sidebar folds and unfolds with an animation when a record opens or
  // closes: click only once the element has stopped moving.
  const click = async (css) => {
    let last = "";
    await waitFor(
      async () => {
        const rect = await js("const el = document.querySelector(arguments[0]); return el ? JSON.stringify(el.getBoundingClientRect()) : null;", css);
        const still = rect !== null && rect === last;
        last = rect;
        return still;
      },
      { interval: 150, what: `${css} at rest` },
    );
    await (await session.findElement(By.css(css))).click();
  };
  const navigate = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);
  const text = (css) => js("const el = document.querySelector(arguments[0]); return el ? el.textContent : null;", css);
  const toast = (wanted) =>
    waitFor(() => js("const t = [...document.querySelectorAll('[role=status],[role=alert]')].find((e) => e.textContent.includes(arguments[0])); return t ? t.textContent : null;", wanted), {
      timeout: 30_000,
      what: `toast "${wanted}"`,
    });

  before(async () => {
    makeSpeech();
    mkdirSync(home, { recursive: true });
    mkdirSync(out, { recursive: true });
    mkdirSync(batch, { recursive: true });
    writeFileSync(path.join(batch, "a.txt"), "already here");
    // No sound card here: GStreamer plays into ALSA's null device.
    writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    // The synthetic test models under the default model root, found through the test catalogue.
    cpSync(path.join(testData, "model-catalog-files"), path.join(dataHome, "app.pelmarotix", "models"), { recursive: true });
    const dialogs = { save: [saved.srt, saved.txt, saved.docx], open: [[batch]] };
    ({ session, close } = await openSession({
      env: {
        XDG_DATA_HOME: dataHome,
        HOME: home,
        PELMAROTIX_TEST_DIALOGS: JSON.stringify(dialogs),
        PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
        // Mesa's software GL under Xvfb has crashed the web process's GPU
        // raster thread here; the page paints on the CPU instead.
        WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
      },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
    seed([
      MEETING,
      { id: "a1", path: "/nowhere/a.mp3", name: "a.mp3", at: 4000, segments: [[0, 1000, null, "first a"]] },
      { id: "a2", path: "/nowhere/a.wav", name: "a.wav", at: 3000, segments: [[0, 1000, null, "second a"]] },
      { id: "a3", path: "/nowhere/a", name: "a", at: 2000, segments: [[0, 1000, null, "third a"]] },
    ]);
    // A finished import makes the page read the history again, seeded records included.
    const imported = await bridgeCall(session, "import_media", { paths: [wav] });
    assert.equal(imported.ok, true, JSON.stringify(imported));
    [importedId] = imported.value.task_ids;
  });
  after(async () => {
    await close?.();
    rmSync(dataHome, { recursive: true, force: true });
  });

  it("shows an imported file in History once recognised and opens its paragraphs", async () => {
    await navigate("/history");
    await waitFor(() => js("return document.querySelectorAll('tbody tr[data-task-id]').length === 5"), { timeout: 240_000, interval: 500, what: "five rows" });
    assert.equal(await js("return document.querySelector('tbody tr[data-task-id]').dataset.taskId"), importedId);
    await click(`tr[data-task-id="${importedId}"] [data-testid="history-open"]`);
    await waitFor(() => js("return document.querySelectorAll('[data-group-index]').length > 0"), { timeout: 30_000, what: "recognised paragraphs" });
    // Every recognised segment that holds text is on the page, in order.
    const stored = (await bridgeCall(session, "get_transcription_result", { taskId: importedId })).value.segments;
    const shown = await js("return [...document.querySelectorAll('[data-group-index]')].map((p) => p.textContent).join(' ')");
    let at = 0;
    for (const { text } of stored.filter((seg) => seg.text.trim() !== "")) {
      const found = shown.indexOf(text.trim(), at);
      assert.ok(found >= 0, `segment ${JSON.stringify(text)} in ${JSON.stringify(shown)}`);
      at = found + text.trim().length;
    }
    await waitFor(() => js("const b = document.querySelector('button[aria-label=\"Play\"]'); return b && !b.disabled;"), { timeout: 60_000, what: "the player" });
  });

  it("opens the record from History and plays it with the highlight following", async () => {
    await navigate("/history");
    await waitFor(() => js("return document.querySelectorAll('tbody tr[data-task-id]').length === 5"), { timeout: 30_000, what: "five rows" });
    await click('tr[data-task-id="meeting"] [data-testid="history-open"]');
    await waitFor(() => text('[data-group-index="0"]'), { timeout: 30_000, what: "the first paragraph" });
    assert.equal(await text('[data-group-index="0"]'), "The budget meeting starts now.");
    const play = 'button[aria-label="Play"]';
    await waitFor(() => js("const b = document.querySelector(arguments[0]); return b && !b.disabled;", play), { timeout: 60_000, what: "the player" });
    await waitFor(() => js("return /\\/ 00:12$/.test(document.querySelector('[data-testid=player-time]').textContent)"), { timeout: 60_000, what: "the duration" });
    await js("document.querySelector('audio').muted = true;");
    await click(play);
    await waitFor(() => js("return document.querySelector('[data-active]')?.dataset.paragraph === '0'"), { timeout: 60_000, what: "first paragraph active" });
    // A time button plays from its paragraph: the highlight moves there.
    await click('[data-paragraph="1"] button[title="Play from here"]');
    await waitFor(() => js("return document.querySelector('[data-active]')?.dataset.paragraph === '1'"), { timeout: 60_000, what: "second paragraph active" });
    assert.ok(await js("return document.querySelector('audio').currentTime >= 6.5"));
    await click('[data-testid=source-player] button[aria-label="Pause"]');
    await waitFor(() => js("return document.querySelector('audio').paused"), { what: "playback paused" });
  });

  it("stores a typed paragraph edit and finds and replaces in one request", async () => {
    const first = await session.findElement(By.css('[data-group-index="0"]'));
    await first.click();
    await session.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(" Go.").perform();
    await session.actions().sendKeys(Key.ENTER).perform();
    await waitFor(async () => (await segmentTexts(session))[1] === "starts now. Go.", { timeout: 30_000, what: "the edit stored" });

    await session.actions().keyDown(Key.CONTROL).sendKeys("f").keyUp(Key.CONTROL).perform();
    await waitFor(() => js("return document.activeElement?.getAttribute('aria-label') === 'Find'"), { what: "the find field" });
    await session.actions().sendKeys("budget").perform();
    await waitFor(() => js("return document.querySelector('[data-testid=find-counter]')?.textContent === '1/1'"), { what: "one match" });
    await click('button[aria-label="Replace"]');
    const replacement = await session.findElement(By.css('input[aria-label="Replace with"]'));
    await replacement.sendKeys("plan");
    await session.findElement(By.xpath('//button[.="Replace all"]')).click();
    await waitFor(async () => (await segmentTexts(session))[0] === "The plan meeting", { timeout: 30_000, what: "the replacement stored" });
    // Back into the find field with the pointer, where Escape closes the bar.
    await click('input[aria-label="Find"]');
    await session.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(() => js("return !document.querySelector('[data-testid=find-bar]')"), { what: "the find bar closed" });
  });

  it("copies times and speakers to the clipboard", async () => {
    await click('button[aria-label="Copy text"]');
    await toast("Transcript copied");
    const copied = execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8" });
    assert.equal(copied, "[00:00] Speaker 1\nThe plan meeting starts now. Go.\n\n[00:06] Speaker 2\nPlease take your seats.\n\n[00:09] Speaker 1\nLine one\nline two");
  });

  it("renames a speaker everywhere and keeps the name after reopening", async () => {
    await click('button[aria-label="Rename speaker: Speaker 1"]');
    // The field opens focused with the label selected: typing replaces it.
    await waitFor(() => js("return document.activeElement?.matches('[data-testid=speaker-rename] input:not([type])')"), { what: "the name field" });
    await session.actions().sendKeys("Chair", Key.ENTER).perform();
    await waitFor(() => js("return document.querySelectorAll('button[aria-label=\"Rename speaker: Chair\"]').length === 2"), { what: "both labels renamed" });
    await navigate("/history");
    await waitFor(() => js("return !!document.querySelector('tr[data-task-id=\"meeting\"]')"), { what: "the list" });
    await click('tr[data-task-id="meeting"] [data-testid="history-open"]');
    await waitFor(() => js("return document.querySelectorAll('button[aria-label=\"Rename speaker: Chair\"]').length === 2"), { timeout: 30_000, what: "names after reopening" });
  });

  it("exports SRT, TXT and Word that real readers open", async () => {
    for (const [format, label] of [["srt", "SRT subtitles"], ["txt", "TXT text"], ["docx", "Word document"]]) {
      // A toast over the toolbar would take the click.
      await waitFor(() => js("return !document.querySelector('[data-toast-kind]')"), { timeout: 15_000, what: "no toast" });
      await click('section button[aria-label="Export"]');
      await waitFor(() => js("return !!document.querySelector('[role=menu]')"), { what: "the export menu" });
      await session.findElement(By.xpath(`//button[@role="menuitem"][.="${label}"]`)).click();
      await waitFor(() => existsSync(saved[format]), { timeout: 30_000, what: `${format} written` });
      await toast("Exported");
    }
    const srt = readFileSync(saved.srt);
    assert.deepEqual([...srt.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const packets = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-show_packets", "-show_entries", "packet=pts_time,duration_time", "-of", "json", saved.srt], { encoding: "utf8" }),
    ).packets;
    assert.deepEqual(
      packets.map((p) => [Number(p.pts_time), Number(p.duration_time)]),
      [[0, 1.8], [1.9, 1.1], [6.5, 2.5], [9.5, 1.5]],
    );
    assert.equal(
      readFileSync(saved.txt, "utf8"),
      "\uFEFFThe plan meeting starts now. Go.\r\n\r\nPlease take your seats.\r\n\r\nLine one\r\nline two\r\n",
    );
    const reader = `
import docx, json, sys
d = docx.Document(sys.argv[1])
print(json.dumps([[r.text for r in p.runs] + [sum(len(r._r.findall(docx.oxml.ns.qn("w:br"))) for r in p.runs)] for p in d.paragraphs]))
`;
    const paragraphs = JSON.parse(execFileSync("/usr/bin/python3", ["-c", reader, saved.docx], { encoding: "utf8" }));
    assert.deepEqual(paragraphs, [
      ["The plan meeting starts now. Go.", 0],
      ["Please take your seats.", 0],
      // the reader gives a run's leading break as a line feed
      ["Line one", "\nline two", 1],
    ]);
  });

  it("without the source file the player says so and the transcript still works", async () => {
    renameSync(wav, `${wav}.gone`);
    await navigate("/history");
    await waitFor(() => js("return !!document.querySelector('tr[data-task-id=\"meeting\"]')"), { what: "the list" });
    await click('tr[data-task-id="meeting"] [data-testid="history-open"]');
    await waitFor(() => js("return document.querySelector('[data-testid=player-time]')?.textContent === \"Original file not found\""), {
      timeout: 30_000,
      what: "the player error",
    });
    assert.equal(await js("return document.querySelector('button[aria-label=\"Play\"]').disabled"), true);
    assert.equal(await js("return document.querySelector('button[aria-label=\"Copy text\"]').disabled"), false);
    const second = await session.findElement(By.css('[data-group-index="1"]'));
    await second.click();
    await session.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL).sendKeys("Now ").sendKeys(Key.ENTER).perform();
    await waitFor(async () => (await segmentTexts(session))[2] === "Now Please take your seats.", { timeout: 30_000, what: "the edit stored" });
  });

  it("exports three records into a folder holding a.txt without replacing it", async () => {
    await navigate("/history");
    await waitFor(() => js("return !!document.querySelector('tr[data-task-id=\"a1\"]')"), { what: "the list" });
    await waitFor(() => js("return !document.querySelector('[data-toast-kind]')"), { timeout: 15_000, what: "no toast" });
    for (const name of ["a.mp3", "a.wav", "a"]) {
      await click(`input[aria-label="Select ${name}"]`);
      await waitFor(() => js("return document.querySelector(arguments[0]).checked", `input[aria-label="Select ${name}"]`), { what: `${name} selected` });
    }
    await waitFor(async () => (await text('[data-testid="selected-count"]')) === "3 selected", { what: "three selected" });
    await click('button[aria-label="Export selected"]');
    await session.findElement(By.xpath('//button[@role="menuitem"][.="TXT text"]')).click();
    await toast("Exported 3 files");
    assert.deepEqual(readdirSync(batch).sort(), ["a (2).txt", "a (3).txt", "a (4).txt", "a.txt"]);
    assert.equal(readFileSync(path.join(batch, "a.txt"), "utf8"), "already here");
    assert.equal(readFileSync(path.join(batch, "a (3).txt"), "utf8"), "\uFEFFsecond a\r\n");
  });

  it("keeps the focus in the list after deletes by keyboard: on the row that took the deleted ones' place", async () => {
    await navigate("/history");
    const rows = () => js("return Array.from(document.querySelectorAll('tbody tr[data-task-id]')).map((r) => r.dataset.taskId);");
    await waitFor(async () => (await rows()).includes("a3"), { what: "the list" });
    const focusedRow = () => js("const el = document.activeElement; return el && el !== document.body ? (el.closest('tr[data-task-id]')?.dataset.taskId ?? el.tagName) : null;");
    const press = (key) => session.actions().sendKeys(key).perform();
    // Deleted, done, and the delete button no longer busy.
    const deleted = (ids) =>
      waitFor(
        () => js("return arguments[0].every((id) => !document.querySelector(`tr[data-task-id=\"${id}\"]`)) && !document.querySelector('[aria-label=\"Deleting...\"]');", ids),
        { timeout: 30_000, what: `${ids.join(", ")} deleted` },
      );

    for (const name of ["a.mp3", "a.wav"]) {
      await click(`input[aria-label="Select ${name}"]`);
      await waitFor(() => js("return document.querySelector(arguments[0]).checked", `input[aria-label="Select ${name}"]`), { what: `${name} selected` });
    }
    await waitFor(async () => (await text('[data-testid="selected-count"]')) === "2 selected", { what: "two selected" });
    // From the last box ticked back to the toolbar's delete button by Shift+Tab, as a keyboard user goes.
    const onDeleteSelected = () => js("return document.activeElement?.getAttribute('aria-label') === 'Delete selected';");
    for (let i = 0; i < 40 && !(await onDeleteSelected()); i++) await session.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    assert.equal(await onDeleteSelected(), true, "Delete selected reached by Shift+Tab");
    await press(Key.ENTER);
    await deleted(["a1", "a2"]);
    assert.equal(await focusedRow(), "a3");
    // The next Tabs go on along that row, to its own delete button; the last
    // row deleted, its neighbour above has the focus.
    const above = (await rows()).at(-2);
    await press(Key.TAB);
    assert.equal(await focusedRow(), "a3");
    await press(Key.TAB);
    assert.equal(await js("return document.activeElement.getAttribute('aria-label');"), "Delete transcription");
    await press(Key.ENTER);
    await deleted(["a3"]);
    assert.equal(await focusedRow(), above);
  });
});
