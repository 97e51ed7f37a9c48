// The window's web process ended from outside (kill -9 is what an engine
// fault or the out-of-memory killer does to it): the same program loads its
// page again where it was, and a page that keeps ending gives way to the
// program's own page instead of a reload loop.
//
// The engine ends the WebDriver session with the web process (its next call
// answers "no such session"), so the window is driven through WebDriver only
// up to the first kill; after it the test reads the window as a screen
// reader does (the accessibility tree), presses its buttons the same way,
// and reads the program's log and its display.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { bridgeCall, openSession, scratchDir, waitFor } from "./driver.mjs";
import { enableAccessibility, startTreeReader } from "./a11y.mjs";
import { alive, programPid, startWatcher, webProcessOf } from "./desktop.mjs";
import { ENDED_TITLE, killWebProcess, logOf, press, programWindow, secondStart, treeSays, windowShown } from "./page_ends.mjs";
import { seedTranscript } from "./transcripts.mjs";

// Ends the page until the program's page shows: the window ends three times
// within the minute at most before it does.
async function endUntilEndedPage(program, reader, pageText) {
  for (let kill = 1; kill <= 3; kill++) {
    await killWebProcess(program);
    const state = await waitFor(
      async () => {
        if (await treeSays(reader, [ENDED_TITLE])()) return "ended";
        return (await treeSays(reader, [pageText], [ENDED_TITLE])()) && webProcessOf(program) ? "reloaded" : null;
      },
      { timeout: 90_000, what: `the page back, or the program's page, after end ${kill}` },
    );
    if (state === "ended") return kill;
  }
  return null;
}

describe("a web process that ends", { timeout: 400_000 }, () => {
  const dataHome = scratchDir("pmx-e2e-web-");
  const exported = path.join(dataHome, "exported-logs.txt");
  let session;
  let close;
  let program;
  let reader;
  let restoreAccessibility;

  before(async () => {
    restoreAccessibility = enableAccessibility();
    let driverPid;
    ({ session, close, driverPid } = await openSession({
      env: { XDG_DATA_HOME: dataHome, PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [exported] }) },
    }));
    program = programPid(driverPid);
    reader = await startTreeReader("pelmarotix");
  });
  after(async () => {
    reader?.close();
    // The session is gone with the first web process; the program ends here.
    if (program && alive(program)) process.kill(program, "SIGKILL");
    await close?.();
    restoreAccessibility?.();
  });

  it("draws its page again at the route it showed, in the same program, with what the back end holds now", async () => {
    assert.ok(program > 0 && alive(program), "the program under test");
    await session.executeScript(`window.__PMX_NAVIGATE__("/history");`);
    await waitFor(treeSays(reader, ["No completed transcriptions"]), { timeout: 60_000, what: "the history page" });
    // Stored while the page is up: only a page that reads the back end anew lists it.
    seedTranscript(path.join(dataHome, "app.pelmarotix", "pelmarotix.db"), "while-away", {
      filePath: "/nowhere/while-away.wav",
      lines: [[1, "stored while the page was gone"]],
      stepMs: 1000,
      lengthMs: 900,
    });
    const logBefore = logOf(dataHome).length;
    await reader.events();
    const killed = await killWebProcess(program);

    // The history page again, with the record stored meanwhile, and the
    // notice, as the tree holds it or as a screen reader heard it come.
    let heard = "";
    await waitFor(
      async () => {
        heard += JSON.stringify(await reader.events().catch(() => []));
        const said = await treeSays(reader, ["Select while-away.wav"])();
        return said && `${said}${heard}`.includes("The window was reloaded. Nothing was lost: your work went on in the background.");
      },
      { timeout: 90_000, what: "the history page again, with the new record and the notice" },
    );
    assert.ok(alive(program), "the same program drew it");
    const web = webProcessOf(program);
    assert.ok(web && web !== killed, "a new web process");
    const log = logOf(dataHome).slice(logBefore);
    assert.match(log, /\[WARN\]\[pelmarotix_lib::shell\] \[shell\]\[window\] web_process_terminated reason=crashed route=\/history recent_ends=1 step=1 wait_ms=1000\n/);
    assert.match(log, /\[INFO\]\[pelmarotix_lib::shell\] \[shell\]\[window\] page_reloaded route=\/history hidden=false\n/);
    assert.ok(windowShown(), "the window stayed on the screen");
  });

  it("shows the program's own page when the page keeps ending, and tries again from it", async () => {
    const logBefore = logOf(dataHome).length;
    const ends = await endUntilEndedPage(program, reader, "Select while-away.wav");
    assert.ok(ends !== null && ends <= 2, `the program's page at the third end within the minute (after ${ends} more)`);
    const said = await treeSays(reader, [ENDED_TITLE])();
    assert.match(said, /ended 3 times within a minute \(the display engine crashed\)/);
    assert.match(said, /Nothing was lost: tasks, recordings and downloads go on in the background/);
    assert.ok(said.includes(`The logs are kept in ${path.join(dataHome, "app.pelmarotix/logs")}`));
    assert.match(logOf(dataHome).slice(logBefore), /\[shell\]\[window\] ended_page_shown recent_ends=3\n/);
    assert.ok(alive(program), "the same program");
    assert.ok(windowShown());

    // The logs, through the save dialog, into the file picked.
    assert.ok(press("Export logs"), "the export button");
    await waitFor(treeSays(reader, [`Logs exported to ${exported}`]), { timeout: 60_000, what: "the export's note" });
    assert.match(readFileSync(exported, "utf8"), /===== pelmarotix\.log =====\n[\s\S]*ended_page_shown recent_ends=3/);

    // Try again: the interface where it was, in a web process that lives.
    const retryAt = logOf(dataHome).length;
    assert.ok(press("Try again"), "the try-again button");
    const back = await waitFor(
      async () => {
        if (await treeSays(reader, ["Select while-away.wav"], [ENDED_TITLE])()) return "interface";
        // The program's page again: the interface did not last.
        return /web_process_terminated/.test(logOf(dataHome).slice(retryAt)) && (await treeSays(reader, [ENDED_TITLE])()) ? "ended" : null;
      },
      { timeout: 90_000, what: "the interface back at /history" },
    );
    const sinceRetry = logOf(dataHome).slice(retryAt);
    assert.match(sinceRetry, /ended_page_retry\n[\s\S]*page_reloaded route=\/history hidden=false\n/);
    assert.doesNotMatch(sinceRetry, /web_process_terminated/, "the interface's page did not end on its way back");
    assert.equal(back, "interface");
    const web = webProcessOf(program);
    assert.ok(web !== undefined && alive(web), "a live web process shows the interface");
    assert.ok(await treeSays(reader, ["Select while-away.wav"], [ENDED_TITLE])(), "and shows it still");
  });
});

