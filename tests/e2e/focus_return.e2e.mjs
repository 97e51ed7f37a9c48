// Where the focus goes when the control that held it goes, in the real window
// with real pointer and key events: a Stop that stores nothing (no speech)
// gives the focus to Start, which stands where Stop stood; Escape on the
// account page's sign-in dialog gives it back to the control that opened it,
// or to the page's heading when the page opened the dialog by itself. Never to
// the page body, from where the next Tab starts over at the top of the window.
import assert from "node:assert/strict";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, programPid, webProcessOf } from "./desktop.mjs";
import { buildDir, inPage, openSession, root, scratchDir, waitFor } from "./driver.mjs";

const { Key } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");
const testData = path.join(buildDir, "test-data");
const pacedPlugin = path.join(buildDir, "tests/support/alsa/libpmx_test_paced_pcm.so");
const work = scratchDir("pmx-e2e-focus-return-");
const home = path.join(work, "home");
const dataHome = path.join(work, "data");
const data = path.join(dataHome, "app.pelmarotix");
const models = path.join(work, "models");
const silence = path.join(work, "silence.raw");

describe("the focus where the control that held it goes, in the real window", { timeout: 600_000 }, () => {
  let session;
  let close;
  let program;
  let web;
  let driverPid;
  const js = (code, ...args) => session.executeScript(code, ...args);
  // What holds the focus, as a test reads it: the element's own words.
  const focused = () =>
    js(`const a = document.activeElement;
        if (!a || a === document.body) return "the page body";
        return (a.dataset.action ? "action:" + a.dataset.action : a.tagName.toLowerCase()) + " " + (a.getAttribute("aria-label") ?? a.textContent.trim());`);
  const focusOn = (expected, what) =>
    waitFor(async () => (await focused()) === expected, { timeout: 30_000, what: `${what} (focus on ${expected})` }).catch(
      async (error) => {
        throw new Error(`${error.message}: the focus is on ${await focused()}`);
      },
    );
  const element = async (css) => {
    await waitFor(() => js("const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", css), { timeout: 60_000, what: `${css} enabled` });
    return session.findElement({ css });
  };
  // A user's click: the pointer moved onto the control, pressed and released.
  const click = async (css) => {
    const target = await element(css);
    await session.actions({ async: true }).move({ origin: target }).press().release().perform();
  };
  // A user's key, sent to whatever holds the focus.
  const key = (...keys) => session.actions({ async: true }).sendKeys(...keys).perform();
  const samePage = () => {
    assert.ok(alive(program), "the program runs");
    assert.equal(webProcessOf(program), web, "the page answers from the same web process");
  };
  const toasts = () => js("return Array.from(document.querySelectorAll('[data-toast-kind]')).map((e) => e.textContent.trim())");

  before(async () => {
    mkdirSync(home, { recursive: true });
    mkdirSync(data, { recursive: true });
    cpSync(path.join(testData, "model-catalog-files"), models, { recursive: true });
    // Four minutes of a microphone that hears nothing, at real-time pace.
    writeFileSync(silence, Buffer.alloc(16_000 * 2 * 240));
    writeFileSync(
      path.join(home, ".asoundrc"),
      `pcm_type.paced { lib "${pacedPlugin}" }
pcm.mic { type paced file "${silence}" format "S16_LE" rate 16000 channels 1 }
pcm.!default "mic"
`,
    );
    writeFileSync(
      path.join(data, "settings.json"),
      JSON.stringify({
        schema_version: 6,
        general: { auto_start_enabled: false },
        model: { model_root: models, default_asr_model_id: "paraformer-large-en" },
        mcp: { enabled: false },
      }),
    );
    ({ session, close, driverPid } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: dataHome,
        PMX_MODEL_CATALOG: path.join(testData, "model-catalog.json"),
        LANG: "en_US.UTF-8",
        LANGUAGE: "",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await session.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
      timeout: 60_000,
      what: "the window shown",
    });
    program = await waitFor(() => programPid(driverPid) || false, { timeout: 30_000, what: "the program's process" });
    web = await waitFor(() => webProcessOf(program) ?? false, { timeout: 30_000, what: "the web process" });
  });
  after(async () => {
    await close?.();
  });

  it("a Stop with no speech puts the focus on Start, by pointer and by keyboard", async () => {
    await js("window.__PMX_NAVIGATE__('/recording')");
    // Each way a user stops: the pointer on Start and on Stop, then Enter on
    // the focused Start and on the focused Stop.
    for (const way of ["pointer", "keyboard"]) {
      if (way === "pointer") await click('[data-action="start"]');
      else {
        await focusOn('action:start Start recording', "Start focused for the keyboard");
        await key(Key.ENTER);
      }
      await waitFor(() => js("return document.querySelector('[data-testid=\"recording-status\"]')?.textContent === 'Recording'"), {
        timeout: 60_000,
        what: `recording (${way})`,
      });
      // A second of silence recorded, so the take is a real one.
      await waitFor(() => inPage(session, "return (await window.__PMX_BRIDGE__.invoke('get_live_recording'))?.recordedMs > 1000;"), {
        timeout: 60_000,
        what: `a second recorded (${way})`,
      });
      if (way === "pointer") await click('[data-action="stop"]');
      else {
        await focusOn("action:stop Stop", "Stop focused after Start");
        await key(Key.ENTER);
      }
      await waitFor(async () => (await toasts()).includes("No speech was recognized"), { timeout: 120_000, what: `the no-speech message (${way})` });
      await focusOn("action:start Start recording", `the focus after a stop with no speech (${way})`);
      samePage();
      // The message goes by itself, so the next stop's message is a new one.
      await waitFor(async () => !(await toasts()).includes("No speech was recognized"), { timeout: 60_000, what: `the no-speech message gone (${way})` });
    }
  });

  it("Escape on the sign-in dialog puts the focus on its opener, or on the heading of a page that opened it by itself", async () => {
    await js("window.__PMX_NAVIGATE__('/profile')");
    // Nobody signed in and no address remembered: the page opens the dialog itself.
    await waitFor(() => js("return !!document.querySelector('[role=dialog]')"), { timeout: 60_000, what: "the sign-in dialog opened by the page" });
    await key(Key.ESCAPE);
    await waitFor(() => js("return !document.querySelector('[role=dialog]')"), { timeout: 30_000, what: "the dialog closed by Escape" });
    await focusOn("h1 Account", "the focus after Escape on a dialog the page opened");
    samePage();

    // Opened by the pointer on its button: Escape gives the focus back to it.
    const opener = 'button[title="Sign in with WeChat"]';
    await click(opener);
    await waitFor(() => js("return !!document.querySelector('[role=dialog]')"), { timeout: 30_000, what: "the dialog opened by the pointer" });
    await key(Key.ESCAPE);
    await waitFor(() => js("return !document.querySelector('[role=dialog]')"), { timeout: 30_000, what: "the dialog closed by Escape" });
    await focusOn("button Sign in with WeChat", "the focus after Escape on a dialog opened by the pointer");

    // Opened by the keyboard (Enter on the focused button): back to it too.
    await key(Key.ENTER);
    await waitFor(() => js("return !!document.querySelector('[role=dialog]')"), { timeout: 30_000, what: "the dialog opened by the keyboard" });
    await key(Key.ESCAPE);
    await waitFor(() => js("return !document.querySelector('[role=dialog]')"), { timeout: 30_000, what: "the dialog closed by Escape" });
    await focusOn("button Sign in with WeChat", "the focus after Escape on a dialog opened by the keyboard");
    samePage();
  });
});
