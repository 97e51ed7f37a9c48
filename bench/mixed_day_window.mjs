// A working day in the real window: actions of every kind a person takes,
// one after the other in a shuffled order, for a set time: imports, playback
// with seeks, edits, exports, history searches, live recordings, AI runs
// against a loopback chat-completions server that sometimes stalls, language
// changes, and the agent server switched on, called by an agent and switched
// off. Pages are reached through the sidebar and records are opened from the
// history list, in whatever state they are: an AI result present is
// regenerated, absent is made. The history starts with 25 records and grows
// with every import and recording, past the list's first page in a long day.
//
// Every minute, without forcing any collection (a forced one leaves its own
// heap behind and changes the growth it would measure), the web process's
// resident, proportional (PSS) and anonymous memory from its smaps_rollup,
// with its threads and descriptors and the program's own figures. Reported:
// growth per hour after the warm-up, from a least-squares line through the
// samples, in per cent of the line's value at the warm-up's end (target: PSS
// at most 10 % an hour). PSS shares the libraries' pages among the processes
// that map them, so it rises as other web engine processes on the machine
// end: on a shared machine the process's own anonymous memory is the figure.
// What each kind of action leaves: PMX_BENCH_PHASE_ACTIONS (and/or
// PMX_BENCH_PHASE_MINUTES) runs each kind alone in turn for that many
// actions (or minutes), after PMX_BENCH_PHASE_WARMUP actions of it (50 with
// a count, else 2), and reports, for the web process and the program, the
// slope of memory against actions taken with its standard error (target:
// at most 0.02 MiB of the web process's anonymous memory an action), and
// growth per hour (a fit on a mixed day cannot part kinds that rise
// together; what each kind leaves in the engine's heap by class:
// bench/heap_window.mjs). Browsing (a record opened, a search, the next
// page) and a tour of the sidebar's pages are kinds of their own.
// What a kind leaves beyond the page switches it takes: "retype" edits and
// "rerun" runs AI on the record already open, "capture" records through the
// back end's commands while another page shows (what the recording page
// itself leaves is what "record" leaves beyond it); "hold" is one long
// recording on its page, PMX_BENCH_HOLD_SECONDS (300) untouched between its
// start and its stop, as a meeting is recorded.
// PMX_BENCH_SAMPLE_SECONDS samples more often than each minute (short phases),
// PMX_BENCH_PAUSE_MS fixes the pause between actions; PMX_BENCH_TOUR_PAGES and
// PMX_BENCH_EXPORT_FORMATS narrow a tour or the exports to part a kind's causes;
// PMX_BENCH_DROP_ADDED=1 deletes the record an import or a recording adds once
// it is shown, so what stays is the action's and not the record kept.
// PMX_BENCH_SMOKE: every kind a few times, a short run that shows the bench works.
// Each phase also reports what stays once the window is left alone: before
// and after its actions it idles PMX_BENCH_SETTLE_SECONDS (70, two of the
// window's memory polls; 0 for none) and takes the lowest reading of each
// process then (the samples swing by tens of MiB with the garbage of the
// moment, which a slope over a few minutes cannot part from what stays).
// PMX_BENCH_SETTLE_EVERY idles so every that many actions too, and reports
// the slope through those lowest readings: whether what stays levels off.
// Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/mixed_day_window.mjs
// PMX_BENCH_MINUTES sets the length (75 by default), PMX_BENCH_WARMUP_MINUTES
// the warm-up (15, at most half the length); PMX_BENCH_KINDS (a comma list of
// the kinds below) keeps to some kinds; PMX_BENCH_SEED picks another order;
// PMX_BENCH_RECORDS the records the history starts with (25);
// PMX_BENCH_REPORT names a file that gets the report too.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { buildDir, call, openSession, root, scratchDir, waitFor, withTimeout } from "../tests/e2e/driver.mjs";
import { programPid, webProcessOf } from "../tests/e2e/desktop.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";
import { seedTranscript } from "../tests/e2e/transcripts.mjs";
import { descriptorKinds, slope } from "./collections.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By, Key } = require("selenium-webdriver");
const { Client } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/index.js")));
const { StreamableHTTPClientTransport } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js")));

