// The whole history list in the real window at 30 000 stored transcripts, and
// what it does to the other commands. Per run:
//   list        `list_history` through the bridge, from the call to the parsed
//               array in the page's script (target <= 300 ms)
//   idle        a settings command's round trip (`get_ui_theme`) with nothing
//               else running: the mean of 100 calls one after another (the
//               page's clock counts whole milliseconds)
//   beside      the same round trip while a `list_history` runs: calls one
//               after another until the list has arrived, their mean (target:
//               within 2x idle) and the longest one
// Run under xvfb-run and dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/history_list_window.mjs
// (`taskset -c 0,1` in front for two cores; PMX_BENCH_RECORDS, PMX_BENCH_RUNS).
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { openSession, waitFor } from "../tests/e2e/driver.mjs";
import { median, seed, transcript } from "./history_seed.mjs";

const records = Number(process.env.PMX_BENCH_RECORDS ?? 30_000);
const runs = Number(process.env.PMX_BENCH_RUNS ?? 7);
const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-bench-history-list-"));
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
// Ids shaped like the program's own (36 characters), names and paths of a
// real recordings folder, ten segments each (all the preview reads).
const uuid = (i) => `0190a1b2-c3d4-7e5f-8a9b-${String(i).padStart(12, "0")}`;
const seeded = Array.from({ length: records }, (_, i) =>
  transcript(uuid(i), 10, { fileName: `Weekly planning meeting ${i}.m4a`, at: 1_700_000_000_000 + i * 1000 }),
);

const env = { XDG_DATA_HOME: dataHome, WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" };
const first = await openSession({ env });
try {
  await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
  await waitFor(() => first.session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 60_000, what: "the page" });
} finally {
  await first.close();
}
seed(database, seeded);

const { session, close } = await openSession({ env });
try {
  await session.manage().setTimeouts({ script: 300_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 60_000, what: "the page" });

  const measure = () =>
    session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const bridge = window.__PMX_BRIDGE__;
       const roundTrip = async () => { const t0 = performance.now(); await bridge.invoke("get_ui_theme"); return performance.now() - t0; };
       (async () => {
         let t0 = performance.now();
         for (let i = 0; i < 100; i++) await roundTrip();
         const idle = (performance.now() - t0) / 100;
         t0 = performance.now();
         const items = await bridge.invoke("list_history");
         const list = performance.now() - t0;
         const bytes = JSON.stringify(items).length;
         const beside = [];
         let arrived = false;
         t0 = performance.now();
         const listing = bridge.invoke("list_history").then((xs) => { arrived = performance.now() - t0; return xs; });
         while (!arrived) beside.push(await roundTrip());
         await listing;
         return { idle, list, listBeside: arrived, beside, count: items.length, bytes };
       })().then(done, (e) => done({ error: String(e) }));`,
    );

  const idle = [];
  const list = [];
  const besideMean = [];
  const besideWorst = [];
  let bytes = 0;
  for (let i = 0; i < runs; i++) {
    const r = await measure();
    if (r.error || r.count !== records) throw new Error(`measuring failed: ${JSON.stringify(r).slice(0, 400)}`);
    bytes = r.bytes;
    idle.push(r.idle);
    list.push(r.list);
    besideMean.push(r.beside.reduce((a, b) => a + b, 0) / r.beside.length);
    besideWorst.push(Math.max(...r.beside));
  }
  const show = (xs) => `min ${Math.min(...xs).toFixed(1)} / median ${median(xs).toFixed(1)} ms`;
  console.log(
    `${records} transcripts, answer ${(bytes / 1e6).toFixed(1)} MB as JSON; ${runs} runs; load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`,
  );
  console.log(`list_history through the bridge: ${show(list)}; target <= 300 ms`);
  console.log(`settings round trip idle (mean of each run): ${show(idle)}`);
  console.log(`settings round trip beside the list (mean of each run): ${show(besideMean)}; target <= 2x idle`);
  console.log(`settings round trip beside the list (longest of each run): ${show(besideWorst)}`);
  console.log(`beside / idle (medians): ${(median(besideMean) / median(idle)).toFixed(2)}`);
} finally {
  await close();
  rmSync(dataHome, { recursive: true, force: true });
}
