// The interface's shell, settings, agent server and update pages in Chromium,
// against a mock bridge built from the interface's own command table.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, launchChromium, serveInterface } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";

const shots = path.join(buildDir, "e2e-screenshots");

const task = (id, status = "processing", source = "gui") => ({
  id, file_path: `/m/${id}.mp3`, file_name: `${id}.mp3`, file_kind: "audio", source, status, progress: 10, created_at_ms: 1,
});

describe("interface in Chromium with the mock bridge", { timeout: 240_000 }, () => {
  let server;
  let browser;
  let base;
  const offOrigin = [];

  before(async () => {
    mkdirSync(shots, { recursive: true });
    server = await serveInterface();
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
  });

  // Opens the interface with the mock; `clock` installs Playwright's clock first.
  async function open({ answers = {}, shell = {}, clock = false, scheme = "light", path: start } = {}) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    page.on("request", (r) => {
      if (!r.url().startsWith(base) && !r.url().startsWith("data:")) offOrigin.push(r.url());
    });
    if (clock) await page.clock.install({ time: new Date("2026-03-01T10:00:00") });
    await page.addInitScript(mockBridgeScript({ answers, shell }));
    await page.goto(`${base}/`);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
    if (start) await go(page, start);
    return page;
  }
  const go = (page, to) => page.evaluate((p) => window.__PMX_NAVIGATE__(p), to);
  const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a), name);
  const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
  const closeAll = async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
    await page.context().close();
  };

  it("redirects unknown, old and settings sub-paths", async () => {
    const page = await open();
    for (const [from, to] of [["/nowhere", "settings"], ["/ai", "mcp"], ["/settings/nothing", "settings"]]) {
      await go(page, from);
      if (to === "mcp") await page.getByTestId("mcp-page").waitFor();
      else if (from === "/nowhere") await page.getByTestId("import-page").waitFor();
      else await page.getByTestId("settings-page").waitFor();
    }
    await closeAll(page);
  });

  it("shows the tasks entry with the first task and hides it with the last", async () => {
    const page = await open();
    const entry = page.locator('a[href="/tasks"]');
    assert.equal(await entry.getAttribute("tabindex"), "-1");
    await emit(page, "transcription://task-event", { type: "submitted", task: task("a", "queued") });
    await page.getByTestId("tasks-badge").filter({ hasText: "1" }).waitFor();
    await emit(page, "transcription://task-event", { type: "submitted", task: task("b", "queued") });
    await page.getByTestId("tasks-badge").filter({ hasText: "2" }).waitFor();
    await emit(page, "transcription://task-event", { type: "discarded", task_id: "a" });
    await emit(page, "transcription://task-event", { type: "completed", task_id: "b" });
    await page.getByTestId("tasks-badge").waitFor({ state: "detached" });
    assert.equal(await entry.getAttribute("tabindex"), "-1");
    // The completed task reloads the history.
    assert.ok((await calls(page, "list_history")).length >= 2);
    await closeAll(page);
  });

  it("keeps a success toast 2600 ms and an error toast 5000 ms", async () => {
    const page = await open({
      clock: true,
      path: "/settings",
      answers: { set_analytics_enabled: { reject: { code: "412002", message: "设置写入失败" } }, set_ui_theme: (a) => a.uiTheme },
    });
    // Time moves only when the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByRole("switch", { name: "Help improve the product" }).click();
    const alert = page.getByRole("alert");
    await alert.filter({ hasText: "Failed to save settings" }).waitFor();
    await page.clock.runFor(4900);
    assert.equal(await alert.locator("[data-toast-kind]").count(), 1);
    await page.clock.runFor(200);
    // The live regions stay in the page; the toast is the card inside.
    await alert.locator("[data-toast-kind]").waitFor({ state: "detached" });

    await page.getByRole("combobox", { name: "Select appearance" }).selectOption("dark");
    const status = page.getByRole("status");
    await status.filter({ hasText: "Appearance updated" }).waitFor();
    await page.clock.runFor(2500);
    assert.equal(await status.locator("[data-toast-kind]").count(), 1);
    await page.clock.runFor(200);
    await status.locator("[data-toast-kind]").waitFor({ state: "detached" });
    await closeAll(page);
  });

  it("traps focus in a dialog, closes it with Escape and gives focus back", async () => {
    const page = await open({ path: "/settings" });
    const row = page.getByTestId("contact-row");
    await row.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const focusedInDialog = () => page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement));
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Close contact dialog");
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      assert.ok(await focusedInDialog());
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), "contact-row");
    await closeAll(page);
  });

  it("sends one notice for a batch finished while unfocused, none for agent tasks", async () => {
    const page = await open({ shell: { "window.is_focused": false } });
    for (const id of ["a", "b", "c"]) await emit(page, "transcription://task-event", { type: "submitted", task: task(id, "queued") });
    await emit(page, "transcription://task-event", { type: "submitted", task: task("m", "queued", "mcp") });
    for (const id of ["a", "b", "c"]) await emit(page, "transcription://task-event", { type: "completed", task_id: id });
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:notification.notify"));
    await emit(page, "transcription://task-event", { type: "completed", task_id: "m" });
    await page.waitForTimeout(200);
    assert.deepEqual(await calls(page, "shell:notification.notify"), [{ title: "Pelmarotix", body: "Finished transcribing 3 files" }]);
    await closeAll(page);
  });

  it("applies live recording events in order of their numbers", async () => {
    const page = await open();
    await emit(page, "recording://event", { seq: 5, type: "status", status: "recording", recordedMs: 100 });
    await page.getByTestId("recording-dot").waitFor();
    await emit(page, "recording://event", { seq: 4, type: "status", status: "paused", recordedMs: 50 });
    await page.waitForTimeout(100);
    assert.equal(await page.getByTestId("recording-dot").count(), 1);
    await emit(page, "recording://event", { seq: 6, type: "status", status: "paused", recordedMs: 150 });
    await page.getByTestId("recording-paused").waitFor();
    await emit(page, "recording://event", { seq: 7, type: "error", code: "415011", message: "没有收到声音" });
    await page.getByRole("alert").filter({ hasText: "No sound received" }).waitFor();
    await closeAll(page);
  });

  it("quits during a recording even when nothing was recognised", async () => {
    const page = await open({
      shell: { "dialog.message": true },
      answers: { stop_live_recording: { reject: { code: "415006", message: "没有识别到语音" } } },
    });
    await emit(page, "recording://exit-requested", null);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:process.exit"));
    const [dialog] = await calls(page, "shell:dialog.message");
    assert.deepEqual(
      { message: dialog.message, title: dialog.title, ok: dialog.okLabel, cancel: dialog.cancelLabel, kind: dialog.kind },
      { message: "Quitting will stop and save the recording.", title: "Recording in progress", ok: "Stop and quit", cancel: "Cancel", kind: "warning" },
    );
    assert.deepEqual(await calls(page, "shell:process.exit"), [{ code: 0 }]);
    await closeAll(page);
  });

  it("switches the language, the document and the tray labels", async () => {
    const page = await open({ path: "/settings", answers: { set_ui_locale: (a) => a.uiLocale } });
    await page.getByRole("combobox", { name: "Select display language" }).selectOption("ja");
    await page.getByRole("status").filter({ hasText: "表示言語を変更しました" }).waitFor();
    assert.deepEqual(await calls(page, "set_ui_locale"), [{ uiLocale: "ja" }]);
    assert.deepEqual((await calls(page, "set_tray_menu_labels")).at(-1), { mainWindow: "メインウィンドウ", quit: "終了" });
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
    await closeAll(page);
  });

  it("starts in the stored language, and traditional Chinese from the system", async () => {
    const page = await open({ answers: { get_ui_locale: "system" }, shell: { "os.locale": "zh-HK" } });
    assert.equal(await page.title(), "沛墨聲");
    assert.deepEqual((await calls(page, "set_tray_menu_labels"))[0], { mainWindow: "主視窗", quit: "結束" });
    await closeAll(page);
  });

  it("flips start at login back on failure and shows the answer's state on success", async () => {
    const page = await open({
      path: "/settings",
      answers: { set_auto_start_enabled: { reject: { code: "413002", message: "启用开机自启动失败" } } },
    });
    const toggle = page.getByRole("switch", { name: "Toggle start at login" });
    // The settings page loads on first visit: wait for the switch, then for it to be enabled.
    await page.waitForFunction(() => document.querySelector('[aria-label="Toggle start at login"]')?.disabled === false);
    await toggle.click();
    await page.getByRole("alert").filter({ hasText: "Failed to enable startup" }).waitFor();
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await page.evaluate(() => (window.__mock.answers.set_auto_start_enabled = { ...window.__mock.answers.get_general_settings, auto_start_enabled: false }));
    await toggle.click();
    await page.getByRole("status").filter({ hasText: "Start-at-login setting updated" }).waitFor();
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await closeAll(page);
  });

  it("sends one analytics change for two quick clicks", async () => {
    const page = await open({
      path: "/settings",
      answers: { set_analytics_enabled: (a) => new Promise((r) => setTimeout(() => r(a.enabled), 300)) },
    });
    const sw = page.getByRole("switch", { name: "Help improve the product" });
    // The settings page loads on first visit: wait for the switch, then for it to be enabled.
    await page.waitForFunction(() => document.querySelector('[aria-label="Help improve the product"]')?.disabled === false);
    await sw.click();
    await sw.click({ force: true });
    await page.waitForFunction(() => document.querySelector('[aria-label="Help improve the product"]')?.getAttribute("aria-checked") === "false");
    assert.deepEqual(await calls(page, "set_analytics_enabled"), [{ enabled: false }]);
    await closeAll(page);
  });

  it("hands links that leave the program to the opener", async () => {
    const page = await open({ path: "/settings" });
    await page.getByRole("link", { name: "Privacy policy" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:opener.open_url"));
    assert.deepEqual(await calls(page, "shell:opener.open_url"), [{ url: "https://pelmarotix.app/privacy" }]);
    assert.equal(page.context().pages().length, 1);
    assert.ok(page.url().startsWith(base));
    await closeAll(page);
  });

  it("switches the agent server and offers its prompt only while it runs", async () => {
    const url = "http://127.0.0.1:36159/mcp";
    const page = await open({
      path: "/mcp",
      answers: {
        set_mcp_enabled: (a) => {
          window.__mock.answers.get_mcp_server_info = a.enabled
            ? { running: true, url: "http://127.0.0.1:36159/mcp", other_user_port: 36158 }
            : { running: false, url: null, other_user_port: null };
          return { enabled: a.enabled };
        },
      },
    });
    const sw = page.getByRole("switch", { name: "Toggle MCP Server" });
    const status = page.getByTestId("mcp-status");
    const copy = page.getByTestId("mcp-copy");
    await sw.waitFor();
    await page.waitForFunction(() => document.querySelector('[aria-label="Toggle MCP Server"]')?.disabled === false);
    assert.ok((await page.getByTestId("mcp-prompt").textContent()).includes("[MCP URL]"));
    assert.ok(await copy.isDisabled());
    await sw.click();
    await status.filter({ hasText: "Running" }).waitFor();
    assert.ok((await page.getByTestId("mcp-prompt").textContent()).includes(url));
    // Another account holds the usual port: the page says what that means.
    assert.equal(
      await page.getByTestId("mcp-port-warning").textContent(),
      "Port 36158 is used by another user's program, so the agent server listens on another port. An agent set to port 36158 would talk to that program: copy the address below.",
    );
    await copy.click();
    await page.getByRole("status").filter({ hasText: "Copied" }).waitFor();
    const [clip] = await calls(page, "shell:clipboard.write_text");
    assert.match(clip.text, /^Read the guide at https:\/\/.*\/docs\/mcp-setup\.md and use the MCP URL http:\/\/127\.0\.0\.1:36159\/mcp to set up Pelmarotix MCP/);
    await sw.click();
    await status.filter({ hasText: "Not running" }).waitFor();
    assert.ok(await copy.isDisabled());
    assert.equal(await page.getByTestId("mcp-port-warning").count(), 0);
    await page.evaluate(() => (window.__mock.answers.set_mcp_enabled = { reject: { code: "414001", message: "MCP 启动失败" } }));
    await sw.click();
    await page.getByRole("alert").filter({ hasText: "Failed to start MCP" }).waitFor();
    assert.equal(await sw.getAttribute("aria-checked"), "false");
    await closeAll(page);
  });

  const feed = { rid: 7, currentVersion: "0.5.1", version: "0.5.2", date: "2026-03-01T00:00:00Z", body: "Faster\n\n- fixes", rawJson: {} };

  it("makes no feed request at start with the setting off", async () => {
    const page = await open({ answers: { get_software_update_settings: { check_on_startup_enabled: false } }, shell: { "updater.check": feed } });
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "get_software_update_settings"));
    await page.waitForTimeout(200);
    assert.equal((await calls(page, "shell:updater.check")).length, 0);
    await closeAll(page);
  });

  it("holds the update back while a failed task remains, then installs and shows the size without a length", async () => {
    const page = await open({
      answers: { list_active_tasks: [task("x", "failed")] },
      shell: {
        "updater.check": feed,
        "updater.download_and_install": () =>
          new Promise((resolve) => {
            window.__mock.emit("updater://download-progress", { rid: 7, event: "Started", data: {} });
            window.__mock.emit("updater://download-progress", { rid: 7, event: "Progress", data: { chunkLength: 1536 } });
            window.__release = () => resolve(null);
          }),
      },
    });
    const dialog = page.getByTestId("update-dialog");
    await dialog.waitFor();
    await dialog.getByText("1 transcription task is running. Wait for it to finish before updating.").waitFor();
    assert.equal((await calls(page, "shell:updater.download_and_install")).length, 0);
    assert.ok(await dialog.getByText("Faster", { exact: true }).isVisible());
    await page.evaluate(() => (window.__mock.answers.list_active_tasks = []));
    await dialog.getByRole("button", { name: "Update now" }).click();
    await page.getByTestId("update-progress").filter({ hasText: "1.5 KB" }).waitFor();
    assert.equal(await page.getByTestId("update-bar").evaluate((e) => e.style.width), "10%");
    await page.evaluate(() => window.__release());
    await dialog.getByRole("button", { name: "Restart to finish" }).click();
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:process.restart"));
    await closeAll(page);
  });

  it("renders the release notes as Markdown and raw HTML in them as text", async () => {
    const notes = "**Faster** start\n\n- Fix *A*\n- Fix B\n\nSee [the notes](https://example.com/n)\n\n<img src=x onerror=\"window.__owned=1\">";
    const page = await open({
      answers: { get_software_update_settings: { check_on_startup_enabled: false } },
      shell: { "updater.check": { ...feed, body: notes } },
      path: "/settings",
    });
    await page.getByTestId("update-check").click();
    const box = page.getByTestId("update-notes");
    await box.waitFor();
    assert.deepEqual(await box.locator("li").allTextContents(), ["Fix A", "Fix B"]);
    assert.equal(await box.locator("strong").textContent(), "Faster");
    assert.equal(await box.locator("li em").textContent(), "A");
    assert.equal(await box.getByRole("link", { name: "the notes" }).count(), 1);
    assert.equal(await box.locator("img").count(), 0);
    assert.match(await box.textContent(), /<img src=x onerror="window.__owned=1">/);
    assert.doesNotMatch(await box.textContent(), /• -|^- /m);
    assert.equal(await page.evaluate(() => window.__owned ?? null), null);
    await closeAll(page);
  });

  it("releases the update's handle when the dialog is dismissed", async () => {
    const page = await open({ answers: { get_software_update_settings: { check_on_startup_enabled: false } }, shell: { "updater.check": feed }, path: "/settings" });
    await page.getByTestId("update-check").click();
    const dialog = page.getByTestId("update-dialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Later" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "shell:resources.close"), [{ rid: 7 }]);
    await page.evaluate(() => (window.__mock.shell["updater.check"] = null));
    await page.getByTestId("update-check").click();
    await page.getByRole("status").filter({ hasText: "You're up to date" }).waitFor();
    // The updater answers its failure's text key; a raw cause is shown as the step's own text.
    await page.evaluate(() => (window.__mock.shell["updater.check"] = () => Promise.reject("error.fetch")));
    await page.getByTestId("update-check").click();
    await page.getByRole("alert").filter({ hasText: "Could not fetch a valid release JSON from the remote" }).waitFor();
    await page.evaluate(() => (window.__mock.shell["updater.check"] = () => Promise.reject("curl: (7) connection refused")));
    await page.getByTestId("update-check").click();
    await page.getByRole("alert").filter({ hasText: "Failed to check for updates" }).waitFor();
    await closeAll(page);
  });

  it("saves a screenshot of every page in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const page = await open({ answers: { get_ui_theme: theme } });
      const canvas = await page.evaluate(() => getComputedStyle(document.querySelector("#root > div")).backgroundColor);
      assert.equal(canvas, theme === "dark" ? "rgb(21, 23, 25)" : "rgb(240, 242, 244)");
      for (const [name, to] of [["start", "/"], ["settings", "/settings"], ["mcp", "/mcp"]]) {
        await go(page, to);
        await page.waitForLoadState("networkidle");
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.screenshot({ path: path.join(shots, `${name}-${theme}.png`) });
      }
      await closeAll(page);
    }
    assert.deepEqual(offOrigin, []);
  });
});
