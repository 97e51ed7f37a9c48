// Figures of the AI panel's Markdown in Chromium, on the built interface
// with the mock bridge (build first; PMX_BUILD_DIR as for the e2e tests):
//   node bench/markdown_bench.mjs
// A streamed 30 000-character draft re-rendered per update (target < 50 ms),
// a 30 000-character result with 200 formulas (target < 500 ms) and a
// 100-node flowchart drawn in its sandboxed frame (target < 2 s). Each figure
// is the median of several runs, from the change notice to the change on
// screen, beside a reference pass of the same kind on a small text.
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { cpus, loadavg } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { mockBridgeScript } from "../tests/e2e/mock_bridge.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "web/package.json"));
const { chromium } = require("playwright-core");
const dist = path.join(process.env.PMX_BUILD_DIR ?? path.join(root, "build"), "web/dist");
const smoke = process.env.PMX_BENCH_SMOKE === "1";
const runs = smoke ? 3 : 9;

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
const server = await new Promise((resolve) => {
  const s = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let file = path.join(dist, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, "index.html");
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  s.listen(0, "127.0.0.1", () => resolve(s));
});
const base = `http://127.0.0.1:${server.address().port}`;

const TRANSCRIPT = {
  task_id: "t1",
  file_path: "/media/sync.m4a",
  file_name: "sync.m4a",
  file_kind: "audio",
  file_size: 1,
  created_at_ms: 1,
  completed_at_ms: 2,
  segments: [{ id: "s0", start_ms: 0, end_ms: 1000, speaker: 1, speaker_name: null, text: "Hello." }],
};
const EMPTY = { current_result: null, is_generating: false, draft: null, thinking: null, progress: null, error: null };
const result = (markdown) => ({ task_id: "t1", markdown, provider: "official", model: "deepseek-flash", byok_provider_id: null, byok_provider_name: null, generated_at_ms: 1, scene: null });

// Markdown of about `size` characters: headings, speaker paragraphs, lists
// and a table, with `formulas` inline formulas spread over it; `salt` makes
// the formulas differ from those of any earlier text.
function text(size, formulas = 0, salt = "") {
  const parts = [];
  let length = 0;
  let i = 0;
  while (length < size) {
    const piece =
      i % 12 === 0
        ? `## Section ${i / 12 + 1}\n`
        : i % 5 === 0
          ? `- point ${i}: the plan covers the budget, the seats and the quarter review\n- follow-up ${i} with **owners** and \`dates\`\n`
          : i % 7 === 0
            ? `| item | owner |\n|---|---|\n| row ${i} | Speaker 2 |\n`
            : `**Speaker ${(i % 2) + 1}**: we went through the agenda point ${i} and agreed on the next steps for the team.\n`;
    parts.push(piece);
    length += piece.length + 1;
    i++;
  }
  const paragraphs = parts.flatMap((part, at) => (part.startsWith("**Speaker") ? [at] : []));
  for (let k = 0; k < formulas; k++) {
    const at = paragraphs[Math.floor((k * paragraphs.length) / formulas)];
    parts[at] = parts[at].replace(/\n$/, ` $x_{${k}}^2 + \\frac{a}{b} = \\sqrt{c_${k}${salt}}$\n`);
  }
  return parts.join("\n");
}
function flowchart(nodes) {
  const lines = ["```mermaid", "graph TD"];
  for (let n = 1; n < nodes; n++) lines.push(`  N${Math.floor((n - 1) / 2)}[Step ${Math.floor((n - 1) / 2)}] --> N${n}[Step ${n}]`);
  lines.push("```");
  return lines.join("\n");
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
await page.addInitScript((c) => (window.__ai = { content: c }), EMPTY);
await page.addInitScript(
  mockBridgeScript({
    answers: {
      list_history: [],
      get_transcription_result: TRANSCRIPT,
      allow_source_playback: "http://127.0.0.1:9/x",
      get_ai_content_state: () => structuredClone(window.__ai.content),
    },
  }),
);
await page.goto(`${base}/`);
await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
await page.evaluate(() => window.__PMX_NAVIGATE__("/history/t1"));
await page.getByText("Hello.").waitFor();

// Time from the change notice to the first moment `done` holds on screen.
const timed = (content, done) =>
  page.evaluate(
    ([c, check]) =>
      new Promise((resolve) => {
        const holds = new Function(`return (${check})();`);
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          if (!holds()) return;
          observer.disconnect();
          resolve(performance.now() - t0);
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
        window.__ai.content = c;
        window.__mock.emit("ai-content://changed", { task_id: "t1" });
      }),
    [content, done.toString()],
  );
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function series(make, done) {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await timed(make(i), done(i)));
  return median(times);
}
const reset = () => timed(EMPTY, () => !document.querySelector("[data-testid=ai-panel]"));

