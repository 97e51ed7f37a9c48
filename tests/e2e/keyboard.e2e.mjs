// The real window driven by the keyboard alone: Tab and Enter reach a stored
// transcript from the sidebar and the history list, Space plays and pauses
// its source, the export menu writes the file the save dialog names, Escape
// closes a dialog; and the interface zoomed with Ctrl+= to 150 % keeps every
// page whole, the zoom kept across a restart and reset with Ctrl+0.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { call, openSession, root, waitFor } from "./driver.mjs";
import { seedTranscript } from "./transcripts.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { Key } = require("selenium-webdriver");

const scratch = mkdtempSync(path.join(tmpdir(), "pmx-e2e-keyboard-"));
const home = path.join(scratch, "home");
const dataHome = path.join(scratch, "data");
const database = path.join(dataHome, "app.pelmarotix", "pelmarotix.db");
const wav = path.join(scratch, "standup.wav");
const exported = path.join(scratch, "standup.srt");
const env = {
  HOME: home,
  XDG_DATA_HOME: dataHome,
  PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [exported] }),
  LANG: "en_US.UTF-8",
  LANGUAGE: "",
  LC_ALL: "",
  LC_MESSAGES: "",
};
const PAGES = ["/", "/tasks", "/recording", "/history", "/history/standup", "/mcp", "/settings", "/settings/models", "/settings/ai", "/settings/ai/new", "/profile"];

describe("the real window by keyboard alone, and zoomed", { timeout: 420_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const press = (...keys) => session.actions().sendKeys(...keys).perform();
  const chord = (...keys) => session.actions().keyDown(Key.CONTROL).sendKeys(...keys).keyUp(Key.CONTROL).perform();

  async function start() {
    ({ session, close } = await openSession({ env }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
      timeout: 60_000,
      what: "the window shown",
    });
  }

  // Tab until the focused element matches `test` (a function body over `el`).
  async function tabTo(test, what, limit = 80) {
    for (let i = 0; i < limit; i += 1) {
      await press(Key.TAB);
      if (await js(`const el = document.activeElement; return !!el && el !== document.body && (${test});`)) return;
    }
    throw new Error(`Tab never reached ${what}`);
  }

  before(async () => {
    mkdirSync(home, { recursive: true });
    writeFileSync(path.join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    const raw = path.join(scratch, "speech.wav");
    execFileSync("espeak-ng", ["-v", "en", "-w", raw, "Good morning. The standup starts now."]);
    execFileSync("sox", [raw, "-r", "16000", "-c", "1", wav, "pad", "0", "10", "trim", "0", "10"]);
    // The record is stored before the program that lists it starts.
    await start();
    await waitFor(() => existsSync(database), { timeout: 30_000, what: "the database" });
    seedTranscript(database, "standup", { filePath: wav, lines: [[1, "Good morning."], [2, "The standup starts now."]], stepMs: 3000, lengthMs: 2500 });
    await close();
    await start();
  });
  after(async () => {
    await close?.();
  });

  it("opens a record with Enter, plays and pauses with Space, exports, closes a dialog with Escape", async () => {
    await tabTo(`el.matches('nav a[aria-label="History"]')`, "the History link");
    await press(Key.ENTER);
    await tabTo(`el.dataset.testid === "history-open"`, "the record's name");
    await press(Key.ENTER);
    await waitFor(() => js(`return !!document.querySelector('[data-testid="source-player"] audio')`), { timeout: 30_000, what: "the result page's player" });
    const play = `document.querySelector('[data-testid="source-player"] button[aria-label="Play"], [data-testid="source-player"] button[aria-label="Pause"]')`;
    await waitFor(() => js(`const b = ${play}; return !!b && !b.disabled;`), { timeout: 30_000, what: "the player ready" });
    // Space goes to the player only when no control has the focus.
    await js("document.activeElement?.blur?.(); document.querySelector('[data-testid=\"source-player\"] audio').muted = true;");
    await press(Key.SPACE);
    await waitFor(() => js(`return document.querySelector('[data-testid="source-player"] audio').paused === false`), { timeout: 20_000, what: "playing after Space" });
    assert.match(await js(`return ${play}.title`), /^Pause \(Space\)$/);
    await press(Key.SPACE);
    await waitFor(() => js(`return document.querySelector('[data-testid="source-player"] audio').paused === true`), { timeout: 20_000, what: "paused after Space" });

    await tabTo(`el.getAttribute("aria-label") === "Export"`, "the Export button");
    await press(Key.ENTER);
    await waitFor(() => js(`return document.activeElement?.getAttribute("role") === "menuitem"`), { what: "the export menu" });
    await press(Key.ENTER);
    await waitFor(() => existsSync(exported), { timeout: 20_000, what: "the exported file" });
    assert.match(readFileSync(exported, "utf8"), /00:00:00,000 --> 00:00:02,500\r\nGood morning\./);

    // The speaker's label opens its rename popover; Escape closes it and
    // gives the focus back to the label.
    await tabTo(`el.title === "Speaker 1"`, "the first speaker's label");
    await press(Key.ENTER);
    await waitFor(() => js(`return !!document.querySelector('[role="dialog"]')`), { what: "the rename dialog" });
    await press(Key.ESCAPE);
    await waitFor(() => js(`return !document.querySelector('[role="dialog"]') && document.activeElement?.title === "Speaker 1"`), { what: "the dialog closed" });
  });

  it("zooms to 150 % with Ctrl+=, keeps every page whole, keeps the zoom across a restart and resets it with Ctrl+0", async () => {
    const width = () => js("return window.innerWidth");
    const full = await width();
    for (let i = 0; i < 3; i += 1) await chord("=");
    await waitFor(async () => Math.abs((await width()) - full / 1.5) <= 2, { what: "the page drawn at 150 %" });
    const sideways = `const found = [];
      for (const el of [document.scrollingElement, ...document.body.querySelectorAll("*")]) {
        const s = getComputedStyle(el);
        if (el !== document.scrollingElement && s.overflowX !== "auto" && s.overflowX !== "scroll") continue;
        if (el.scrollWidth > el.clientWidth + 1) found.push(el.tagName + (el.dataset?.testid ? "[" + el.dataset.testid + "]" : "") + " " + el.scrollWidth + " > " + el.clientWidth);
      }
      return found;`;
    for (const page of PAGES) {
      await js("window.__PMX_NAVIGATE__(arguments[0])", page);
      await js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
      assert.deepEqual(await js(sideways), [], page);
    }
    await close();
    await start();
    await waitFor(async () => Math.abs((await width()) - full / 1.5) <= 2, { timeout: 20_000, what: "the zoom kept after a restart" });
    await chord("0");
    await waitFor(async () => (await width()) === full, { what: "the zoom reset" });
    // The shell keeps any level asked for within 50–200 %.
    await call(session, "shell:webview.set_zoom", { value: 5 });
    await waitFor(async () => Math.abs((await width()) - full / 2) <= 2, { what: "the zoom held at 200 %" });
    await call(session, "shell:webview.set_zoom", { value: 1 });
  });
});