// What a person does, the mixed day's mixture; the splits only when named.
const DAY_KINDS = ["import", "play", "edit", "export", "search", "browse", "tour", "record", "ai", "language", "agent"];
const ALL_KINDS = [...DAY_KINDS, "retype", "rerun", "capture", "hold"];
// A smoke run: every kind a few times, to show the bench still runs.
const smoke = !!process.env.PMX_BENCH_SMOKE;
const minutes = Number(process.env.PMX_BENCH_MINUTES ?? 75);
const seededRecords = Number(process.env.PMX_BENCH_RECORDS ?? 25);
const phaseMinutes = process.env.PMX_BENCH_PHASE_MINUTES ? Number(process.env.PMX_BENCH_PHASE_MINUTES) : null;
const phaseActions = smoke ? 3 : process.env.PMX_BENCH_PHASE_ACTIONS ? Number(process.env.PMX_BENCH_PHASE_ACTIONS) : null;
const phased = phaseMinutes !== null || phaseActions !== null;
// Actions of a kind taken before its phase is measured: what a kind loads
// once (code, a language's texts, the engine's caches filling) stays out.
const phaseWarmUp = smoke ? 1 : Number(process.env.PMX_BENCH_PHASE_WARMUP ?? (phaseActions !== null ? 50 : 2));
const sampleSeconds = Number(process.env.PMX_BENCH_SAMPLE_SECONDS ?? (smoke ? 5 : 60));
const settleSeconds = smoke ? 0 : Number(process.env.PMX_BENCH_SETTLE_SECONDS ?? 70);
const settleEvery = Number(process.env.PMX_BENCH_SETTLE_EVERY ?? 0);
const pauseMs = process.env.PMX_BENCH_PAUSE_MS !== undefined ? Number(process.env.PMX_BENCH_PAUSE_MS) : smoke ? 200 : null;
const kinds = (process.env.PMX_BENCH_KINDS ?? (smoke ? ALL_KINDS : DAY_KINDS).join(",")).split(",").map((k) => k.trim()).filter(Boolean);
for (const kind of kinds) if (!ALL_KINDS.includes(kind)) throw new Error(`unknown kind ${kind} (${ALL_KINDS.join(", ")})`);
let seed = Number(process.env.PMX_BENCH_SEED ?? 71);
const random = () => {
  // A small fixed generator, so that two runs take the same actions.
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const pick = (list) => list[Math.floor(random() * list.length)];

const testData = path.join(buildDir, "test-data");
const pacedPlugin = path.join(buildDir, "tests/support/alsa/libpmx_test_paced_pcm.so");
const dataHome = scratchDir("pmx-bench-day-");
const home = path.join(dataHome, "home");
const appData = path.join(dataHome, "app.pelmarotix");
const database = path.join(appData, "pelmarotix.db");
const models = path.join(dataHome, "models");
const out = path.join(dataHome, "out");
const apiKey = "sk-bench-0123456789";

// Descriptors, threads and memory (KiB: resident, proportional, anonymous)
// of one process, read as the kernel accounts them, nothing forced first.
function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)[1]);
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: field(status, "Threads"),
    rssKiB: field(rollup, "Rss"),
    pssKiB: field(rollup, "Pss"),
    // PSS divides shared pages among the processes mapping them, so it moves
    // as other programs on the machine start and end; its anonymous part and
    // the private pages are the process's own.
    pssAnonKiB: field(rollup, "Pss_Anon"),
    privateKiB: field(rollup, "Private_Clean") + field(rollup, "Private_Dirty"),
    anonKiB: field(rollup, "Anonymous"),
  };
}

function speech(file, text, seconds) {
  const raw = path.join(dataHome, "raw.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, text]);
  execFileSync("sox", [raw, "-r", "16000", "-c", "1", "-b", "16", file, "pad", "0", String(seconds), "trim", "0", String(seconds)]);
}

// The chat-completions server: a short streamed answer; one run in four
// stalls a few seconds in the middle of its stream, as a busy server does.
function startProvider() {
  let runs = 0;
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", () => {
      if (req.headers.authorization !== `Bearer ${apiKey}`) return res.writeHead(401).end();
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify({ object: "list", data: [{ id: "fake-chat" }] }));
      }
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") return res.writeHead(404).end();
      const messages = JSON.parse(body).messages;
      const prompt = messages[messages.length - 1].content;
      const answer = prompt.startsWith("以下是新任务：判断")
        ? ['{"reason":"a meeting","scene":"other"}']
        : ["# Notes\n\n", "**Chair**: the plan starts now.\n\n", `- point ${runs}\n- another point\n`];
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { "content-type": "text/event-stream" });
      const stall = ++runs % 4 === 0;
      (async () => {
        for (const [i, piece] of answer.entries()) {
          if (res.destroyed) return;
          res.write(chunk({ content: piece }));
          await new Promise((r) => setTimeout(r, stall && i === 0 ? 4000 : 50));
        }
        res.end(chunk({}, "stop") + "data: [DONE]\n\n");
      })();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

