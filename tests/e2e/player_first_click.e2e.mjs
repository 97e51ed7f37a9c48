// The result page's player in the real window: Play clicked the very moment
// its controls enable on a record just opened from History starts playback,
// every time. The click is the pointer's, aimed where the button is at that
// moment, as a person's is (a script's click is no user gesture, and a
// WebDriver element click finds the element wherever it has moved).
// Record after record is played by one and the same media element: the web
// engine gives each element a session-bus connection of its own, kept until
// the element is collected, so one element per record piled them up in the
// web process over a day.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { createRequire } from "node:module";
import { openSession, pointerClick, root, scratchDir, waitFor } from "./driver.mjs";
import { localSocketsByPeer, programPid, webProcessOf } from "./desktop.mjs";
import { seedTranscript } from "./transcripts.mjs";

const dataHome = scratchDir("pmx-e2e-first-click-");
const home = path.join(dataHome, "home");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const runs = 20;
const play = '[data-testid=source-player] button[aria-label="Play"]';
const { By } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");

// The process's connections to the session bus (and any other bus daemon's).
const busConnections = (pid) =>
  Object.entries(localSocketsByPeer(pid)).reduce((n, [peer, count]) => (/ to (.+\+)?dbus-daemon(\+|$)/.test(peer) ? n + count : n), 0);

// A row replaced by a render between finding and clicking is looked up again.
const clicked = (element) =>
  element.click().then(
    () => true,
    (e) => {
      if (/stale|intercepted|not interactable/i.test(e.name + e.message)) return false;
      throw e;
    },
  );

