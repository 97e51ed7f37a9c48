// A working day in the real window: actions of every kind a person takes,
// one after the other in a shuffled order, for a set time: imports, playback
// with seeks, edits, exports, history searches, live recordings, AI runs
// against a loopback chat-completions server that sometimes stalls, language
// changes, and the agent server switched on, called by an agent and switched
// off. The history starts with 25 records and grows with every import and
// recording. Reported: the web engine's web process's resident memory,
// threads and descriptors every quarter hour (after full collections), and
// their growth per hour after the first quarter hour in per cent of the
// figure then (target: at most 10 % an hour), beside the same figures of the
// program's own process. Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/mixed_day_window.mjs
// PMX_BENCH_MINUTES sets the length (75 by default), PMX_BENCH_SAMPLE_MINUTES
// the sampling step (15), PMX_BENCH_WARMUP_MINUTES the warm-up (15, at most
// half the length); PMX_BENCH_KINDS (a comma list of the kinds below)
// keeps to some kinds, to find which one holds memory; PMX_BENCH_SEED picks
// another order; PMX_BENCH_REPORT names a file that gets the report too.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { bridgeCall, buildDir, call, inPage, openSession, root, scratchDir, waitFor, withTimeout } from "../tests/e2e/driver.mjs";
import { programPid, webProcessOf } from "../tests/e2e/desktop.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";
import { seedTranscript } from "../tests/e2e/transcripts.mjs";
import { descriptorKinds, fullCollections } from "./collections.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { By, Key } = require("selenium-webdriver");
const { Client } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/index.js")));
const { StreamableHTTPClientTransport } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js")));

const ALL_KINDS = ["import", "play", "edit", "export", "search", "record", "ai", "language", "agent"];
const minutes = Number(process.env.PMX_BENCH_MINUTES ?? 75);
const sampleMinutes = Number(process.env.PMX_BENCH_SAMPLE_MINUTES ?? 15);
const kinds = (process.env.PMX_BENCH_KINDS ?? ALL_KINDS.join(",")).split(",").map((k) => k.trim()).filter(Boolean);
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

// Descriptors, threads and resident memory (KiB) of one process.
function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
  return { fds: readdirSync(`/proc/${pid}/fd`).length, threads: field("Threads"), rssKiB: field("VmRSS") };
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

// The AI service's key goes to the keyring.
const keyring = await startKeyring();
const provider = await startProvider();
const opened = await openSession({
  env: {
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    XDG_DATA_HOME: dataHome,
    HOME: home,
    PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: saves }),
    PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
  },
});
const { session } = opened;
const js = (code, ...args) => session.executeScript(code, ...args);
const navigate = (to) => js("window.__PMX_NAVIGATE__(arguments[0]);", to);
// A pointer click at the element's middle once it stands still, as a person's.
const click = async (css) => {
  let last = "";
  const at = await waitFor(
    async () => {
      const rect = await js(
        `const el = document.querySelector(arguments[0]);
         if (!el || el.disabled) return null;
         const r = el.getBoundingClientRect();
         return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });`,
        css,
      );
      const still = rect !== null && rect === last;
      last = rect;
      return still && JSON.parse(rect);
    },
    { timeout: 60_000, interval: 150, what: `${css} at rest` },
  );
  await session.actions().move({ x: at.x, y: at.y }).click().perform();
};
const until = (code, what, timeout = 60_000) => waitFor(() => js(`return !!(${code})`), { timeout, interval: 150, what });
// The live regions stay in the page; a toast is the card inside one.
const noToast = () => until("!document.querySelector('[data-toast-kind]')", "no toast");

let history = [];
const counts = Object.fromEntries(kinds.map((k) => [k, 0]));
const seconds = Object.fromEntries(kinds.map((k) => [k, 0]));
const failures = [];
let agentCalls = 0;

async function openRecord(id) {
  await navigate(`/history/${id}`);
  await until("document.querySelectorAll('[data-group-index]').length > 0", "the transcript");
}

