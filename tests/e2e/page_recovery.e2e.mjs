// How the window comes back when its web process ends, beyond a single end:
// an engine that fails on every page, a window the user minimised or put
// behind another, an end while the page is still loading again, and the
// dialogs the page had open.
//
// The engine ends the WebDriver session with the first web process, so the
// window is driven through WebDriver only up to the first kill; after it the
// test reads the window's tree, the display and the program's log.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { openSession, scratchDir, waitFor } from "./driver.mjs";
import { enableAccessibility, startTreeReader } from "./a11y.mjs";
import { alive, programPid, webProcessOf } from "./desktop.mjs";
import { ENDED_TITLE, killWebProcess, logOf, programWindow, secondStart, treeSays } from "./page_ends.mjs";

// The program's main loop answers on the bus (its actions are served there).
function answers() {
  try {
    execFileSync(
      "gdbus",
      ["call", "--session", "--dest", "app.pelmarotix", "--object-path", "/app/pelmarotix", "--method", "org.gtk.Actions.List", "--timeout", "20"],
      { timeout: 30_000, stdio: "ignore" },
    );
    return true;
  } catch {
    return false;
  }
}

// A window program started by the test, ended by it.
function started(command, args) {
  const child = spawn(command, args, { stdio: "ignore" });
  return { child, stop: () => child.exitCode === null && child.kill("SIGKILL") };
}

