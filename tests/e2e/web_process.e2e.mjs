// The window's web process ended from outside (kill -9 is what an engine
// fault or the out-of-memory killer does to it): the same program loads its
// page again where it was, and a page that keeps ending gives way to the
// program's own page instead of a reload loop.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { binary, bridgeCall, openSession, scratchDir, testEnv, waitFor, withTimeout } from "./driver.mjs";
import { alive, programPid, webProcessOf } from "./desktop.mjs";
import { seedTranscript } from "./transcripts.mjs";

const logOf = (dataHome) => {
  const file = path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

// A script in the page, or null while there is no page to answer it (the web
// process gone, a new document on its way): the driver's session outlives the
// web process, its calls meanwhile fail or time out.
async function probe(session, script, ...args) {
  try {
    return await session.executeScript(script, ...args);
  } catch {
    return null;
  }
}

// The web process of `program` by its parent, killed the way a fault ends it;
// answers its PID once the program has a new one.
async function killWebProcess(program) {
  const web = await waitFor(() => webProcessOf(program), { timeout: 60_000, what: "the web process" });
  process.kill(web, "SIGKILL");
  await waitFor(() => !alive(web), { timeout: 30_000, what: `web process ${web} gone` });
  return web;
}

// The interface drawn (not the first page drawn ahead of it) at `route`, as
// its sidebar marks the current page.
const INTERFACE_AT = `return !!window.__PMX_BRIDGE__ && document.readyState === "complete" &&
  !document.querySelector("#root[data-first-page]") && location.pathname !== "/window-ended" &&
  document.querySelector('a[aria-current="page"]')?.getAttribute("href") === arguments[0];`;

const ENDED_PAGE = `return location.pathname === "/window-ended" && !!document.getElementById("ended-retry")
  ? { title: document.querySelector("h1").textContent, message: document.getElementById("ended-message").textContent,
      retry: document.getElementById("ended-retry").textContent, lang: document.documentElement.lang,
      note: document.getElementById("ended-export")?.textContent ?? null }
  : null;`;

async function secondStart(dataHome) {
  const child = spawn(binary, [], { env: { ...process.env, ...testEnv, XDG_DATA_HOME: dataHome }, stdio: "ignore" });
  return withTimeout(new Promise((resolve) => child.on("exit", (c) => resolve(c))), 30_000, "second launch").finally(
    () => child.exitCode === null && child.kill("SIGKILL"),
  );
}

const visible = async (session) => (await probe(session, "return null") === null ? null : (await bridgeCall(session, "shell:window.is_visible").catch(() => ({}))).value);

describe("a web process that ends", { timeout: 300_000 }, () => {
  const dataHome = scratchDir("pmx-e2e-web-");
  const exported = path.join(dataHome, "exported-logs.txt");
  let session;
  let close;
  let program;

  before(async () => {
    let driverPid;
    ({ session, close, driverPid } = await openSession({
      env: { XDG_DATA_HOME: dataHome, PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [exported] }) },
    }));
    program = programPid(driverPid);
  });
  after(async () => close?.());

  it("draws its page again at the route it showed, in the same program, with what the back end holds now", async () => {
    assert.ok(program > 0 && alive(program), "the program under test");
    await session.executeScript(`window.__PMX_NAVIGATE__("/history");`);
    await waitFor(() => probe(session, INTERFACE_AT, "/history"), { timeout: 30_000, what: "the history page" });
    // Stored while the page is up: only a page that reads the back end anew lists it.
    seedTranscript(path.join(dataHome, "app.pelmarotix", "pelmarotix.db"), "while-away", {
      filePath: "/nowhere/while-away.wav",
      lines: [[1, "stored while the page was gone"]],
      stepMs: 1000,
      lengthMs: 900,
    });
    const logBefore = logOf(dataHome).length;
    const killed = await killWebProcess(program);

    await waitFor(() => probe(session, INTERFACE_AT, "/history"), { timeout: 90_000, what: "the page back at /history" });
    assert.ok(alive(program), "the same program drew it");
    const web = webProcessOf(program);
    assert.ok(web && web !== killed, "a new web process");
    const log = logOf(dataHome).slice(logBefore);
    assert.match(log, /\[WARN\]\[pelmarotix_lib::shell\] \[shell\]\[window\] web_process_terminated reason=crashed route=\/history recent_ends=1/);
    assert.match(log, /\[shell\]\[window\] page_reloaded route=\/history hidden=false/);
    // Told once, in the interface's language.
    const toast = await waitFor(() => probe(session, `return document.querySelector('[data-testid="toast-viewport"] [role="status"]')?.textContent || null;`), {
      timeout: 30_000,
      what: "the reload notice",
    });
    assert.match(toast, /The window was reloaded\. Nothing was lost/);
    await waitFor(() => probe(session, `return document.body.textContent.includes("while-away.wav");`), {
      timeout: 30_000,
      what: "the record stored while the page was gone",
    });
    // The window's own controls work again: its page answers the bridge.
    assert.equal((await bridgeCall(session, "shell:window.is_visible")).value, true);
  });

  it("shows the program's own page when the page keeps ending, and tries again from it", async () => {
    const logBefore = logOf(dataHome).length;
    await session.executeScript(`window.__PMX_NAVIGATE__("/settings");`);
    await waitFor(() => probe(session, INTERFACE_AT, "/settings"), { timeout: 30_000, what: "the settings page" });
    // Ended again and again within the minute: after the third end no reload.
    let ended = null;
    for (let kill = 0; kill < 3 && !ended; kill++) {
      await killWebProcess(program);
      ended = await waitFor(async () => (await probe(session, ENDED_PAGE)) ?? ((await probe(session, INTERFACE_AT, "/settings")) ? "reloaded" : null), {
        timeout: 90_000,
        what: "the page back, or the program's page",
      });
      if (ended === "reloaded") ended = null;
    }
    assert.ok(ended, "the program's page after the page kept ending");
    assert.equal(ended.title, "The window stopped working");
    assert.match(ended.message, /ended 3 times within a minute \(the display engine crashed\)/);
    assert.equal(ended.lang, "en");
    assert.equal(ended.retry, "Try again");
    const log = logOf(dataHome).slice(logBefore);
    assert.match(log, /\[shell\]\[window\] ended_page_shown recent_ends=3/);
    assert.ok(alive(program), "the same program");

    // Nothing but the page: no interface script and no bridge calls run there.
    assert.equal(await probe(session, `return document.scripts.length;`), 0);
    // The logs, through the save dialog, into the file picked.
    await session.executeScript(`document.getElementById("ended-export-logs").click();`);
    const withNote = await waitFor(async () => (await probe(session, ENDED_PAGE))?.note, { timeout: 60_000, what: "the export's note" });
    assert.equal(withNote, `Logs exported to ${exported}`);
    assert.match(readFileSync(exported, "utf8"), /===== pelmarotix\.log =====\n[\s\S]*ended_page_shown/);

    // Try again: the interface where it was.
    await session.executeScript(`document.getElementById("ended-retry").click();`);
    await waitFor(() => probe(session, INTERFACE_AT, "/settings"), { timeout: 90_000, what: "the interface back at /settings" });
    assert.match(logOf(dataHome).slice(logBefore), /ended_page_retry[\s\S]*page_reloaded route=\/settings/);
  });
});