const actions = {
  async import() {
    const source = path.join(dataHome, `import-${counts.import}.wav`);
    cpSync(spoken, source);
    await navigate("/tasks");
    const [id] = (await call(session, "import_media", { paths: [source] })).task_ids;
    await waitFor(async () => (await bridgeCall(session, "get_transcription_result", { taskId: id })).ok, {
      timeout: 120_000,
      interval: 500,
      what: "the imported file's transcript",
    });
    history.push(id);
    await openRecord(id);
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
    await (await session.findElement(By.css('[data-group-index="0"]'))).click();
    const word = `w${counts.edit}`;
    await session.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(` ${word}`).perform();
    await session.actions().sendKeys(Key.ENTER).perform();
    await waitFor(async () => (await call(session, "get_transcription_result", { taskId: id })).segments[0].text.endsWith(word), {
      timeout: 30_000,
      what: "the edit stored",
    });
    await session.actions().keyDown(Key.CONTROL).sendKeys("f").keyUp(Key.CONTROL).perform();
    await until("document.activeElement?.getAttribute('aria-label') === 'Find'", "the find field");
    await session.actions().sendKeys(word).perform();
    await until("/^1\\//.test(document.querySelector('[data-testid=find-counter]')?.textContent ?? '')", "a match");
    await js("document.querySelector('input[aria-label=\"Find\"]').focus();");
    await session.actions().sendKeys(Key.ESCAPE).perform();
  },
  async export() {
    await openRecord(pick(history));
    const [label] = [["SRT subtitles"], ["TXT text"], ["Word document"]][saved % 3];
    await noToast();
    await click('section button[aria-label="Export"]');
    await until("document.querySelector('[role=menu]')", "the export menu");
    await (await session.findElement(By.xpath(`//button[@role="menuitem"][.="${label}"]`))).click();
    const file = saves[saved++];
    await waitFor(() => existsSync(file) && statSync(file).size > 0, { timeout: 60_000, what: `${file} written` });
    rmSync(file, { force: true });
  },
  async search() {
    await navigate("/history");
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
  async record() {
    await navigate("/recording");
    await until("document.querySelector('[data-testid=recording-page]')", "the recording page");
    const primary = "[data-testid=recording-page] button[class*=bg-primary]";
    await click(primary);
    await until("document.querySelector('[data-testid=live-segment]')", "a live segment", 90_000);
    const before = new Set((await call(session, "list_history")).map((h) => h.task_id));
    await click(primary);
    const added = await waitFor(
      async () => (await call(session, "list_history")).map((h) => h.task_id).find((id) => !before.has(id)),
      { timeout: 120_000, interval: 500, what: "the recording stored" },
    );
    await until("!document.querySelector('[data-testid=recording-status]')", "the recording ended", 60_000).catch(() => undefined);
    history.push(added);
  },
  async ai() {
    await openRecord(pick(history));
    await noToast();
    await click('button[aria-label="Organize with AI"]');
    await until(
      "/^Local fake · fake-chat · /.test(document.querySelector('[data-testid=ai-panel] [data-testid=ai-meta]')?.textContent ?? '')",
      "the organised text",
      120_000,
    );
  },
  async language() {
    await navigate("/settings");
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
      for (const page of ["/history", "/tasks", "/settings"]) {
        await navigate(page);
        await until("document.querySelector('#root')?.childElementCount > 0", page);
      }
    }
  },
  async agent() {
    await navigate("/mcp");
    const toggle = "[data-testid=mcp-page] button[role=switch]";
    await until(`document.querySelector('${toggle}') && !document.querySelector('${toggle}').disabled`, "the switch");
    if ((await js(`return document.querySelector('${toggle}').getAttribute('aria-checked')`)) !== "true") await click(toggle);
    const info = await waitFor(async () => {
      const i = await call(session, "get_mcp_server_info");
      return i.running && i;
    }, { timeout: 30_000, what: "the agent server" });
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
    await waitFor(async () => !(await call(session, "get_mcp_server_info")).running, { timeout: 30_000, what: "the agent server off" });
  },
};