// Streaming: each update appends a marked piece to a long draft.
const streaming = (size) => (i) => ({ ...EMPTY, is_generating: true, progress: { stage: "organizing" }, draft: `${text(size)}\n\nMarker ${size}-${i} end.` });
const shows = (size) => (i) => new Function(`return () => (document.querySelector("[data-testid=ai-panel]")?.textContent ?? "").includes("Marker ${size}-${i} end.")`)();
await timed(streaming(30_000)(-1), shows(30_000)(-1));
const draftRef = await series(streaming(300), shows(300));
const draft = await series(streaming(30_000), shows(30_000));
await reset();

// Final text with formulas, typeset: each run's formulas are new to the
// page; then the same text once more, whose formulas were typeset before.
const formulas = (size, count, salt) => (i) => ({ ...EMPTY, current_result: result(`${text(size, count, salt(i))}\n\nRun ${i}.`) });
const typeset = (count, i) => new Function(`return () => document.querySelectorAll("[data-testid=ai-panel] .katex").length === ${count} && document.querySelector("[data-testid=ai-panel]").textContent.includes("Run ${i}.")`)();
const mathRef = await series(formulas(300, 2, (i) => `r${i}`), (i) => typeset(2, i));
await reset();
const math = [];
const mathAgain = [];
for (let i = 0; i < runs; i++) {
  math.push(await timed(formulas(30_000, 200, () => `n${i}`)(i), typeset(200, i)));
  await reset();
  mathAgain.push(await timed(formulas(30_000, 200, () => `n${i}`)(runs + i), typeset(200, runs + i)));
  await reset();
}

// A flowchart drawn in its sandboxed frame.
const chart = (nodes) => (i) => ({ ...EMPTY, current_result: result(`# Flow ${i}\n\n${flowchart(nodes)}\n`) });
const drawn = () => () => !!document.querySelector("[data-testid=ai-panel] .ai-mermaid img");
const diagrams = async (nodes) => {
  const times = [];
  for (let i = 0; i < Math.min(runs, 5); i++) {
    times.push(await timed(chart(nodes)(i), drawn()));
    await reset();
  }
  return median(times);
};
const chartRef = await diagrams(10);
const chart100 = await diagrams(100);

await browser.close();
server.close();

console.log(`machine: ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
for (const [name, ms, target, reference, label] of [
  ["30 000-char draft update", draft, 50, draftRef, "300-char draft"],
  ["30 000 chars, 200 formulas", median(math), 500, mathRef, "300 chars, 2 formulas"],
  ["  the same text again", median(mathAgain), 500, mathRef, "300 chars, 2 formulas"],
  ["100-node flowchart", chart100, 2000, chartRef, "10-node flowchart"],
]) {
  console.log(
    `${name.padEnd(28)} ${ms.toFixed(1).padStart(8)} ms   target < ${target} ms   ${(ms / target).toFixed(2)} of target   reference (${label}) ${reference.toFixed(1)} ms, ${(ms / reference).toFixed(1)}×`,
  );
}
