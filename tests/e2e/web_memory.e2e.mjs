// What pages shown and left keep in the web process, in the real window: the
// history page and the import page in turn by pointer clicks on the sidebar.
// A page left is garbage that the engine's collector, which goes by the size
// of the script heap, came to only after hours: each round kept some 30 KiB.
// The window has the engine collect in full at each memory poll while it is
// above the interface's level, so after the rounds the process comes back to
// where it stood before them. The poll is shortened here; the reading before
// is the lowest over a few polls, the one after is waited for.
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { openSession, pointerClickOn, scratchDir, waitFor } from "./driver.mjs";
import { programPid, webProcessOf } from "./desktop.mjs";
import { seedTranscript } from "./transcripts.mjs";

const dataHome = scratchDir("pmx-e2e-web-memory-");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const anonymousMiB = (pid) => Number(/^Anonymous:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]) / 1024;
const pollSeconds = 2;
const rounds = 600;

describe("pages shown and left in the real window", { timeout: 1_800_000 }, () => {
  let session;
  let close;
  let web;
  const js = (code, ...args) => session.executeScript(code, ...args);
  before(async () => {
    let driverPid;
    ({ session, close, driverPid } = await openSession({
      env: { XDG_DATA_HOME: dataHome, HOME: dataHome, PELMAROTIX_TEST_WEB_MEMORY_POLL_S: String(pollSeconds) },
    }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    for (let i = 0; i < 30; i++) {
      seedTranscript(database, `day-${i}`, { filePath: `/nowhere/day-${i}.wav`, lines: [[1, "The budget meeting starts now."], [2, "Please take your seats."]], stepMs: 2500, lengthMs: 2000 });
    }
    await js("location.reload()");
    await waitFor(() => js("return !!(window.__PMX_BRIDGE__ && document.querySelector('nav'))"), { timeout: 60_000, what: "the page again" });
    web = await waitFor(() => webProcessOf(programPid(driverPid)), { timeout: 60_000, what: "the web process" });
  });
  after(async () => {
    await close?.();
    rmSync(dataHome, { recursive: true, force: true });
  });

  // The scripts' texts stay the same for every round: the engine keeps
  // compiled code by its text, and new texts would be memory of their own.
  const goTo = async (to) => {
    await pointerClickOn(session, `document.querySelector('nav[aria-label=Navigation] a[href="' + args[0] + '"]')`, { what: `the sidebar's ${to}` }, to);
    await waitFor(
      () =>
        js(
          `const current = document.querySelector("nav[aria-label=Navigation] a[aria-current=page]")?.getAttribute("href");
           return current === arguments[0] && (current !== "/history" || !!document.querySelector("tr[data-task-id]"));`,
          to,
        ),
      { timeout: 60_000, what: `the page ${to}` },
    );
  };
  const lowestOver = async (ms) => {
    let lowest = Infinity;
    const end = Date.now() + ms;
    while (Date.now() < end) {
      lowest = Math.min(lowest, anonymousMiB(web));
      await new Promise((r) => setTimeout(r, 250));
    }
    return lowest;
  };

  it("come back down to where the process stood before them", async (t) => {
    for (let i = 0; i < 30; i++) for (const to of ["/history", "/"]) await goTo(to);
    const before = await lowestOver(4 * pollSeconds * 1000);
    for (let i = 0; i < rounds; i++) for (const to of ["/history", "/"]) await goTo(to);
    // Each round left 15-30 KiB (9-18 MiB over the rounds); the collector's
    // own swings are a few MiB, and the lowest reading while the polls come
    // is what the process holds.
    let after = Infinity;
    try {
      await waitFor(
        async () => {
          after = Math.min(after, await lowestOver(2 * pollSeconds * 1000));
          return after <= before + 6;
        },
        { timeout: 120_000, interval: 0, what: "the web process back at its level" },
      );
    } catch {
      assert.fail(`${rounds} rounds left the web process at ${after.toFixed(1)} MiB, ${(after - before).toFixed(1)} MiB above its ${before.toFixed(1)}`);
    }
    t.diagnostic(`before ${before.toFixed(1)} MiB, after ${after.toFixed(1)} MiB`);
  });
});
