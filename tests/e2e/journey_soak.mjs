// A long journey in the real window, round after round, to find what only
// shows after many of them: crashes, a damaged database, a page that stops
// answering, memory that grows. Not part of the per-commit run: started by
// hand or by scripts/soak.
//
//   node tests/e2e/journey_soak.mjs [rounds]      (under xvfb-run and dbus-run-session)
//
// Each round imports a spoken file and waits for its transcript; on a stored
// transcript of known text it plays and seeks, edits a paragraph, finds and
// replaces, renames a speaker, exports SRT, TXT and Word, organises it with AI
// against a loopback chat-completions server; it checks for an update against
// a loopback feed, opens every page, and deletes both records. After each
// round: no crash record, the program still runs, the page answers, and the
// database passes `PRAGMA integrity_check`. One JSON line per round on
// standard output (time, memory) and a summary at the end, both also
// appended to the file PMX_SOAK_REPORT names, when set (the program's own log
// shares standard output). Exits non-zero when any round failed.
import { execFileSync } from "node:child_process";
import { appendFileSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { alive, programPid } from "./desktop.mjs";
import { bridgeCall, buildDir, call, inPage, openSession, root, scratchDir, waitFor, withTimeout } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { seedTranscript } from "./transcripts.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By, Key } = require("selenium-webdriver");

const rounds = Number.parseInt(process.argv[2] ?? process.env.PMX_SOAK_ROUNDS ?? "3", 10);
const testData = path.join(buildDir, "test-data");
const dataHome = scratchDir("pmx-soak-");
const home = path.join(dataHome, "home");
const appData = path.join(dataHome, "app.pelmarotix");
const database = path.join(appData, "pelmarotix.db");
const crashLog = path.join(appData, "logs", "crash.log");
const out = path.join(dataHome, "out");
const apiKey = "sk-soak-0123456789";
const PAGES = ["/", "/tasks", "/recording", "/mcp", "/history", "/profile", "/settings", "/settings/models", "/settings/ai"];
// Sanitizer reports of the program, when it is the sanitized build (scripts/soak sets the path).
const sanitizerDir = process.env.PMX_SANITIZER_LOG_DIR;

function makeSpeech(file) {
  const raw = path.join(dataHome, "raw.wav");
  execFileSync("espeak-ng", ["-v", "en", "-w", raw, "The budget meeting starts now. Please take your seats."]);
  execFileSync("sox", [raw, "-r", "16000", "-c", "1", file, "pad", "0", "9", "trim", "0", "9"]);
}

// The loopback chat-completions server: any prompt gets a short streamed answer.
function startProvider() {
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
      const answer = prompt.startsWith("以下是新任务：判断") ? '{"reason":"a meeting","scene":"other"}' : "# Notes\n\n**Chair**: the plan starts now.";
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ model: "fake-chat", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(chunk({ content: answer }));
      res.end(chunk({}, "stop") + "data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The update feed: never anything newer.
function startFeed() {
  const feed = { requests: 0 };
  feed.server = createServer((req, res) => {
    feed.requests++;
    res.writeHead(204).end();
  });
  return new Promise((resolve) => feed.server.listen(0, "127.0.0.1", () => resolve(feed)));
}

function kib(pid, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return match ? Number(match[1]) : null;
}

// The web engine's processes under the program, with their resident memory.
function webRss(pid) {
  let total = 0;
  for (const child of readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean)) {
    try {
      total += kib(child, "VmRSS") ?? 0;
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

function integrity() {
  return execFileSync(
    "/usr/bin/python3",
    ["-c", "import sqlite3,sys; print(sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True, timeout=30).execute('PRAGMA integrity_check').fetchone()[0])", database],
    { encoding: "utf8" },
  ).trim();
}

// The report files ("asan.PID", "ubsan.PID") and their reports, counted as
// scripts/sanitizer-reports counts them: each "ERROR: <name>Sanitizer" line
// and each "runtime error:" line; a file with neither is one.
function sanitizerReports() {
  if (!sanitizerDir || !existsSync(sanitizerDir)) return { count: 0, files: [] };
  const files = readdirSync(sanitizerDir).filter((f) => statSync(path.join(sanitizerDir, f)).size > 0);
  let count = 0;
  for (const f of files) {
    const text = readFileSync(path.join(sanitizerDir, f), "utf8");
    count += Math.max(1, (text.match(/runtime error: |ERROR: (Address|Leak|UndefinedBehavior)Sanitizer/g) ?? []).length);
  }
  return { count, files };
}

async function main() {
  mkdirSync(home, { recursive: true });
  mkdirSync(out, { recursive: true });
  writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
  cpSync(path.join(testData, "model-catalog-files"), path.join(appData, "models"), { recursive: true });
  const wav = path.join(dataHome, "speech.wav");
  makeSpeech(wav);
  const saves = [];
  // Room for every round's three exports, and for rounds that failed half-way.
  for (let i = 1; i <= rounds + 10; i++) for (const ext of ["srt", "txt", "docx"]) saves.push(path.join(out, `r${i}.${ext}`));
  let saved = 0;
  const exported = [];

  const keyring = await startKeyring();
  const provider = await startProvider();
  const feed = await startFeed();
  const { session, close, driverPid } = await openSession({
    env: {
      XDG_DATA_HOME: dataHome,
      HOME: home,
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: saves }),
      PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
      PMX_UPDATE_ENDPOINT: `http://127.0.0.1:${feed.server.address().port}/update.json`,
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
    },
  });
  const pid = programPid(driverPid);
  const js = (code, ...args) => session.executeScript(code, ...args);
  const navigate = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);
  const click = async (css) => {
    let last = "";
    await waitFor(
      async () => {
        const rect = await js("const el = document.querySelector(arguments[0]); return el ? JSON.stringify(el.getBoundingClientRect()) : null;", css);
        const still = rect !== null && rect === last;
        last = rect;
        return still;
      },
      { timeout: 30_000, interval: 150, what: `${css} at rest` },
    );
    // A toast or a closing menu may still lie over it for a moment.
    await waitFor(
      async () => {
        try {
          await (await session.findElement(By.css(css))).click();
          return true;
        } catch (error) {
          if (error?.name === "ElementClickInterceptedError") return false;
          throw error;
        }
      },
      { timeout: 30_000, interval: 250, what: `a click on ${css}` },
    );
  };
  const texts = async (taskId) => (await call(session, "get_transcription_result", { taskId })).segments.map((s) => s.text);
  const noToast = () => waitFor(() => js("return !document.querySelector('[data-toast-kind]')"), { timeout: 30_000, what: "no toast" });

  await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
  await call(session, "save_byok_provider", {
    input: { name: "Local fake", api_base_url: `http://127.0.0.1:${provider.address().port}/v1`, api_key: apiKey, models: [{ id: "fake-chat", name: "" }] },
  });
  const providerId = (await call(session, "get_ai_settings")).byok.providers.find((p) => p.name === "Local fake").id;
  await call(session, "set_default_ai_model", { selection: { provider_id: providerId, model_id: "fake-chat" } });

  let step = "";
  async function round(i) {
    step = "import";
    // A file imported and recognised with the test models.
    const source = path.join(dataHome, `speech-${i}.wav`);
    cpSync(wav, source);
    const [importedId] = (await call(session, "import_media", { paths: [source] })).task_ids;
    await waitFor(async () => (await bridgeCall(session, "get_transcription_result", { taskId: importedId })).ok, {
      timeout: 300_000,
      interval: 250,
      what: "the imported file's transcript",
    });
    step = "seed";
    // A transcript of known text over the same audio, for the editing steps.
    const taskId = `soak-${i}`;
    seedTranscript(database, taskId, {
      filePath: source,
      lines: [[1, "The budget meeting starts now."], [2, "Please take your seats."], [1, "Line one."]],
      stepMs: 3000,
      lengthMs: 2500,
    });
    await navigate("/history");
    await navigate(`/history/${taskId}`);
    await waitFor(() => js("return document.querySelectorAll('[data-group-index]').length === 3"), { timeout: 60_000, what: "the transcript" });

    step = "play and seek";
    // Play, then seek to the second paragraph.
    await waitFor(() => js("const b = document.querySelector('button[aria-label=\"Play\"]'); return b && !b.disabled;"), { timeout: 60_000, what: "the player" });
    await js("document.querySelector('audio').muted = true;");
    await click('button[aria-label="Play"]');
    await waitFor(() => js("return document.querySelector('audio').currentTime > 0"), { timeout: 60_000, what: "playing" });
    await click('[data-paragraph="1"] button[title="Play from here"]');
    await waitFor(() => js("return document.querySelector('[data-active]')?.dataset.paragraph === '1'"), { timeout: 60_000, what: "the second paragraph playing" });
    await js("document.querySelector('audio').pause();");

    step = "edit";
    // Edit a paragraph by typing, then find and replace.
    await (await session.findElement(By.css('[data-group-index="0"]'))).click();
    await session.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(" Go.").perform();
    await session.actions().sendKeys(Key.ENTER).perform();
    await waitFor(async () => (await texts(taskId))[0] === "The budget meeting starts now. Go.", { timeout: 30_000, what: "the edit stored" });
    await session.actions().keyDown(Key.CONTROL).sendKeys("f").keyUp(Key.CONTROL).perform();
    await waitFor(() => js("return document.activeElement?.getAttribute('aria-label') === 'Find'"), { what: "the find field" });
    await session.actions().sendKeys("budget").perform();
    await waitFor(() => js("return document.querySelector('[data-testid=find-counter]')?.textContent === '1/1'"), { what: "one match" });
    await click('button[aria-label="Replace"]');
    await (await session.findElement(By.css('input[aria-label="Replace with"]'))).sendKeys("plan");
    await (await session.findElement(By.xpath('//button[.="Replace all"]'))).click();
    await waitFor(async () => (await texts(taskId))[0] === "The plan meeting starts now. Go.", { timeout: 30_000, what: "the replacement stored" });
    await js("document.querySelector('input[aria-label=\"Find\"]').focus();");
    await session.actions().sendKeys(Key.ESCAPE).perform();

    step = "rename speaker";
    // Rename a speaker.
    await click('button[aria-label="Rename speaker: Speaker 1"]');
    await waitFor(() => js("return document.activeElement?.matches('[data-testid=speaker-rename] input:not([type])')"), { what: "the name field" });
    await session.actions().sendKeys("Chair", Key.ENTER).perform();
    await waitFor(() => js("return document.querySelectorAll('button[aria-label=\"Rename speaker: Chair\"]').length === 2"), { timeout: 30_000, what: "the speaker renamed" });

    step = "export";
    // Export the three formats through the scripted save dialogs.
    for (const [ext, label] of [["srt", "SRT subtitles"], ["txt", "TXT text"], ["docx", "Word document"]]) {
      await noToast();
      await click('section button[aria-label="Export"]');
      await waitFor(() => js("return !!document.querySelector('[role=menu]')"), { what: "the export menu" });
      await (await session.findElement(By.xpath(`//button[@role="menuitem"][.="${label}"]`))).click();
      // The scripted dialog answers in order, whatever an earlier round left unused.
      const file = saves[saved++];
      await waitFor(() => existsSync(file) && statSync(file).size > 0, { timeout: 30_000, what: `${ext} written` });
      exported.push(file);
    }

    step = "AI";
    // Organise with AI against the loopback provider.
    await noToast();
    await waitFor(
      () => js("const b = document.querySelector('button[aria-label=\"Organize with AI\"]'); return b && !b.disabled;"),
      { timeout: 60_000, what: "the AI button" },
    );
    await click('button[aria-label="Organize with AI"]');
    await waitFor(
      () => js("const m = document.querySelector('[data-testid=ai-panel] [data-testid=ai-meta]'); return !!m && /^Local fake · fake-chat · /.test(m.textContent);"),
      { timeout: 120_000, what: "the organised text" },
    );

    step = "update check";
    // An update check against the feed: nothing newer.
    const checked = await bridgeCall(session, "shell:updater.check");
    if (!checked.ok || checked.value !== null) throw new Error(`update check: ${JSON.stringify(checked)}`);

    step = "pages";
    // Every page opens.
    for (const page of PAGES) {
      await navigate(page);
      await waitFor(() => js("return document.querySelector('#root')?.childElementCount > 0 && location.pathname !== undefined"), { what: `page ${page}` });
    }
    await navigate("/history");
    for (const id of [taskId, importedId]) await call(session, "delete_history_record", { taskId: id });
    for (const file of exported.splice(0)) rmSync(file, { force: true });
    rmSync(source, { force: true });
  }
  // After a failed round: back to a known page, its records gone.
  async function tidy(i) {
    await navigate("/history").catch(() => undefined);
    const listed = await bridgeCall(session, "list_history").catch(() => null);
    for (const record of listed?.ok ? listed.value : []) await bridgeCall(session, "delete_history_record", { taskId: record.task_id }).catch(() => undefined);
    for (const file of exported.splice(0)) rmSync(file, { force: true });
    rmSync(path.join(dataHome, `speech-${i}.wav`), { force: true });
  }

  const results = [];
  let failures = 0;
  const began = Date.now();
  for (let i = 1; i <= rounds; i++) {
    const start = Date.now();
    let error = null;
    try {
      await withTimeout(round(i), 600_000, `round ${i}`);
    } catch (e) {
      error = `${step}: ${String(e?.stack ?? e).split("\n").slice(0, 4).join(" | ")}`;
      await withTimeout(tidy(i), 120_000, "tidying up").catch(() => undefined);
    }
    const running = alive(pid);
    const crashed = existsSync(crashLog) && readFileSync(crashLog, "utf8").trim() !== "";
    let answers = false;
    if (running) answers = (await withTimeout(js("return 1 + 1"), 60_000, "the page").catch(() => 0)) === 2;
    const check = integrity();
    const line = {
      round: i,
      seconds: (Date.now() - start) / 1000,
      rss_kib: running ? kib(pid, "VmRSS") : null,
      peak_rss_kib: running ? kib(pid, "VmHWM") : null,
      anon_rss_kib: running ? kib(pid, "RssAnon") : null,
      file_rss_kib: running ? kib(pid, "RssFile") : null,
      threads: running ? kib(pid, "Threads") : null,
      open_files: running ? readdirSync(`/proc/${pid}/fd`).length : null,
      web_rss_kib: running ? webRss(pid) : null,
      integrity: check,
      page_answers: answers,
      crashed: crashed || !running,
      sanitizer_reports: sanitizerReports().count,
      error,
    };
    results.push(line);
    console.log(JSON.stringify(line));
    if (process.env.PMX_SOAK_REPORT) appendFileSync(process.env.PMX_SOAK_REPORT, `${JSON.stringify(line)}\n`);
    if (error || !running || crashed || !answers || check !== "ok") failures++;
    if (!running || crashed) break;  // nothing left to soak
  }

  const reports = sanitizerReports();
  const summary = {
    rounds_asked: rounds,
    rounds_done: results.length,
    failed_rounds: failures,
    crashes: results.filter((r) => r.crashed).length,
    integrity_ok: results.every((r) => r.integrity === "ok"),
    sanitizer_reports: reports.count,
    sanitizer_report_files: reports.files,
    seconds_total: (Date.now() - began) / 1000,
    seconds_per_round: results.length ? results.reduce((s, r) => s + r.seconds, 0) / results.length : null,
    peak_rss_kib: Math.max(0, ...results.map((r) => r.peak_rss_kib ?? 0)),
    first_round_rss_kib: results[0]?.rss_kib ?? null,
    last_round_rss_kib: results.at(-1)?.rss_kib ?? null,
    first_round_web_rss_kib: results[0]?.web_rss_kib ?? null,
    last_round_web_rss_kib: results.at(-1)?.web_rss_kib ?? null,
    update_feed_requests: feed.requests,
  };
  console.log(JSON.stringify({ summary }));
  if (process.env.PMX_SOAK_REPORT) appendFileSync(process.env.PMX_SOAK_REPORT, `${JSON.stringify({ summary })}\n`);

  await close();
  provider.close();
  provider.closeAllConnections?.();
  feed.server.close();
  keyring.stop();
  return failures === 0 && results.length === rounds;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (error) => {
    console.error(error);
    process.exit(2);
  },
);
