// The interface's language in the real window and at the tray: a Hong Kong
// desktop gets Traditional Chinese in the title and the tray menu; choosing
// Japanese on the settings page relabels the tray at once and again after a
// restart.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { startWatcher } from "./desktop.mjs";
import { chooseOption, openSession, waitFor } from "./driver.mjs";

const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-e2e-language-"));
// The desktop's language comes from these, in this order of precedence.
const env = { XDG_DATA_HOME: dataHome, LANG: "zh_HK.UTF-8", LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "", WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" };

const labels = (layout) => layout[1][2].filter(([, props]) => props.label).map(([, props]) => props.label);

describe("language at the window and the tray", { timeout: 240_000 }, () => {
  let watcher;
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);

  async function start() {
    ({ session, close } = await openSession({ env }));
    await watcher.registered();
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
      timeout: 120_000,
      what: "the shown page",
    });
  }
  const trayShows = (wanted) =>
    waitFor(async () => JSON.stringify(labels(await watcher.ask({ op: "layout" }))) === JSON.stringify(wanted), {
      timeout: 30_000,
      interval: 250,
      what: `tray labels ${wanted.join(", ")}`,
    });

  before(async () => {
    watcher = await startWatcher();
    await start();
  });
  after(async () => {
    await close?.();
    watcher?.stop();
    rmSync(dataHome, { recursive: true, force: true });
  });

  it("follows a Hong Kong desktop with Traditional Chinese", async () => {
    await waitFor(async () => (await js("return document.title")) === "沛墨聲", { what: "the title" });
    assert.equal(await js("return document.documentElement.lang"), "zh-Hant");
    await trayShows(["主視窗", "結束"]);
  });

  it("relabels the tray in Japanese at once and after a restart", async () => {
    await js("window.__PMX_NAVIGATE__('/settings');");
    // The import page's transcription language also offers "ja"; only the
    // interface language offers "zh-Hant", so wait for that one.
    const uiLanguage = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=zh-Hant]") && s.querySelector("option[value=ja]"))`;
    await chooseOption(session, uiLanguage, "ja", { timeout: 30_000, what: "the language choice" });
    await waitFor(async () => JSON.stringify(labels(await watcher.ask({ op: "layout" }))) === JSON.stringify(["メインウィンドウ", "終了"]), {
      timeout: 30_000,
      interval: 500,
      what: "the tray in Japanese",
    });
    assert.equal(await js("return document.documentElement.lang"), "ja");

    await close();
    close = undefined;
    await start();
    await trayShows(["メインウィンドウ", "終了"]);
    assert.equal(await js("return document.documentElement.lang"), "ja");
  });
});