describe("Play at the first click", { timeout: 600_000 }, () => {
  let session;
  let close;
  let web;

  before(async () => {
    mkdirSync(home, { recursive: true });
    // No sound card here: GStreamer plays into ALSA's null device.
    writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    const wav = path.join(dataHome, "tone.wav");
    execFileSync("sox", ["-n", "-r", "16000", "-c", "1", wav, "synth", "20", "sine", "440", "vol", "0.1"]);
    let driverPid;
    ({ session, close, driverPid } = await openSession({ env: { XDG_DATA_HOME: dataHome, HOME: home } }));
    const program = programPid(driverPid);
    web = await waitFor(() => webProcessOf(program), { timeout: 60_000, what: "the web process" });
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => existsSync(database), { timeout: 60_000, what: "the database" });
    for (let i = 0; i < runs; i++) {
      seedTranscript(database, `rec-${i}`, { filePath: wav, lines: [[null, `Record ${i}.`]], stepMs: 3000, lengthMs: 3000 });
    }
    // The interface reads the history at its start: start it again.
    // The old document is marked, so that its answers are not taken for the new one's.
    await session.executeScript("window.__pmxBeforeReload = true; location.reload();");
    await waitFor(() => session.executeScript("return !window.__pmxBeforeReload && !!window.__PMX_NAVIGATE__ && !document.querySelector('#root[data-first-page]')").catch(() => false), {
      timeout: 60_000,
      what: "the page loaded again",
    });
  });
  after(async () => {
    await close?.();
  });

  // Where the button is the moment it enables, as a person aims at it, then
  // a click of the pointer there; playback of record `i` is required. Also
  // told: whether the page was still moving at that moment.
  async function clickPlayWhenEnabled(i) {
    const at = await session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const button = () => document.querySelector(arguments[0]);
       (async () => {
         while (!(button() && !button().disabled)) await new Promise((r) => setTimeout(r, 0));
         const r = button().getBoundingClientRect();
         const nav = document.querySelector("nav[aria-label=Navigation]");
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
           sidebar: { width: Math.round(nav.getBoundingClientRect().width), moving: nav.getAnimations().length } };
       })().then(done, (e) => done(String(e)));`,
      play,
    );
    await session.actions().move({ x: at.x, y: at.y }).click().perform();
    let state;
    try {
      await waitFor(
        async () => {
          state = await session.executeScript(
            `const a = document.querySelector("[data-testid=source-player] audio");
             if (a) window.__pmxFirstMedia ??= a;
             return a && { t: a.currentTime, paused: a.paused, readyState: a.readyState, error: a.error && a.error.code,
               shown: document.querySelector("[data-testid=player-time]").textContent, same: a === window.__pmxFirstMedia,
               media: document.querySelectorAll("audio, video").length };`,
          );
          return state && !state.paused && state.t > 0.3;
        },
        { timeout: 30_000, what: `playback of record ${i}` },
      );
    } catch (e) {
      throw new Error(`${e.message}: player ${JSON.stringify(state)}, sidebar when Play enabled ${JSON.stringify(at.sidebar)}`);
    }
    return { ...state, sidebar: at.sidebar };
  }

  it(`plays on a click the moment the controls enable, ${runs} times, with one media element`, async () => {
    const busAtStart = busConnections(web);
    for (let i = 0; i < runs; i++) {
      // Opened from History as a person does: a click on its name.
      await session.executeScript('window.__PMX_NAVIGATE__("/history");');
      await waitFor(
        async () => {
          const [row] = await session.findElements(By.css(`tr[data-task-id="rec-${i}"] [data-testid=history-open]`));
          return row ? clicked(row) : false;
        },
        { timeout: 60_000, interval: 0, what: `the row of record ${i}` },
      );
      const state = await clickPlayWhenEnabled(i);
      assert.deepEqual([state.same, state.media], [true, 1], `record ${i} has a media element of its own: ${JSON.stringify(state)}`);
    }
    // Still on the last record's page, so nothing waits for a collection:
    // the web process holds the one element's bus connection beyond its own,
    // and that one is there to be seen (a count that found none would pass
    // whatever the page held).
    const busAtEnd = busConnections(web);
    assert.ok(busAtEnd >= 1 && busAtEnd <= busAtStart + 1, `bus connections of the web process: ${busAtStart} at the start, ${busAtEnd} after ${runs} records`);
  });

  // History left for the next record at once, within the 300 ms the sidebar
  // takes to unfold there by hand: the record's page opens with it folded
  // and still.
  it("plays at the first click on a record opened while the sidebar still unfolds", async () => {
    const sidebar = () =>
      session.executeScript(`const nav = document.querySelector("nav[aria-label=Navigation]");
        return { width: Math.round(nav.getBoundingClientRect().width), moving: nav.getAnimations().length };`);
    const toggle = () => session.executeScript(`return document.querySelector("[data-testid=title-bar] button");`);
    // Whether the sidebar still moves when a row takes the press.
    await session.executeScript(`document.addEventListener("click", (e) => {
        const nav = document.querySelector("nav[aria-label=Navigation]");
        if (e.target.closest("tr[data-task-id]")) window.__pmxUnfoldingAtOpen ??= nav.getAnimations().length > 0;
      }, { capture: true });`);
    for (let i = 0; i < 10; i++) {
      // The row pressed at its date: the table moves right as the sidebar
      // unfolds, and a point there stays on the row's name or date, both of
      // which open it.
      const row = `tr[data-task-id="rec-${i}"] td[title]`;
      let unfolding = false;
      // Pressed within the 300 ms the unfolding takes; on a loaded machine the
      // second press can come later, and the record is then opened again.
      for (let attempt = 0; attempt < 5 && !unfolding; attempt++) {
        await session.executeScript('window.__PMX_NAVIGATE__("/history");');
        await waitFor(() => session.executeScript("return !!document.querySelector(arguments[0]);", row), { timeout: 60_000, what: `the row of record ${i}` });
        // Folded by hand once it is still, and left to finish.
        const still = await waitFor(async () => {
          const now = await sidebar();
          return now.moving === 0 && now;
        }, { timeout: 30_000, what: "the sidebar still" });
        if (still.width > 56) await pointerClick(session, await toggle());
        await waitFor(async () => {
          const now = await sidebar();
          return now.width === 56 && now.moving === 0;
        }, { timeout: 30_000, what: "the sidebar folded" });
        await session.executeScript("window.__pmxUnfoldingAtOpen = null;");
        // Scrolled to first, as a user scrolls to the row before pressing it.
        const cell = await session.executeScript("const c = document.querySelector(arguments[0]); c.scrollIntoView({ block: 'nearest' }); return c;", row);
        const button = await toggle();
        await session.actions({ async: true }).move({ origin: button }).press().release().move({ origin: cell }).press().release().perform();
        const pressed = await waitFor(
          () => session.executeScript("const u = window.__pmxUnfoldingAtOpen; return u === null ? null : { unfolding: u };"),
          { what: `the press on record ${i}` },
        );
        unfolding = pressed.unfolding;
      }
      assert.equal(unfolding, true, "the sidebar did not unfold on History");
      const state = await clickPlayWhenEnabled(i);
      assert.deepEqual(state.sidebar, { width: 56, moving: 0 }, `record ${i}: the sidebar when Play enabled`);
    }
  });
});