// Full collections: garbage kept across rounds, so the old generation grows
// and the collector runs over it, not only over the young generation.
const collect = () =>
  session.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       ${fullCollections({ keptRounds: 12, rows: 500 })}
       return true;
     })().then(done, (e) => done(String(e)));`,
  );

try {
  await session.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => js("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });
  for (let i = 0; i < 25; i++) {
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
  await navigate("/history");

  // On History, after full collections: the least resident figure in the 20 s
  // after them, once the engine has given the freed memory back (its
  // scavenger returns pages after a few seconds). The figure before the
  // collections is kept beside it.
  const sample = async (atMinutes) => {
    await navigate("/history").catch(() => undefined);
    await new Promise((r) => setTimeout(r, 2000));
    const before = usage(web).rssKiB;
    await collect();
    let least = usage(web);
    for (let i = 0; i < 10; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      const now = usage(web);
      if (now.rssKiB < least.rssKiB) least = now;
    }
    return { minutes: +atMinutes.toFixed(1), records: history.length, done: { ...counts }, web: { ...least, rssBeforeCollectionKiB: before }, program: usage(program) };
  };
  const began = Date.now();
  const elapsed = () => (Date.now() - began) / 60_000;
  const series = [await sample(0)];
  const kindsAtStart = descriptorKinds(web);
  while (elapsed() < minutes) {
    const kind = pick(kinds);
    const start = Date.now();
    try {
      await withTimeout(actions[kind](), 400_000, kind);
      counts[kind]++;
    } catch (error) {
      const page = await js("return location.pathname + ': ' + (document.querySelector('#root')?.innerText ?? '').replace(/\\s+/g, ' ').slice(0, 200)").catch(() => "");
      failures.push({ kind, minutes: +elapsed().toFixed(1), error: String(error?.message ?? error).split("\n")[0].slice(0, 300), page });
      await navigate("/history").catch(() => undefined);
    }
    seconds[kind] += (Date.now() - start) / 1000;
    // A moment between actions, as a person reads what they did.
    await new Promise((r) => setTimeout(r, 1500 + random() * 2000));
    if (elapsed() >= series.length * sampleMinutes && elapsed() < minutes) series.push(await sample(elapsed()));
  }
  series.push(await sample(elapsed()));

  // Per cent an hour from the end of the warm-up (the first quarter hour,
  // PMX_BENCH_WARMUP_MINUTES) to the end, of the figures after the
  // collections and of the resident figure before them.
  const warmUp = Number(process.env.PMX_BENCH_WARMUP_MINUTES ?? Math.min(15, minutes / 2));
  const hourly = (process) => {
    const first = series.find((s) => s !== series[0] && s.minutes >= warmUp - 0.5);
    const last = series.at(-1);
    if (!first || last === first) return null;
    const hours = (last.minutes - first.minutes) / 60;
    const rate = (key) => +((((last[process][key] - first[process][key]) / first[process][key]) * 100) / hours).toFixed(1);
    const rates = { fromMinute: first.minutes, fds: rate("fds"), threads: rate("threads"), rssKiB: rate("rssKiB") };
    if (process === "web") rates.rssBeforeCollectionKiB = rate("rssBeforeCollectionKiB");
    return rates;
  };
  const report = JSON.stringify(
      {
        minutes,
        kinds: counts,
        secondsPerKind: Object.fromEntries(kinds.map((k) => [k, Math.round(seconds[k])])),
        agentCalls,
        failures: { count: failures.length, first: failures.slice(0, 10) },
        records: { start: 25, end: history.length },
        webDescriptors: { start: kindsAtStart, end: descriptorKinds(web) },
        web: { percentPerHourAfterQuarterHour: hourly("web") },
        program: { percentPerHourAfterQuarterHour: hourly("program") },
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