const rootProperty = (name) => {
  try {
    return execFileSync("xprop", ["-root", name], { encoding: "utf8", timeout: 10_000 });
  } catch {
    return "";
  }
};
const windowState = (id) => execFileSync("xprop", ["-id", id, "_NET_WM_STATE"], { encoding: "utf8", timeout: 10_000 });
const minimised = (id) => windowState(id).includes("_NET_WM_STATE_HIDDEN");
const activeWindow = () => Number.parseInt(rootProperty("_NET_ACTIVE_WINDOW").match(/window id # (0x[0-9a-f]+)/)?.[1] ?? "0", 16);

// The window manager of a desktop, in the test's display.
async function startWindowManager() {
  const wm = started("openbox", ["--sm-disable"]);
  await waitFor(() => rootProperty("_NET_SUPPORTING_WM_CHECK").includes("window id"), { timeout: 30_000, what: "the window manager" });
  return wm;
}

// The program's first page, up: the interface has shown its window.
const interfaceUp = (session) =>
  waitFor(() => session.executeScript("return document.documentElement.dataset.windowShown === 'true'").catch(() => false), {
    timeout: 120_000,
    what: "the interface up",
  });

// The page's web process up after a reload, as its log line says it: what
// the new page did with the window (shown or held).
const pageUpAgain = (dataHome, from) =>
  waitFor(() => /page_reloaded [^\n]*\n[\s\S]*\[app\]\[ui\] window_show(n|_held)/.test(logOf(dataHome).slice(from)), {
    timeout: 120_000,
    what: "the page up again",
  });

// The program of one suite, started before its tests with the tree's reader
// (and a window manager when asked), ended after them. The suite's tests
// read what was opened from the answered object.
function programForSuite(prefix, { env = {}, windowManager = false } = {}) {
  const suite = { dataHome: scratchDir(prefix), stops: [] };
  before(async () => {
    const restoreAccessibility = enableAccessibility();
    suite.stops.push(restoreAccessibility);
    if (windowManager) suite.stops.push((await startWindowManager()).stop);
    const { session, close, driverPid } = await openSession({ env: { XDG_DATA_HOME: suite.dataHome, ...env } });
    suite.stops.push(close);
    Object.assign(suite, { session, program: programPid(driverPid) });
    suite.stops.push(() => alive(suite.program) && process.kill(suite.program, "SIGKILL"));
    const reader = await startTreeReader("pelmarotix");
    suite.stops.push(() => reader.close());
    suite.reader = reader;
  });
  after(async () => {
    for (const stop of suite.stops.reverse()) await stop();
  });
  return suite;
}

describe("an engine that fails on every page", { timeout: 400_000 }, () => {
  const suite = programForSuite("pmx-e2e-recovery-loop-");

  it("starts a few web processes a minute, answers throughout, and a second start shows a live page", async () => {
    const { session, program, reader, dataHome } = suite;
    await interfaceUp(session);
    // Each new web process is killed a second after it appears (sooner,
    // before its first handshake, the engine itself would end the program).
    const seen = new Map(); // pid → when first seen
    const began = Date.now();
    while (Date.now() - began < 60_000) {
      const web = webProcessOf(program);
      if (web && !seen.has(web)) seen.set(web, Date.now());
      if (web && Date.now() - seen.get(web) >= 1000 && alive(web)) process.kill(web, "SIGKILL");
      assert.ok(alive(program), "the program lives");
      assert.ok(answers(), "the program answers on the bus");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const log = logOf(dataHome);
    assert.ok(seen.size <= 12, `${seen.size} web processes in the minute`);
    assert.ok(seen.size >= 3, `the window kept trying (${seen.size} web processes)`);
    // One line for each end, each with its wait, and the waits grow.
    const waits = [...log.matchAll(/web_process_terminated reason=crashed [^\n]* step=(\d+) wait_ms=(\d+)\n/g)].map((m) => Number(m[2]));
    assert.ok(waits.length >= 3 && waits.length <= 12, `ends logged: ${waits}`);
    assert.deepEqual(waits.slice(0, 4), [1000, 2000, 4000, 8000].slice(0, Math.min(4, waits.length)));
    assert.equal(log.match(/ended_page_shown/g)?.length, 1, "the program's page said once, then loaded again quietly");

    // The kills stop; the program now waits a while before it loads again.
    // A second start loads at once: a live page within 10 s.
    const asked = Date.now();
    assert.equal(await secondStart(dataHome), 0);
    await waitFor(
      async () => {
        const web = webProcessOf(program);
        return web && !seen.has(web) && alive(web) && (await treeSays(reader, [ENDED_TITLE, "Try again"])());
      },
      { timeout: 10_000 - (Date.now() - asked), interval: 100, what: "a live page after the second start" },
    );
    assert.ok(alive(program), "the same program");
  });
});

// Minimises a window as a task bar does (ICCCM's iconify request to the window manager).
const ICONIFY = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
sent = x.XIconifyWindow(d, int(sys.argv[1], 16), 0)
x.XFlush(d)
sys.exit(0 if sent else 1)
`;

describe("a window the user put away, whose page ends", { timeout: 400_000 }, () => {
  const suite = programForSuite("pmx-e2e-recovery-wm-", { windowManager: true });
  let other;
  after(() => other?.stop());
  it("is left as it was through the reload: behind the window in use, or minimised, and takes no focus", async () => {
    const { session, program, dataHome } = suite;
    await interfaceUp(session);
    const id = await waitFor(programWindow, { timeout: 30_000, what: "the program's window" });
    // The user goes on in another window, in front, with the focus.
    other = started("xmessage", ["-title", "other work", "-geometry", "300x100+10+10", "other work"]);
    const otherId = await waitFor(
      () => {
        const match = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).match(/^\s*(0x[0-9a-f]+) "other work"/m);
        return match ? Number.parseInt(match[1], 16) : null;
      },
      { timeout: 30_000, what: "the other window" },
    );
    await waitFor(() => activeWindow() === otherId, { timeout: 30_000, what: "the other window focused" });
    const rows = [
      ["behind the window in use", false],
      ["minimised", true],
    ];
    for (const [how, minimise] of rows) {
      if (minimise) {
        execFileSync("/usr/bin/python3", ["-c", ICONIFY, id], { timeout: 30_000 });
        await waitFor(() => minimised(id), { timeout: 30_000, what: "the window minimised" });
      }
      const from = logOf(dataHome).length;
      await killWebProcess(program);
      await pageUpAgain(dataHome, from);
      // The new page's window calls are answered before it logs; one more
      // round trip through the program's main loop, then the display is read.
      assert.ok(answers());
      assert.equal(minimised(id), minimise, `${how}: ${windowState(id)}`);
      assert.equal(activeWindow(), otherId, `${how}: the other window keeps the focus`);
      assert.match(logOf(dataHome).slice(from), /\[app\]\[ui\] window_show_held/, `${how}: the new page left the window as it was`);
    }
    assert.ok(alive(program));
  });
});

describe("a page that ends while it loads again", { timeout: 400_000 }, () => {
  const suite = programForSuite("pmx-e2e-recovery-route-", {
    // The page loaded again is held back a while: the interface has not
    // written its route into the address yet when it ends.
    env: { PELMAROTIX_TEST_RELOAD_HOLD_MS: "20000" },
  });

  it("comes back at the route the interface last reported", async () => {
    const { session, program, reader, dataHome } = suite;
    await interfaceUp(session);
    await session.executeScript(`window.__PMX_NAVIGATE__("/history");`);
    await waitFor(treeSays(reader, ["No completed transcriptions"]), { timeout: 60_000, what: "the history page" });
    const from = logOf(dataHome).length;
    const first = await killWebProcess(program);
    await waitFor(() => /page_reloaded route=\/history /.test(logOf(dataHome).slice(from)), { timeout: 60_000, what: "the reload" });
    // The new web process, a second after it appeared, while its page is held.
    const second = await waitFor(() => {
      const web = webProcessOf(program);
      return web && web !== first ? web : null;
    }, { timeout: 60_000, what: "the new web process" });
    const seenAt = Date.now();
    await waitFor(() => Date.now() - seenAt >= 1000, { timeout: 5_000, what: "a second" });
    assert.doesNotMatch(logOf(dataHome).slice(from), /page_reloaded[^\n]*\n[\s\S]*window_show/, "the page is still held");
    process.kill(second, "SIGKILL");
    await waitFor(() => /recent_ends=2 /.test(logOf(dataHome).slice(from)), { timeout: 60_000, what: "the second end" });
    const log = logOf(dataHome).slice(from);
    assert.match(log, /web_process_terminated reason=crashed route=\/history recent_ends=2 /);
    await waitFor(treeSays(reader, ["No completed transcriptions"]), { timeout: 120_000, what: "the history page again" });
    assert.match(logOf(dataHome).slice(from), /recent_ends=2 [^\n]*\n[\s\S]*page_reloaded route=\/history /);
    assert.ok(alive(program));
  });
});

// No scripted answers: the real dialogs.
describe("dialogs open when the page ends", { timeout: 400_000 }, () => {
  const suite = programForSuite("pmx-e2e-recovery-dialogs-");

  it("close with the page that asked for them, whose answer could reach nothing", async () => {
    const { session, program, reader, dataHome } = suite;
    await interfaceUp(session);
    const titles = ["Export the test transcript", "A question of the page"];
    await session.executeScript(`
      window.__PMX_BRIDGE__.invoke("shell:dialog.save", { title: ${JSON.stringify(titles[0])}, defaultPath: "t.txt" });
      window.__PMX_BRIDGE__.invoke("shell:dialog.message", { title: ${JSON.stringify(titles[1])}, message: "Go on?", buttons: "ok_cancel" });`);
    const open = () => {
      const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
      return titles.filter((title) => tree.includes(`"${title}"`));
    };
    await waitFor(() => open().length === 2, { timeout: 60_000, what: "both dialogs on the screen" });
    const from = logOf(dataHome).length;
    await killWebProcess(program);
    await waitFor(() => open().length === 0, { timeout: 60_000, what: "the dialogs closed with their page" });
    await pageUpAgain(dataHome, from);
    assert.deepEqual(open(), [], "none came back with the new page");
    assert.ok(alive(program));
  });
});
