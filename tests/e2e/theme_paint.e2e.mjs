// The theme at first paint in the real program window: a dark theme stored in
// the settings is what the first screenshot shows after a restart.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { openSession, waitFor } from "./driver.mjs";

const dataHome = mkdtempSync(path.join(tmpdir(), "pmx-e2e-paint-"));
const home = path.join(dataHome, "home");
const env = {
  XDG_DATA_HOME: dataHome,
  HOME: home,
  // Mesa's software GL under Xvfb has crashed the web process's GPU raster
  // thread; the page paints on the CPU instead.
  WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
};

describe("first paint in the real window", { timeout: 300_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);

  async function start() {
    ({ session, close } = await openSession({ env }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true' && !!window.__PMX_NAVIGATE__").catch(() => false), {
      timeout: 120_000,
      what: "the shown page",
    });
  }
  const stop = async () => {
    await close?.();
    close = undefined;
  };

  before(async () => {
    mkdirSync(home, { recursive: true });
    await start();
  });
  after(async () => {
    await stop();
    rmSync(dataHome, { recursive: true, force: true });
  });

  // A point of the canvas below the sidebar's entries, as red green blue.
  async function canvasColour(name) {
    const shot = path.join(dataHome, `${name}.png`);
    writeFileSync(shot, Buffer.from(await session.takeScreenshot(), "base64"));
    const fx = (c) => `%[fx:int(255*p{20,650}.${c})]`;
    return execFileSync("convert", [shot, "-format", `${fx("r")} ${fx("g")} ${fx("b")}`, "info:"], { encoding: "utf8" }).trim();
  }

  it("paints the first frame dark after a restart with the dark theme stored", async () => {
    assert.equal(await canvasColour("first-light"), "240 242 244");
    const stored = await session.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; window.__PMX_BRIDGE__.invoke('set_ui_theme', { uiTheme: 'dark' }).then(done, (e) => done({ e }));",
    );
    assert.equal(stored, "dark");
    await stop();
    await start();
    assert.equal(await canvasColour("first-dark"), "21 23 25");
    assert.equal(await js("return document.documentElement.dataset.theme"), "dark");
  });
});