mkdirSync(home, { recursive: true });
mkdirSync(out, { recursive: true });
mkdirSync(appData, { recursive: true });
cpSync(path.join(testData, "model-catalog-files"), models, { recursive: true });
// The microphone speaks at real-time pace; playback goes nowhere.
const micRaw = path.join(dataHome, "mic.raw");
const micWav = path.join(dataHome, "mic.wav");
speech(micWav, "The budget meeting starts now. Please take your seats. Thank you all for coming.", 12);
execFileSync("sox", [micWav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", "16000", "-c", "1", micRaw]);
const holdSeconds = smoke ? 5 : Number(process.env.PMX_BENCH_HOLD_SECONDS ?? 300);
// A held recording hears speech to its end (the microphone is silent after its file).
if (kinds.includes("hold")) {
  const spokenOnce = readFileSync(micRaw);
  writeFileSync(micRaw, Buffer.concat(Array(Math.ceil(holdSeconds / 12) + 2).fill(spokenOnce)));
}
writeFileSync(
  path.join(home, ".asoundrc"),
  `pcm_type.paced { lib "${pacedPlugin}" }
pcm.mic { type paced file "${micRaw}" format "S16_LE" rate 16000 channels 1
          hint { show on description "Paced test microphone" } }
pcm.!default { type asym playback.pcm "null" capture.pcm "mic" }
ctl.!default { type hw card 0 }
`,
);
writeFileSync(
  path.join(appData, "settings.json"),
  JSON.stringify({
    schema_version: 6,
    general: { auto_start_enabled: false },
    model: { model_root: models, default_asr_model_id: "paraformer-large-en" },
    mcp: { enabled: false },
  }),
);
const spoken = path.join(dataHome, "spoken.wav");
speech(spoken, "The budget meeting starts now. Please take your seats.", 9);
// Records of their own files, a few seconds each, as imported recordings are.
const tones = Array.from({ length: 4 }, (_, i) => {
  const file = path.join(dataHome, `tone-${i}.wav`);
  execFileSync("sox", ["-n", "-r", "16000", "-c", "1", file, "synth", String(8 + i), "sine", String(300 + 100 * i), "vol", "0.1"]);
  return file;
});
// Save dialogs answer in order: room for far more exports than a day makes.
const saves = Array.from({ length: 1200 }, (_, i) => path.join(out, `e${i}.${["srt", "txt", "docx"][i % 3]}`));
let saved = 0;
// PMX_BENCH_TOUR_PAGES (a comma list of sidebar addresses) keeps a tour to
// some pages; the last one is where every tour starts.
const tourPages = (process.env.PMX_BENCH_TOUR_PAGES ?? "/,/history,/recording,/mcp,/settings,/profile").split(",").map((p) => p.trim());
// PMX_BENCH_EXPORT_FORMATS (a comma list of srt, txt, docx) keeps the exports to some formats.
const EXPORT_LABELS = { srt: "SRT subtitles", txt: "TXT text", docx: "Word document" };
const exportLabels = (process.env.PMX_BENCH_EXPORT_FORMATS ?? "srt,txt,docx").split(",").map((f) => EXPORT_LABELS[f.trim()]);
if (exportLabels.some((l) => !l)) throw new Error("PMX_BENCH_EXPORT_FORMATS: srt, txt or docx");
// Open dialogs answer with a file of its own for each import, made as it is chosen.
const imports = Array.from({ length: 600 }, (_, i) => path.join(dataHome, `import-${i}.wav`));
let imported = 0;

// The AI service's key goes to the keyring.
const keyring = await startKeyring();
const provider = await startProvider();
const opened = await openSession({
  env: {
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    XDG_DATA_HOME: dataHome,
    HOME: home,
    PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: saves, open: imports.map((file) => [file]) }),
    PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
  },
});
const { session } = opened;
const js = (code, ...args) => session.executeScript(code, ...args);
const navigate = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);
// A pointer click at the middle of the element that `find` (an expression
// in the page, of `arguments[0]` = `arg`) names, once it is in view, enabled,
// standing still and not covered by anything else, as a person's. The
// script's text stays the same for every record: the engine keeps compiled
// code by its text, and the bench must not grow the process it measures.
const clickOn = async (find, what = find, arg = null) => {
  let last = "";
  const at = await waitFor(
    async () => {
      const rect = await js(
        `const el = ${find};
         if (!el || el.disabled || el.getAttribute("aria-disabled") === "true") return null;
         el.scrollIntoView({ block: "nearest" });
         const r = el.getBoundingClientRect();
         const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
         const top = document.elementFromPoint(x, y);
         if (!top || !(el === top || el.contains(top))) return null;
         return JSON.stringify({ x, y });`,
        arg,
      );
      const still = rect !== null && rect === last;
      last = rect;
      return still && JSON.parse(rect);
    },
    { timeout: 60_000, interval: 150, what: `${what} at rest` },
  );
  await session.actions().move({ x: at.x, y: at.y }).click().perform();
};
const click = (css) => clickOn(`document.querySelector(${JSON.stringify(css)})`, css);
const until = (code, what, timeout = 60_000) => waitFor(() => js(`return !!(${code})`), { timeout, interval: 150, what });
// The live regions stay in the page; a toast is the card inside one.
const noToast = () => until("!document.querySelector('[data-toast-kind]')", "no toast");