describe("a window brought back", { timeout: 300_000 }, () => {
  const dataHome = scratchDir("pmx-e2e-web-back-");
  let session;
  let close;
  let program;

  before(async () => {
    let driverPid;
    ({ session, close, driverPid } = await openSession({ env: { XDG_DATA_HOME: dataHome } }));
    program = programPid(driverPid);
  });
  after(async () => close?.());

  it("stays hidden while its page loads again, and a second start shows it with the page", async () => {
    await session.executeScript(`window.__PMX_NAVIGATE__("/recording");`);
    await waitFor(() => probe(session, INTERFACE_AT, "/recording"), { timeout: 30_000, what: "the recording page" });
    assert.equal((await bridgeCall(session, "shell:window.hide")).ok, true);
    const logBefore = logOf(dataHome).length;
    await killWebProcess(program);
    await waitFor(() => probe(session, INTERFACE_AT, "/recording"), { timeout: 90_000, what: "the page back, hidden" });
    assert.match(logOf(dataHome).slice(logBefore), /page_reloaded route=\/recording hidden=true/);
    // The page loaded again does not bring the window forward by itself.
    assert.equal((await bridgeCall(session, "shell:window.is_visible")).value, false);
    assert.equal(await secondStart(dataHome), 0);
    await waitFor(async () => (await visible(session)) === true, { timeout: 30_000, what: "the window shown for the second start" });
    assert.ok(await probe(session, INTERFACE_AT, "/recording"));
    assert.ok(alive(program));
  });

  it("brings the program's page back with a second start, window hidden", async () => {
    let ended = null;
    for (let kill = 0; kill < 3 && !ended; kill++) {
      await killWebProcess(program);
      ended = await waitFor(async () => (await probe(session, ENDED_PAGE)) ?? ((await probe(session, INTERFACE_AT, "/recording")) ? "reloaded" : null), {
        timeout: 90_000,
        what: "the page back, or the program's page",
      });
      if (ended === "reloaded") ended = null;
    }
    assert.ok(ended, "the program's page");
    // Its own page has no bridge calls of its own; the window is hidden from the driver's side.
    await session.executeScript(`window.__PMX_BRIDGE__.invoke("shell:window.hide", {});`).catch(() => undefined);
    await waitFor(async () => (await bridgeCall(session, "shell:window.is_visible").catch(() => ({}))).value === false, {
      timeout: 30_000,
      what: "the window hidden",
    });
    assert.equal(await secondStart(dataHome), 0);
    await waitFor(async () => (await bridgeCall(session, "shell:window.is_visible").catch(() => ({}))).value === true, {
      timeout: 30_000,
      what: "the window shown for the second start",
    });
    assert.ok(await probe(session, ENDED_PAGE), "with the program's page in it");
  });
});
