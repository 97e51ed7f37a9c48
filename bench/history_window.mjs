// Search as you type on the history page of the real window, 10 000 stored
// transcripts of 20 segments (200 000 segment rows). The query "call 123" is
// typed a key at a time, 40 ms apart; per run:
//   keystroke   the page's own work for one key, from the input event to the
//               end of the frame it causes (median over the keys)
//   hits        from the last key to the 11 matching rows on screen, less the
//               200 ms pause the page waits before it asks (target <= 100 ms)
//   command     the same search through the bridge alone, from a script
// Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/history_window.mjs
// (`taskset -c 0,1` in front for two cores).
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";
import { median, seed, transcript } from "./history_seed.mjs";

const records = Number(process.env.PMX_BENCH_RECORDS ?? 10_000);
const runs = Number(process.env.PMX_BENCH_RUNS ?? 5);
const query = "call 123";
const pauseMs = 200;
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-history-"));
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const seeded = Array.from({ length: records }, (_, i) => transcript(`r${i}`, 20, { fileName: `call ${i}.m4a`, at: 1000 + i }));
const expected = seeded.filter((r) => r.fileName.includes(query)).map((r) => r.id);

const first = await openSession({ env: { XDG_DATA_HOME: dataHome, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } });
try {
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => first.session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 60_000, what: "the page" });
} finally {
  await first.close();
}
seed(database, seeded);

const { session, close } = await openSession({ env: { XDG_DATA_HOME: dataHome, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } });
try {
  await session.manage().setTimeouts({ script: 300_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });

  const typeQuery = () =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const expected = new Set(${JSON.stringify(expected)});
       const until = async (probe) => { for (;;) { const v = probe(); if (v) return v; await new Promise((r) => setTimeout(r, 2)); } };
       const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
       const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       const rows = () => [...document.querySelectorAll("tr[data-task-id]")];
       (async () => {
         window.__PMX_NAVIGATE__("/");
         await until(() => !document.querySelector('[data-testid="history-page"]'));
         window.__PMX_NAVIGATE__("/history");
         const box = await until(() => { const b = document.querySelector('input[type="search"]'); return b && !b.disabled ? b : null; });
         await until(() => rows().length === 100);
         await frame();
         const keys = [];
         let last = 0;
         for (let i = 1; i <= ${JSON.stringify(query)}.length; i++) {
           const t0 = performance.now();
           setValue.call(box, ${JSON.stringify(query)}.slice(0, i));
           box.dispatchEvent(new Event("input", { bubbles: true }));
           last = t0;
           await frame();
           keys.push(performance.now() - t0);
           const rest = 40 - (performance.now() - t0);
           if (rest > 0 && i < ${JSON.stringify(query)}.length) await new Promise((r) => setTimeout(r, rest));
         }
         await until(() => { const r = rows(); return r.length === expected.size && r.every((row) => expected.has(row.dataset.taskId)); });
         await frame();
         return { keys, hits: performance.now() - last };
       })().then(done, (e) => done({ error: String(e) }));`,
    );

  const byCommand = () =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const t0 = performance.now();
         const ids = await window.__PMX_BRIDGE__.invoke("search_history", { query: ${JSON.stringify(query)} });
         return { ms: performance.now() - t0, count: ids.length };
       })().then(done, (e) => done({ error: String(e) }));`,
    );

  const keystroke = [];
  const hits = [];
  const command = [];
  for (let i = 0; i < runs; i++) {
    const typed = await typeQuery();
    if (typed.error) throw new Error(`typing failed: ${typed.error}`);
    keystroke.push(median(typed.keys));
    hits.push(typed.hits - pauseMs);
    const ref = await byCommand();
    if (ref.error || ref.count !== expected.length) throw new Error(`command failed: ${JSON.stringify(ref)}`);
    command.push(ref.ms);
  }
  const show = (xs) => `min ${Math.min(...xs).toFixed(0)} / median ${median(xs).toFixed(0)} ms`;
  console.log(`${records} transcripts of 20 segments, query "${query}" (${expected.length} hits); load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  console.log(`keystroke (page work per key): ${show(keystroke)}`);
  console.log(`last key -> hits shown, after the ${pauseMs} ms pause: ${show(hits)}; target <= 100 ms`);
  console.log(`the command through the bridge alone: ${show(command)}`);
} finally {
  await close();
  rmSync(dataHome, { recursive: true, force: true });
}
