// Figures of the transcript engines on a 20 000-segment transcript, in Node's
// V8 (the engine of the Chromium the pages are tested in):
//   node bench/transcript_bench.mjs
// Regrouping and find per keystroke are set against one frame (16 ms) and
// the 30 ms regroup budget; SRT + TXT against 100 ms; the Word package
// against 3 s. Each figure is the median of several runs, also given as a
// multiple of a reference pass over the same data in the same process.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "web/package.json"));
const esbuild = require("esbuild");
const smoke = process.env.PMX_BENCH_SMOKE === "1";

const dir = mkdtempSync(path.join(tmpdir(), "pmx-transcript-bench-"));
const entry = path.join(dir, "entry.ts");
writeFileSync(
  entry,
  `export * from ${JSON.stringify(path.join(root, "web/src/features/transcript/paragraphs.ts"))};
   export * from ${JSON.stringify(path.join(root, "web/src/features/transcript/exportContent.ts"))};
   export { buildDocx } from ${JSON.stringify(path.join(root, "web/src/features/transcript/docx.ts"))};`,
);
const bundle = path.join(dir, "bundle.mjs");
await esbuild.build({ entryPoints: [entry], bundle: true, format: "esm", platform: "node", outfile: bundle, logLevel: "error", nodePaths: [path.join(root, "web/node_modules")] });
const m = await import(pathToFileURL(bundle).href);
rmSync(dir, { recursive: true, force: true });

const count = smoke ? 2000 : 20_000;
const words = ["budget", "meeting", "plan", "quarter", "review", "seats", "今天", "会议", "İstanbul", "straße"];
const segments = Array.from({ length: count }, (_, i) => ({
  id: `s${i}`,
  start_ms: i * 2500,
  end_ms: i * 2500 + 2200,
  speaker: (i % 7 < 4 ? 1 : 2),
  speaker_name: null,
  text: Array.from({ length: 6 + (i % 9) }, (_, k) => words[(i + k * 3) % words.length]).join(" ") + (i % 4 === 3 ? "." : ""),
}));

// Median and best of the runs: on a shared, loaded machine the best run is
// the closer estimate of the work itself, the median of what a user waits.
function summary(times) {
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], best: times[0] };
}
function median(fn, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    fn();
    times.push(performance.now() - t);
  }
  return summary(times);
}
async function medianAsync(fn, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    await fn();
    times.push(performance.now() - t);
  }
  return summary(times);
}
const per = (s, n) => ({ median: s.median / n, best: s.best / n });

const runs = smoke ? 2 : 21;
const paragraphs = m.groupTranscriptParagraphs(segments);
const regroup = median(() => m.groupTranscriptParagraphs(segments), runs);
// A keystroke grows the query by one letter: one search over every paragraph.
const find = per(median(() => {
  for (const q of ["b", "bu", "bud", "budg"]) m.findMatches(paragraphs, q);
}, runs), 4);
// A query outside ASCII goes through the case-insensitive expression.
const findUnicode = per(median(() => {
  for (const q of ["s", "st", "str", "stra", "straß"]) m.findMatches(paragraphs, q);
  for (const q of ["今", "今天"]) m.findMatches(paragraphs, q);
}, runs), 7);
const text = median(() => {
  m.buildSrt(segments);
  m.buildTxt(segments);
}, runs);
const texts = m.paragraphTexts(segments);
const docx = await medianAsync(() => m.buildDocx(texts), smoke ? 1 : 3);

// Reference on the same data in the same process: one serialisation of the
// transcript, so that a loaded machine's figures can be read as ratios.
const reference = median(() => JSON.stringify(segments), runs);

const rows = [
  ["regroup", regroup, 30],
  ["find per keystroke", find, 16],
  ["  non-ASCII query", findUnicode, 16],
  ["SRT + TXT", text, 100],
  ["Word package", docx, 3000],
];
console.log(`${count} segments, ${paragraphs.length} paragraphs`);
console.log(`reference (JSON of the segments) median ${reference.median.toFixed(1)} ms, best ${reference.best.toFixed(1)} ms; load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
for (const [name, s, target] of rows) {
  console.log(
    `${name.padEnd(20)} median ${s.median.toFixed(1).padStart(7)} ms, best ${s.best.toFixed(1).padStart(7)} ms   target < ${target} ms   best ${(s.best / target).toFixed(2)} of target   ${(s.median / reference.median).toFixed(2)}× reference (medians)`,
  );
}
