// Events from the back end in the real window: the page listens to one event
// and the back end sends it, each time with a payload of its own (as task
// progress, live-recording levels and AI changes are), in rounds of
// PMX_BENCH_EVENTS (20 000 by default). Reported: the web process's resident
// memory after each round, after full collections, and the growth per
// thousand events after the first round (target: none beyond noise; every
// event costs memory only while it is handled). Run under xvfb-run and
// dbus-run-session:
//   PMX_BINARY=build/src/pelmarotix xvfb-run -a dbus-run-session -- node bench/event_stream_window.mjs
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { inPage, openSession, scratchDir, waitFor } from "../tests/e2e/driver.mjs";
import { programPid, webProcessOf } from "../tests/e2e/desktop.mjs";
import { fullCollections } from "./collections.mjs";

const perRound = Number(process.env.PMX_BENCH_EVENTS ?? 20_000);
const rounds = Number(process.env.PMX_BENCH_ROUNDS ?? 4);
const dataHome = scratchDir("pmx-bench-events-");
const home = path.join(dataHome, "home");
mkdirSync(home, { recursive: true });
writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");

const rssKiB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

const opened = await openSession({ env: { XDG_DATA_HOME: dataHome, HOME: home } });
const { session } = opened;
try {
  await session.manage().setTimeouts({ script: 600_000, pageLoad: 60_000, implicit: 0 });
  await waitFor(() => session.executeScript("return !!window.__PMX_BRIDGE__"), { timeout: 60_000, what: "the bridge" });
  const web = await waitFor(() => webProcessOf(programPid(opened.driverPid)), { timeout: 60_000, what: "the web process" });
  await inPage(
    session,
    `window.__pmxTicks = 0;
     await window.__PMX_BRIDGE__.listen("bench://tick", () => window.__pmxTicks++);
     return true;`,
  );
  // The page asks the back end to send each event (the same road as the
  // back end's own events), a few dozen in flight at a time.
  const round = (from) =>
    inPage(
      session,
      `const [from, count] = args;
       const target = window.__pmxTicks + count;
       for (let i = 0; i < count; i += 50) {
         const batch = [];
         for (let j = i; j < Math.min(count, i + 50); j++)
           batch.push(window.__PMX_BRIDGE__.invoke("shell:event.emit", { event: "bench://tick", payload: { n: from + j, progress: Math.random(), text: "segment " + (from + j) } }));
         await Promise.all(batch);
       }
       const deadline = performance.now() + 60000;
       while (window.__pmxTicks < target && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
       return window.__pmxTicks >= target;`,
      from,
      perRound,
    );
  const collect = () =>
    inPage(
      session,
      `${fullCollections({ keptRounds: 12, rows: 500 })}
       return true;`,
    );
  // The least resident figure in the 20 s after the collections.
  const settled = async () => {
    await collect();
    let least = rssKiB(web);
    for (let i = 0; i < 10; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      least = Math.min(least, rssKiB(web));
    }
    return least;
  };
  const series = [{ events: 0, rssKiB: await settled() }];
  const began = Date.now();
  for (let i = 0; i < rounds; i++) {
    if ((await round(i * perRound)) !== true) throw new Error(`round ${i}: events missing`);
    series.push({ events: (i + 1) * perRound, rssKiB: await settled() });
  }
  const first = series[1];
  const last = series.at(-1);
  console.log(
    JSON.stringify({
      eventsPerRound: perRound,
      seconds: (Date.now() - began) / 1000,
      kiBPerThousandEventsAfterFirstRound: +(((last.rssKiB - first.rssKiB) / (last.events - first.events)) * 1000).toFixed(1),
      series,
    }),
  );
} finally {
  await opened.close();
  rmSync(dataHome, { recursive: true, force: true });
}