describe("a window brought back", { timeout: 400_000 }, () => {
  const dataHome = scratchDir("pmx-e2e-web-back-");
  let session;
  let close;
  let program;
  let reader;
  let restoreAccessibility;
  let watcher;

  before(async () => {
    restoreAccessibility = enableAccessibility();
    watcher = await startWatcher();
    let driverPid;
    ({ session, close, driverPid } = await openSession({ env: { XDG_DATA_HOME: dataHome } }));
    program = programPid(driverPid);
    await watcher.registered();
    reader = await startTreeReader("pelmarotix");
  });
  after(async () => {
    watcher?.stop();
    reader?.close();
    if (program && alive(program)) process.kill(program, "SIGKILL");
    await close?.();
    restoreAccessibility?.();
  });

  it("stays hidden while its page loads again, and a second start shows it with the page", async () => {
    await session.executeScript(`window.__PMX_NAVIGATE__("/settings");`);
    await waitFor(treeSays(reader, ["Appearance"]), { timeout: 60_000, what: "the settings page" });
    assert.equal((await bridgeCall(session, "shell:window.hide")).ok, true);
    await waitFor(() => !windowShown(), { timeout: 30_000, what: "the window hidden" });
    const logBefore = logOf(dataHome).length;
    await killWebProcess(program);
    // The page loaded again comes up and does not bring the window forward
    // (a hidden window's page is not in the tree: the log says it).
    await waitFor(() => /page_reloaded route=\/settings hidden=true\n[\s\S]*\[app\]\[ui\] window_show_held/.test(logOf(dataHome).slice(logBefore)), {
      timeout: 90_000,
      what: "the page loaded again behind the hidden window",
    });
    assert.equal(windowShown(), false);
    assert.equal(await secondStart(dataHome), 0);
    await waitFor(windowShown, { timeout: 30_000, what: "the window shown for the second start" });
    await waitFor(treeSays(reader, ["Appearance"]), { timeout: 60_000, what: "the settings page in the window shown" });
    assert.ok(alive(program));
  });

  it("shows the program's page again for the tray and a second start after it was hidden", async () => {
    assert.ok((await endUntilEndedPage(program, reader, "Appearance")) !== null, "the program's page");
    const hide = async () => {
      // Closed to the tray by the desktop (the page has no close button of its own).
      execFileSync("/usr/bin/python3", ["-c", CLOSE_WINDOW, programWindow()], { timeout: 30_000 });
      await waitFor(() => !windowShown(), { timeout: 30_000, what: "the window hidden" });
    };
    const bringBack = [
      ["the tray's Main window item", () => watcher.ask({ op: "event", id: 1 })],
      ["a second start", async () => assert.equal(await secondStart(dataHome), 0)],
    ];
    for (const [how, bring] of bringBack) {
      await hide();
      await bring();
      await waitFor(windowShown, { timeout: 30_000, what: `the window shown by ${how}` });
      await waitFor(treeSays(reader, [ENDED_TITLE, "Try again"]), { timeout: 60_000, what: `the program's page shown by ${how}` });
    }
    assert.ok(alive(program));
  });
});

// A close request from the desktop (WM_DELETE_WINDOW to the window named by
// its X id), as its keyboard shortcut or the task bar sends it.
const CLOSE_WINDOW = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
d = x.XOpenDisplay(None)
window = int(sys.argv[1], 16)
event = Event()
event.xclient.type = 33
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
x.XFlush(d)
`;
