// The interface in Debian's Chromium: preview mode (no bridge) and with an
// injected fake bridge standing in for the application window.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchChromium, serveInterface } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";

// Answers like the back end would; records every call.
const fakeBridge = (failState) =>
  mockBridgeScript({
    answers: failState ? { check_default_model: () => Promise.reject({ code: 499001, message: " 读取失败 " }) } : {},
  });

describe("interface in Chromium", { timeout: 60_000 }, () => {
  let server;
  let browser;
  let base;

  before(async () => {
    server = await serveInterface();
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
  });

  async function open(init) {
    const page = await browser.newPage();
    page.setDefaultTimeout(10_000);
    if (init) await page.addInitScript(init);
    await page.goto(`${base}/`);
    await page.waitForSelector('[data-testid="import-page"]');
    return page;
  }

  it("runs in preview mode without a bridge and calls nothing", async () => {
    const page = await open();
    await page.getByTestId("import-area").waitFor();
    assert.equal(await page.evaluate(() => "__PMX_BRIDGE__" in window), false);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await page.close();
  });

  it("calls the command and shows the window through the bridge", async () => {
    const page = await open(fakeBridge(false));
    await page.waitForFunction(() => window.__mock.calls.some(([cmd]) => cmd === "shell:window.set_focus"));
    const calls = await page.evaluate(() => window.__mock.calls.map(([cmd]) => cmd));
    // Shown once, after the stored theme was read and handed to the window.
    const order = ["get_ui_theme", "shell:window.set_theme", "shell:window.show", "shell:window.set_focus"].map((c) => calls.indexOf(c));
    assert.ok(order.every((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), calls.join(" "));
    assert.equal(calls.filter((c) => c === "shell:window.show").length, 1);
    for (const c of ["check_default_model", "get_transcription_language", "get_speaker_diarization_enabled"]) assert.ok(calls.includes(c), c);
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
    await page.close();
  });

  // The back end's own message is in its language, not the user's: it goes to
  // the log, and the panel says the interface's own failure text.
  it("shows a failed command of an untranslated code in the interface's words, not the back end's", async () => {
    const failing = await browser.newPage();
    await failing.addInitScript(fakeBridge(true));
    await failing.goto(`${base}/`);
    const panel = failing.locator('[data-testid="model-startup-panel"][data-state="failed"]');
    await panel.waitFor({ timeout: 10_000 });
    const text = await panel.textContent();
    assert.ok(!text.includes("读取失败"), text);
    const fallbacks = ["Operation failed", "操作失败", "操作失敗", "操作に失敗しました", "작업에 실패했습니다"];
    assert.ok(fallbacks.some((f) => text.includes(f)), text);
    await failing.close();
  });
});