let history = [];
const dropAdded = process.env.PMX_BENCH_DROP_ADDED === "1";
async function keepOrDrop(id) {
  if (!dropAdded) return void history.push(id);
  await goTo("/");
  await call(session, "delete_history_record", { taskId: id });
}
const counts = Object.fromEntries(kinds.map((k) => [k, 0]));
const seconds = Object.fromEntries(kinds.map((k) => [k, 0]));
const failures = [];
let agentCalls = 0;

// A page through its sidebar entry.
async function goTo(to) {
  await clickOn(`[...document.querySelectorAll("nav[aria-label=Navigation] a")].find((a) => a.getAttribute("href") === ${JSON.stringify(to)})`, `the sidebar's ${to}`);
  await until(`document.querySelector("nav[aria-label=Navigation] a[aria-current=page]")?.getAttribute("href") === ${JSON.stringify(to)}`, `the page ${to}`);
}

// A record opened by its name in the history list, turning its pages until
// the record's row shows (a long day holds more records than one page).
async function openRecord(id) {
  await goTo("/history");
  const field = "[data-testid=history-page] input[type=search]";
  await js(`const f = document.querySelector('${field}');
    if (f && f.value) {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(f, "");
      f.dispatchEvent(new Event("input", { bubbles: true }));
    }`);
  const pager = (label) => `[data-testid=pager] button[aria-label="${label}"]`;
  for (let turn = 0; ; turn++) {
    const where = await js(
      `if (document.querySelector('tr[data-task-id="' + CSS.escape(arguments[0]) + '"]')) return "here";
       const next = document.querySelector(arguments[1]);
       return next && !next.disabled ? "next" : "first";`,
      id,
      pager("Next page"),
    );
    if (where === "here") break;
    if (turn > 20) throw new Error(`the record ${id} on no page of the history`);
    if (where === "next") await click(pager("Next page"));
    else while (await js("const p = document.querySelector(arguments[0]); return !!p && !p.disabled;", pager("Previous page"))) await click(pager("Previous page"));
    await new Promise((r) => setTimeout(r, 300));
  }
  await clickOn(`document.querySelector('tr[data-task-id="' + CSS.escape(arguments[0]) + '"] [data-testid=history-open]')`, `the record ${id}`, id);
  await until("document.querySelectorAll('[data-group-index]').length > 0", "the transcript");
}

// What the back end has stored, read from its database beside the program:
// a probe in the page (a command call, its answer parsed) would leave its
// own garbage in the heap the bench measures, several times a second while
// it waits. Rows as arrays.
const stored = (sql, ...params) =>
  JSON.parse(
    execFileSync("/usr/bin/python3", [
      "-c",
      `import json, sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=30)
print(json.dumps(db.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()))`,
      database,
      sql,
      JSON.stringify(params),
    ], { encoding: "utf8" }),
  );
const historyIds = () => new Set(stored("SELECT task_id FROM transcription_results").map(([id]) => id));
const organisedAt = (id) => stored("SELECT generated_at_ms FROM ai_results WHERE task_id = ?", id)[0]?.[0] ?? null;

// The record that "retype" and "rerun" keep open: opened once, then left shown.
async function keptOpen() {
  const id = "day-0";
  if ((await js("return location.pathname")) !== `/history/${id}`) await openRecord(id);
  return id;
}

// A word typed at the end of the open record's first paragraph, stored once the edit is left.
async function typeInto(id, word) {
  await (await session.findElement(By.css('[data-group-index="0"]'))).click();
  await session.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(` ${word}`).perform();
  await session.actions().sendKeys(Key.ENTER).perform();
  await waitFor(() => stored("SELECT text FROM transcription_segments WHERE task_id = ? AND segment_index = 0", id)[0]?.[0]?.endsWith(word), {
    timeout: 30_000,
    what: "the edit stored",
  });
  return word;
}

