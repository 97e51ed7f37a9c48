// What a screen reader hears of file tasks in the real window, read from the
// accessibility tree's events as they come: media picked on the import page
// run to their ends, and the window's polite log region tells now and then
// how far the long one has come (a quarter at a time, not each percent) and
// tells each end with the file's name, a finished file and a failed one, in
// the interface's language.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { enableAccessibility, nodes, startTreeReader, tellings } from "./a11y.mjs";
import { buildDir, inPage, openSession, pointerClickOn, scratchDir, waitFor } from "./driver.mjs";

const testData = path.join(buildDir, "test-data");
const scratch = scratchDir("pmx-e2e-announcements-");
const media = path.join(scratch, "media");
const LONG_SECONDS = 600;

function ff(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
}

// Speech that keeps the worker busy for a while, and bytes no decoder opens.
function makeMedia() {
  mkdirSync(media, { recursive: true });
  const raw = path.join(media, "raw.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats. We will review the plan for the next quarter."]);
  const files = { long: path.join(media, "long meeting.wav"), broken: path.join(media, "broken.wav") };
  ff("-stream_loop", "-1", "-i", raw, "-af", "apad", "-t", String(LONG_SECONDS), "-ar", "16000", "-ac", "1", files.long);
  cpSync(path.join(testData, "media", "random.wav"), files.broken);
  return files;
}

// The desktop's language, and how the lines read in it.
const LANGUAGES = [
  {
    lang: "en_US.UTF-8",
    finished: 'Finished transcribing "long meeting.wav"',
    failed: 'Couldn\'t transcribe "broken.wav": ',
    progress: /^long meeting\.wav: (.+) \((\d+)%\)$/,
  },
  {
    lang: "zh_CN.UTF-8",
    finished: "「long meeting.wav」已转录完成",
    failed: "「broken.wav」转录失败：",
    progress: /^long meeting\.wav：(.+) \((\d+)%\)$/,
  },
];

describe("file tasks heard through the accessibility tree", { timeout: 900_000 }, () => {
  let files;
  let restoreAccessibility;

  before(() => {
    files = makeMedia();
    restoreAccessibility = enableAccessibility();
  });
  after(() => restoreAccessibility?.());

  for (const [n, language] of LANGUAGES.entries()) {
    it(`tells a long file's progress a quarter at a time and each file's end with its name, politely, in ${language.lang}`, async () => {
      const home = path.join(scratch, `home-${n}`);
      const dataHome = path.join(scratch, `data-${n}`);
      mkdirSync(home, { recursive: true });
      cpSync(path.join(testData, "model-catalog-files"), path.join(dataHome, "app.pelmarotix/models"), { recursive: true });
      writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
      const { session, close } = await openSession({
        env: {
          HOME: home,
          XDG_DATA_HOME: dataHome,
          PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
          PELMAROTIX_TEST_DIALOGS: JSON.stringify({ open: [[files.long, files.broken]] }),
          LANG: language.lang,
          LANGUAGE: "",
          LC_ALL: "",
          LC_MESSAGES: "",
        },
      });
      let reader;
      try {
        reader = await startTreeReader("pelmarotix");
        await hear(session, reader, language);
      } finally {
        reader?.close();
        await close();
      }
    });
  }

  async function hear(session, reader, { finished, failed, progress: progressLine }) {
    const js = (code, ...args) => session.executeScript(code, ...args);
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return !!document.querySelector('[data-testid=\"import-area\"]:not([aria-disabled=\"true\"])')").catch(() => false), {
      timeout: 120_000,
      what: "the import area",
    });
    // The task events as the page gets them, to weigh what was told against.
    const listening = await inPage(
      session,
      `window.__pmxEvents = [];
      await window.__PMX_BRIDGE__.listen("transcription://task-event", (r) => window.__pmxEvents.push(r.payload));
      return true;`,
    );
    assert.equal(listening, true, JSON.stringify(listening));
    // The region is in the tree, empty and polite, before it has anything to
    // tell: a region that comes with its text may go unsaid.
    const emptyRegion = await waitFor(async () => nodes(await reader.tree().catch(() => null)).find((n) => n.role === "log" && !n.text), {
      timeout: 30_000,
      interval: 500,
      what: "an empty log region before the import",
    });
    assert.equal(emptyRegion.live, "polite");
    await reader.events();
    await pointerClickOn(session, `document.querySelector('[data-testid="import-area"]')`, { what: "the import area" });

    const told = [];
    const ended = (events) => ["completed", "failed"].every((type) => events.some((e) => e.type === type));
    await waitFor(
      async () => {
        told.push(...tellings(await reader.events(), "log"));
        return ended(await js("return window.__pmxEvents"));
      },
      { timeout: 420_000, interval: 500, what: "both tasks ended" },
    );
    // The tree follows the page a little later.
    await waitFor(
      async () => {
        told.push(...tellings(await reader.events(), "log"));
        return told.some((t) => t.line === finished) && told.some((t) => t.line.startsWith(failed));
      },
      { timeout: 60_000, interval: 500, what: "the ends told" },
    ).catch(() => undefined);

    // Every line once, whichever kind of event tells it: a line told twice
    // is heard twice.
    for (const kind of new Set(told.map((t) => t.kind))) {
      const seen = told.filter((t) => t.kind === kind).map((t) => t.line);
      assert.deepEqual(seen, [...new Set(seen)], `lines told twice by ${kind} events: ${JSON.stringify(seen)}`);
    }
    const lines = [...new Set(told.map((t) => t.line))];
    const events = await js("return window.__pmxEvents");
    const longId = events.find((e) => e.type === "submitted" && e.task.file_name === "long meeting.wav").task.id;
    const progressEvents = events.filter((e) => e.type === "progress" && e.task.id === longId);
    console.log(`told ${JSON.stringify(lines)} of ${progressEvents.length} progress events`);

    assert.ok(lines.includes(finished), `told ${JSON.stringify(lines)}`);
    const failure = lines.find((l) => l.startsWith(failed));
    assert.ok(failure && failure.length > failed.length, `a failure with its reason among ${JSON.stringify(lines)}`);

    const progress = lines.filter((l) => l.startsWith("long meeting.wav")).map((l) => {
      const m = progressLine.exec(l);
      assert.ok(m, l);
      return Number(m[2]);
    });
    assert.ok(progress.length >= 1, `some progress told of ${progressEvents.length} progress events; told ${JSON.stringify(lines)}`);
    // One line per quarter at most, each in a quarter of its own, in order.
    const quarters = progress.map((p) => Math.floor(p / 25));
    assert.ok(quarters.every((q, i) => q >= 1 && (i === 0 || q > quarters[i - 1])), JSON.stringify(progress));
    assert.ok(progressEvents.length > progress.length, `${progressEvents.length} progress events, ${progress.length} told`);
  }
});
