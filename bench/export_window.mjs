// Batch TXT export of 100 history records in the real window: History's
// "Select page", Export selected, TXT, into a folder picked in the (scripted)
// folder dialog, timed in the page from the menu choice to the success toast.
// Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/export_window.mjs
// Reference in the same window: the same bridge calls made straight from a
// script for every record (read the transcript, join the path, check it, write
// it create-new), with the text joined by hand: the back end, the bridge and
// the disk without the page's export work.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";
import { median, seed, transcript } from "./history_seed.mjs";

const records = 100;
const segments = Number(process.env.PMX_BENCH_SEGMENTS ?? 300);
const runs = Number(process.env.PMX_BENCH_RUNS ?? 3);
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-export-"));
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const folders = Array.from({ length: runs }, (_, i) => [path.join(dataHome, `out-${i}`), path.join(dataHome, `ref-${i}`)]);
for (const pair of folders) for (const folder of pair) mkdirSync(folder);
// Two records per file name, so half the files take a numbered name.
const seeded = Array.from({ length: records }, (_, i) => transcript(`r${i}`, segments, { fileName: `call ${i % 50}.m4a`, at: 1000 + i }));

// The page reads the history once at start: a first run makes the database,
// the records go in while the program is down, the second run measures.
const first = await openSession({ env: { XDG_DATA_HOME: dataHome, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } });
try {
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => first.session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 60_000, what: "the page" });
} finally {
  await first.close();
}
seed(database, seeded);

const { session, close } = await openSession({
  env: {
    XDG_DATA_HOME: dataHome,
    PELMAROTIX_TEST_DIALOGS: JSON.stringify({ open: folders.flatMap(([out, ref]) => [[out], [ref]]) }),
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
  },
});
try {
  await session.manage().setTimeouts({ script: 300_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__ && !!window.__PMX_NAVIGATE__"), { timeout: 60_000, what: "the page" });

  const exportPage = () =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const until = async (probe) => { for (;;) { const v = probe(); if (v) return v; await new Promise((r) => setTimeout(r, 5)); } };
       (async () => {
         window.__PMX_NAVIGATE__("/");
         await until(() => !document.querySelector('input[aria-label="Select page"]'));
         window.__PMX_NAVIGATE__("/history");
         const all = await until(() => {
           const box = document.querySelector('input[aria-label="Select page"]');
           return box && !box.disabled && document.querySelectorAll("tr[data-task-id]").length === ${records} ? box : null;
         });
         if (!all.checked) all.click();
         await until(() => document.querySelector('[data-testid="selected-count"]')?.textContent === "${records} selected");
         (await until(() => { const b = document.querySelector('button[aria-label="Export selected"]'); return b && !b.disabled ? b : null; })).click();
         // A toast of the run before must not end this one.
         await until(() => ![...document.querySelectorAll("[role=status],[role=alert]")].some((t) => t.textContent.includes("Exported")));
         const txt = await until(() => [...document.querySelectorAll('button[role="menuitem"]')].find((b) => b.textContent === "TXT text"));
         const t0 = performance.now();
         txt.click();
         const toast = await until(() => [...document.querySelectorAll("[role=status],[role=alert]")].find((t) => t.textContent.includes("Exported")));
         return { ms: performance.now() - t0, toast: toast.textContent };
       })().then(done, (e) => done({ error: String(e) }));`,
    );

  const exportByScript = () =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const bridge = window.__PMX_BRIDGE__;
       const utf8 = new TextEncoder();
       const base64 = (bytes) => { let s = ""; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000)); return btoa(s); };
       (async () => {
         const t0 = performance.now();
         const [folder] = await bridge.invoke("shell:dialog.open", { directory: true });
         const pick = performance.now() - t0;
         for (let i = 0; i < ${records}; i++) {
           const result = await bridge.invoke("get_transcription_result", { taskId: "r" + i });
           const text = "\\uFEFF" + result.segments.map((s) => s.text).join("\\r\\n") + "\\r\\n";
           for (let n = 1; ; n++) {
             const file = await bridge.invoke("shell:path.join", { paths: [folder, "call " + (i % 50) + (n > 1 ? " (" + n + ")" : "") + ".txt"] });
             if (await bridge.invoke("shell:fs.exists", { path: file })) continue;
             await bridge.invoke("shell:fs.write_file", { path: file, base64: base64(utf8.encode(text)), createNew: true });
             break;
           }
         }
         return { ms: performance.now() - t0 - pick };
       })().then(done, (e) => done({ error: String(e) }));`,
    );

  const timed = [];
  const reference = [];
  for (let i = 0; i < runs; i++) {
    const page = await exportPage();
    if (page.error || !page.toast.includes(`Exported ${records} files`)) throw new Error(`export failed: ${JSON.stringify(page)}`);
    const written = readdirSync(folders[i][0]);
    if (written.length !== records) throw new Error(`${written.length} files written, expected ${records}`);
    timed.push(page.ms);
    const ref = await exportByScript();
    if (ref.error) throw new Error(`reference failed: ${ref.error}`);
    reference.push(ref.ms);
  }

  console.log(`${records} records of ${segments} segments, TXT; load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  console.log(
    `batch export: median ${median(timed).toFixed(0)} ms (runs ${timed.map((x) => x.toFixed(0)).join(", ")}); target < 10000 ms; ` +
      `reference (the same bridge calls from a script) median ${median(reference).toFixed(0)} ms (runs ${reference.map((x) => x.toFixed(0)).join(", ")}); ` +
      `${(median(timed) / median(reference)).toFixed(2)}× reference`,
  );
} finally {
  await close();
  rmSync(dataHome, { recursive: true, force: true });
}