// The open record organised with AI, whatever it holds: a result present is
// regenerated, none is made.
async function organise(id) {
  await noToast();
  const before = organisedAt(id);
  const control = "[data-testid=ai-generate]";
  await until(`document.querySelector('${control}') && !document.querySelector('${control}').disabled`, "the AI control");
  const label = await js(`return document.querySelector('${control}').getAttribute('aria-label')`);
  const expected = before === null ? "Organize with AI" : "Regenerate";
  if (label !== expected) throw new Error(`the AI control reads "${label}", not "${expected}"`);
  await click(control);
  await waitFor(() => organisedAt(id) !== before, { timeout: 120_000, interval: 500, what: "the organised text stored" });
  await until(
    `/^Local fake · fake-chat · /.test(document.querySelector('[data-testid=ai-panel] [data-testid=ai-meta]')?.textContent ?? '') &&
     document.querySelector('${control}')?.getAttribute('aria-label') === 'Regenerate' && !document.querySelector('${control}').disabled`,
    "the organised text shown",
    60_000,
  );
}

const actions = {
  async import() {
    cpSync(spoken, imports[imported++]);
    const before = historyIds();
    await goTo("/");
    await click("[data-testid=import-area]");
    const id = await waitFor(
      () => [...historyIds()].find((h) => !before.has(h)),
      { timeout: 120_000, interval: 500, what: "the imported file's transcript" },
    );
    await openRecord(id);
    await keepOrDrop(id);
  },
  async play() {
    await openRecord(pick(history));
    const button = '[data-testid=source-player] button[aria-label="Play"]';
    await until(`document.querySelector('${button}') && document.querySelector("[data-testid=source-player] audio")?.readyState >= 1`, "the player");
    await js("document.querySelector('[data-testid=source-player] audio').muted = true;");
    await click(button);
    await until("document.querySelector('[data-testid=source-player] audio').currentTime > 0.2", "playing", 30_000);
    // A burst of seeks, as a person looking for a place does.
    for (let i = 0; i < 5; i++) await js("const a = document.querySelector('[data-testid=source-player] audio'); a.currentTime = Math.random() * (a.duration || 3);");
    await js("document.querySelector('[data-testid=source-player] audio').pause();");
  },
  async edit() {
    const id = pick(history.filter((h) => h.startsWith("day-"))) ?? pick(history);
    await openRecord(id);
    const word = await typeInto(id, `w${counts.edit}`);
    await session.actions().keyDown(Key.CONTROL).sendKeys("f").keyUp(Key.CONTROL).perform();
    await until("document.activeElement?.getAttribute('aria-label') === 'Find'", "the find field");
    await session.actions().sendKeys(word).perform();
    await until("/^1\\//.test(document.querySelector('[data-testid=find-counter]')?.textContent ?? '')", "a match");
    await js("document.querySelector('input[aria-label=\"Find\"]').focus();");
    await session.actions().sendKeys(Key.ESCAPE).perform();
  },
  async export() {
    await openRecord(pick(history));
    const label = exportLabels[saved % exportLabels.length];
    await noToast();
    // The transcript's own menu, not the AI panel's Markdown button beside it.
    await click('section[aria-label="Original transcript"] button[aria-label="Export"][aria-haspopup=menu]');
    await until("document.querySelector('[role=menu]')", "the export menu");
    await (await session.findElement(By.xpath(`//button[@role="menuitem"][.="${label}"]`))).click();
    const file = saves[saved++];
    await waitFor(() => existsSync(file) && statSync(file).size > 0, { timeout: 60_000, what: `${file} written` });
    rmSync(file, { force: true });
  },
  async search() {
    await goTo("/history");
    const field = '[data-testid=history-page] input[type=search]';
    await until(`document.querySelector('${field}') && !document.querySelector('${field}').disabled`, "the search field");
    await (await session.findElement(By.css(field))).click();
    await session.actions().sendKeys(pick(["record", "budget", "seats", "day 1", "w"])).perform();
    await until("document.querySelector('[data-testid=history-page]')", "the results");
    await new Promise((r) => setTimeout(r, 500));
    await js(`const f = document.querySelector('${field}');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(f, "");
      f.dispatchEvent(new Event("input", { bubbles: true }));`);
  },
  // Browsing: a record opened from the list, a search, the list's pages
  // turned, as a person looking for something does.
  async browse() {
    await openRecord(pick(history));
    await goTo("/history");
    const field = "[data-testid=history-page] input[type=search]";
    await until(`document.querySelector('${field}') && !document.querySelector('${field}').disabled`, "the search field");
    await (await session.findElement(By.css(field))).click();
    await session.actions().sendKeys(pick(["record", "budget", "day"])).perform();
    await until("document.querySelector('[data-testid=history-page]')", "the results");
    await js(`const f = document.querySelector('${field}');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(f, "");
      f.dispatchEvent(new Event("input", { bubbles: true }));`);
    const next = '[data-testid=pager] button[aria-label="Next page"]';
    if (await js("const p = document.querySelector(arguments[0]); return !!p && !p.disabled;", next)) await click(next);
  },
  // A tour of three to six sidebar pages, the account page among them.
  async tour() {
    const stops = 3 + Math.floor(random() * 4);
    for (let i = 0; i < stops; i++) {
      await goTo(i === 0 ? tourPages.at(-1) : pick(tourPages));
      // The sign-in dialog the account page opens by itself: closed as a person does.
      if (await js("return !!document.querySelector('[role=dialog]')")) {
        await session.actions().sendKeys(Key.ESCAPE).perform();
        await until("!document.querySelector('[role=dialog]')", "the dialog closed");
      }
    }
  },
  async record() {
    await goTo("/recording");
    await until("document.querySelector('[data-testid=recording-page]')", "the recording page");
    const primary = "[data-testid=recording-page] button[class*=bg-primary]";
    await click(primary);
    await until("document.querySelector('[data-testid=live-segment]')", "a live segment", 90_000);
    const before = historyIds();
    await click(primary);
    const added = await waitFor(
      () => [...historyIds()].find((id) => !before.has(id)),
      { timeout: 120_000, interval: 500, what: "the recording stored" },
    );
    await until("!document.querySelector('[data-testid=recording-status]')", "the recording ended", 60_000).catch(() => undefined);
    await keepOrDrop(added);
  },
  async ai() {
    const id = pick(history);
    await openRecord(id);
    await organise(id);
  },
  async retype() {
    await typeInto(await keptOpen(), `r${counts.retype}`);
  },
  async rerun() {
    await organise(await keptOpen());
  },
  async hold() {
    await goTo("/recording");
    await until("document.querySelector('[data-testid=recording-page]')", "the recording page");
    const primary = "[data-testid=recording-page] button[class*=bg-primary]";
    await click(primary);
    await new Promise((r) => setTimeout(r, holdSeconds * 1000));
    const before = historyIds();
    await click(primary);
    await keepOrDrop(await waitFor(() => [...historyIds()].find((id) => !before.has(id)), { timeout: 120_000, interval: 500, what: "the recording stored" }));
  },
  async capture() {
    if (!(await js("return location.pathname")).startsWith("/settings")) await goTo("/settings");
    await call(session, "start_live_recording");
    await waitFor(async () => ((await call(session, "get_live_recording"))?.segments?.length ?? 0) > 0, { timeout: 90_000, interval: 500, what: "a live segment" });
    const before = historyIds();
    await call(session, "stop_live_recording");
    history.push(await waitFor(() => [...historyIds()].find((id) => !before.has(id)), { timeout: 120_000, interval: 500, what: "the recording stored" }));
  },
  async language() {
    await goTo("/settings");
    const choice = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
    for (const language of [pick(["ja", "ko", "zh-Hans", "zh-Hant"]), "en"]) {
      await waitFor(
        async () => {
          await js(`const select = ${choice};
            if (select && select.value !== arguments[0]) {
              select.value = arguments[0];
              select.dispatchEvent(new Event("change", { bubbles: true }));
            }`, language);
          return (await js("return document.documentElement.lang")) === language;
        },
        { timeout: 30_000, interval: 500, what: `the interface in ${language}` },
      );
      // The tasks entry shows only while there are tasks: the pages always there.
      for (const page of ["/history", "/", "/settings"]) await goTo(page);
    }
  },
  async agent() {
    await goTo("/mcp");
    const toggle = "[data-testid=mcp-page] button[role=switch]";
    await until(`document.querySelector('${toggle}') && !document.querySelector('${toggle}').disabled`, "the switch");
    if ((await js(`return document.querySelector('${toggle}').getAttribute('aria-checked')`)) !== "true") await click(toggle);
    const info = await waitFor(async () => {
      const i = await call(session, "get_mcp_server_info");
      return i.running && i;
    }, { timeout: 30_000, interval: 500, what: "the agent server" });
    const client = new Client({ name: "bench-agent", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(info.url)));
    try {
      await client.listTools();
      agentCalls++;
      for (let i = 0; i < 6; i++) {
        await client.callTool({ name: "list_transcripts", arguments: {} });
        await client.callTool({ name: "get_transcript", arguments: { task_id: pick(history) } });
        agentCalls += 2;
      }
    } finally {
      await client.close();
    }
    await until(`!document.querySelector('${toggle}').disabled`, "the switch");
    await click(toggle);
    await waitFor(async () => !(await call(session, "get_mcp_server_info")).running, { timeout: 30_000, interval: 500, what: "the agent server off" });
  },
};

// Growth per hour of each figure through the samples, from a fitted line:
// in per cent of the line's value at the first sample, and in MiB (memory).
function growth(samples, process) {
  if (samples.length < 3) return null;
  const from = samples[0].minutes;
  const out = { fromMinute: from, toMinute: samples.at(-1).minutes, percentPerHour: {}, mibPerHour: {}, errorPercentPerHour: {} };
  for (const key of ["pssKiB", "pssAnonKiB", "privateKiB", "anonKiB", "rssKiB", "fds", "threads"]) {
    const fit = slope(samples.map((s) => s.minutes - from), samples.map((s) => s[process][key]));
    if (!fit) continue;
    out.percentPerHour[key] = +(((fit.slope * 60) / fit.intercept) * 100).toFixed(1);
    out.errorPercentPerHour[key] = +(((fit.error * 60) / fit.intercept) * 100).toFixed(1);
    if (key.endsWith("KiB")) out.mibPerHour[key] = +((fit.slope * 60) / 1024).toFixed(1);
  }
  return out;
}

try {
  await session.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
  for (let i = 0; i < seededRecords; i++) {
    const id = `day-${i}`;
    seedTranscript(database, id, {
      filePath: tones[i % tones.length],
      lines: [[1, `Record ${i} of the day.`], [2, "The budget meeting starts now."], [1, "Please take your seats."]],
      stepMs: 2500,
      lengthMs: 2000,
    });
    history.push(id);
  }
  // The page lists the history it read at its start: load it again.
  await js("location.reload()");
  await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__ && !!document.querySelector('nav')"), { timeout: 60_000, what: "the page again" });
  await call(session, "save_byok_provider", {
    input: { name: "Local fake", api_base_url: `http://127.0.0.1:${provider.address().port}/v1`, api_key: apiKey, models: [{ id: "fake-chat", name: "" }] },
  });
  const providerId = (await call(session, "get_ai_settings")).byok.providers.find((p) => p.name === "Local fake").id;
  await call(session, "set_default_ai_model", { selection: { provider_id: providerId, model_id: "fake-chat" } });
  const program = programPid(opened.driverPid);
  const web = await waitFor(() => webProcessOf(program), { timeout: 60_000, what: "the web process" });
  await goTo("/history");

  const began = Date.now();
  const elapsed = () => (Date.now() - began) / 60_000;
  const series = [];
  let phase = null;
  // Read as they stand, whatever the page is doing: the watch must not change what it sees.
  const sample = () => {
    try {
      series.push({ minutes: +elapsed().toFixed(2), phase, records: history.length, done: { ...counts }, web: usage(web), program: usage(program) });
    } catch {
      // a process gone: its failures are counted
    }
  };
  sample();
  const watch = setInterval(sample, sampleSeconds * 1000);
  const kindsAtStart = descriptorKinds(web);
  const act = async (kind, counted = true) => {
    const start = Date.now();
    try {
      await withTimeout(actions[kind](), 400_000, kind);
      if (counted) counts[kind]++;
    } catch (error) {
      const page = await js("return location.pathname + ': ' + (document.querySelector('#root')?.innerText ?? '').replace(/\\s+/g, ' ').slice(0, 200)").catch(() => "");
      failures.push({ kind, minutes: +elapsed().toFixed(1), error: String(error?.message ?? error).split("\n")[0].slice(0, 300), page });
      await goTo("/history").catch(() => navigate("/history").catch(() => undefined));
    }
    if (counted) seconds[kind] += (Date.now() - start) / 1000;
    // A moment between actions, as a person reads what they did.
    await new Promise((r) => setTimeout(r, pauseMs ?? 1500 + random() * 2000));
  };
  // The lowest anonymous memory of each process over an idle while, read
  // each two seconds; nothing is asked of the page meanwhile.
  const settled = async () => {
    const lowest = { web: Infinity, program: Infinity };
    const until = Date.now() + settleSeconds * 1000;
    while (Date.now() < until) {
      try {
        lowest.web = Math.min(lowest.web, usage(web).anonKiB);
        lowest.program = Math.min(lowest.program, usage(program).anonKiB);
      } catch {
        // a process gone: its failures are counted
      }
      await new Promise((r) => setTimeout(r, 2000));
    }
    return lowest;
  };
  const phases = [];
  if (phased) {
    // Each kind alone in turn, after a warm-up of it that is not counted.
    for (const kind of kinds) {
      phase = `${kind} (warm-up)`;
      for (let i = 0; i < phaseWarmUp; i++) await act(kind, false);
      phase = `${kind} (settling)`;
      const settledBefore = settleSeconds > 0 ? await settled() : null;
      phase = kind;
      const first = series.length;
      const own0Done = counts[kind];
      sample();
      const end = elapsed() + (phaseMinutes ?? Infinity);
      const target = phaseActions ?? Infinity;
      const floors = settledBefore ? [{ actions: 0, ...settledBefore }] : [];
      for (let taken = 0; taken < target && elapsed() < end; taken++) {
        await act(kind);
        if (settleSeconds > 0 && settleEvery > 0 && (taken + 1) % settleEvery === 0 && taken + 1 < target) {
          phase = `${kind} (settling)`;
          floors.push({ actions: taken + 1, ...(await settled()) });
          phase = kind;
        }
      }
      sample();
      phase = `${kind} (settling)`;
      const settledAfter = settleSeconds > 0 ? await settled() : null;
      if (settledAfter) floors.push({ actions: counts[kind] - own0Done, ...settledAfter });

      const own = series.slice(first).filter((s) => s.phase === kind);
      const actions = own.at(-1).done[kind] - own[0].done[kind];
      const fitOn = (process, key) => {
        const fit = slope(own.map((s) => s.done[kind]), own.map((s) => s[process][key]));
        return fit && { mib: +(fit.slope / 1024).toFixed(3), error: +(fit.error / 1024).toFixed(3) };
      };
      const g = growth(own, "web");
      phases.push({
        kind,
        minutes: +(own.at(-1).minutes - own[0].minutes).toFixed(1),
        actions,
        samples: own.length,
        // The slope of each figure against the actions taken, with its standard error.
        mibPerAction: actions > 1 ? Object.fromEntries(["pssKiB", "pssAnonKiB", "privateKiB", "anonKiB", "rssKiB"].map((key) => [key, fitOn("web", key)])) : null,
        programMibPerAction: actions > 1 ? { anonKiB: fitOn("program", "anonKiB") } : null,
        percentPerHour: g?.percentPerHour ?? null,
        anonMiB: { start: +(own[0].web.anonKiB / 1024).toFixed(1), end: +(own.at(-1).web.anonKiB / 1024).toFixed(1) },
        // The lowest over an idle while before and after the actions, and
        // their difference per action.
        settled:
          settledBefore && actions > 0
            ? Object.fromEntries(
                ["web", "program"].map((p) => [
                  p,
                  {
                    beforeMiB: +(settledBefore[p] / 1024).toFixed(1),
                    afterMiB: +(settledAfter[p] / 1024).toFixed(1),
                    mibPerAction: +((settledAfter[p] - settledBefore[p]) / 1024 / actions).toFixed(4),
                  },
                ]),
              )
            : null,
        // With PMX_BENCH_SETTLE_EVERY: the lowest readings along the way and
        // the slope through them (MiB an action, with its standard error).
        floors:
          floors.length > 2
            ? {
                readings: floors.map((f) => ({ actions: f.actions, webMiB: +(f.web / 1024).toFixed(1), programMiB: +(f.program / 1024).toFixed(1) })),
                ...Object.fromEntries(
                  ["web", "program"].map((p) => {
                    const fit = slope(floors.map((f) => f.actions), floors.map((f) => f[p]));
                    return [p, fit && { mib: +(fit.slope / 1024).toFixed(4), error: +(fit.error / 1024).toFixed(4) }];
                  }),
                ),
              }
            : undefined,
      });
      console.error(JSON.stringify(phases.at(-1)));
    }
  } else {
    while (elapsed() < minutes) await act(pick(kinds));
  }
  clearInterval(watch);
  sample();

  // From the end of the warm-up (the first quarter hour, at most half the
  // day) to the end.
  const warmUp = Number(process.env.PMX_BENCH_WARMUP_MINUTES ?? Math.min(15, minutes / 2));
  const afterWarmUp = series.filter((s) => s.minutes >= warmUp - 0.5);
  const report = JSON.stringify(
      {
        minutes: +elapsed().toFixed(1),
        mode: phased ? `each kind alone: ${phaseWarmUp} actions of warm-up, then ${phaseActions ?? "as many as fit in"} actions${phaseMinutes ? ` (at most ${phaseMinutes} min)` : ""}` : "mixed",
        kinds: counts,
        secondsPerKind: Object.fromEntries(kinds.map((k) => [k, Math.round(seconds[k])])),
        agentCalls,
        failures: { count: failures.length, first: failures.slice(0, 10) },
        records: { start: seededRecords, end: history.length },
        webDescriptors: { start: kindsAtStart, end: descriptorKinds(web) },
        web: phased ? null : { afterWarmUp: growth(afterWarmUp, "web") },
        program: phased ? null : { afterWarmUp: growth(afterWarmUp, "program") },
        phases: phased ? phases : undefined,
        series,
      },
      null,
      1,
    );
  console.log(report);
  // The program's own log shares standard output: the report also goes to a file of its own.
  if (process.env.PMX_BENCH_REPORT) writeFileSync(process.env.PMX_BENCH_REPORT, `${report}\n`);
} finally {
  await opened.close();
  provider.close();
  provider.closeAllConnections?.();
  keyring.stop();
  rmSync(dataHome, { recursive: true, force: true });
}
