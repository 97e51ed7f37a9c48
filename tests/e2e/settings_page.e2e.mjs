// The settings and agent server pages of the real window against the real
// back end, driven by the keyboard alone: Tab walks the sidebar to every page,
// Space and Enter work the switches and rows. Start at login fails without a
// configuration folder and switches the desktop entry once there is one; the
// logs are exported to the file the save dialog names; a link of the page goes
// to the desktop's browser while the window stays; analytics stays off
// across a restart; the agent server walks past a port held by another
// program to the next free one, and its prompt reaches the clipboard.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { openSession, root, waitFor } from "./driver.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const { Key } = require("selenium-webdriver");

const scratch = mkdtempSync(path.join(tmpdir(), "pmx-e2e-settings-page-"));
const home = path.join(scratch, "home");
const exported = path.join(scratch, "exported logs.txt");
const entryFile = path.join(home, ".config/autostart/pelmarotix.desktop");
const browsed = path.join(scratch, "browsed.txt");
const firstAgentPort = 36158;
const logFile = path.join(scratch, "data/app.pelmarotix/logs/pelmarotix.log");
const env = {
  HOME: home,
  XDG_DATA_HOME: path.join(scratch, "data"),
  // The desktop's choice of browser lives here; start at login looks in $HOME/.config.
  XDG_CONFIG_HOME: path.join(scratch, "config"),
  PELMAROTIX_TEST_DIALOGS: JSON.stringify({ save: [exported] }),
  LANG: "en_US.UTF-8",
  LANGUAGE: "",
  LC_ALL: "",
  LC_MESSAGES: "",
};

const listen = (port) =>
  new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => resolve(server));
  });

// Another program on the agent server's range: the first port from `first`
// that this test can take itself. A port some other program holds may be let
// go at any moment; the one held here stays taken until the test closes it.
async function holdFirstFreePort(first) {
  for (let port = first; port <= 65535; port += 1) {
    const server = await listen(port);
    if (server) return { port, close: () => new Promise((resolve) => server.close(resolve)) };
  }
  throw new Error(`no port free from ${first}`);
}

describe("settings and agent server pages by keyboard in the real window", { timeout: 420_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);
  const press = (...keys) => session.actions().sendKeys(...keys).perform();

  async function start() {
    ({ session, close } = await openSession({ env }));
    await session.manage().setTimeouts({ script: 60_000, pageLoad: 60_000, implicit: 0 });
    await waitFor(() => js("return document.documentElement.dataset.windowShown === 'true'").catch(() => false), {
      timeout: 120_000,
      what: "the shown page",
    });
  }

  // Presses Tab until the focused element is the one with this accessible
  // name; Shift+Tab when Tab runs off the end of the page first.
  async function tabTo(name) {
    const focused = () =>
      js("const e = document.activeElement; return !!e && (e.getAttribute('aria-label') === arguments[0] || e.textContent.trim() === arguments[0]);", name);
    for (const back of [false, true]) {
      for (let i = 0; i < 60; i++) {
        if (await focused()) return;
        const keys = session.actions();
        await (back ? keys.keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT) : keys.sendKeys(Key.TAB)).perform();
      }
    }
    throw new Error(`Tab never reached ${name}`);
  }
  // A page by its test ids: the history page shows another one while it is empty.
  const page = (...ids) =>
    waitFor(() => js(`return !!document.querySelector(arguments[0])`, ids.map((id) => `[data-testid="${id}"]`).join(", ")), {
      timeout: 30_000,
      what: ids.join(" or "),
    });
  const switchState = (name) =>
    js(`const s = document.querySelector('[role="switch"][aria-label="' + arguments[0] + '"]'); return s && { on: s.getAttribute("aria-checked"), disabled: s.disabled };`, name);
  const toast = (role, text) =>
    waitFor(() => js(`return [...document.querySelectorAll('[role="${role}"]')].some((e) => e.textContent.includes(arguments[0]));`, text), {
      timeout: 30_000,
      what: `${role} "${text}"`,
    });

  before(async () => {
    mkdirSync(home, { recursive: true });
    // A browser of the desktop's own choosing that notes what it was asked to open.
    const browser = path.join(scratch, "browser.sh");
    writeFileSync(browser, `#!/bin/sh\necho "$1" >> '${browsed}'\n`);
    chmodSync(browser, 0o755);
    mkdirSync(path.join(env.XDG_DATA_HOME, "applications"), { recursive: true });
    writeFileSync(
      path.join(env.XDG_DATA_HOME, "applications/fake-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
    writeFileSync(path.join(env.XDG_CONFIG_HOME, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
    await start();
  });
  after(async () => {
    await close?.();
    rmSync(scratch, { recursive: true, force: true });
  });

  it("walks the sidebar to every page with Tab and Enter, loading nothing but its own files", async () => {
    const loaded = [];
    for (const [name, ...ids] of [
      ["History", "history-page", "history-empty"],
      ["Record", "recording-page"],
      ["MCP", "mcp-page"],
      ["Account", "account-page"],
      ["Transcription", "import-page"],
      ["Settings", "settings-page"],
    ]) {
      await tabTo(name);
      await press(Key.ENTER);
      await page(...ids);
      loaded.push(...(await js(`return [...document.querySelectorAll("script[src], link[href]:not([rel=icon]), img[src], iframe[src], source[src], audio[src], video[src]")]
        .map((e) => e.src || e.href);`)));
    }
    // WebKit keeps timing entries for what it fetched over the network, none for our own scheme.
    const entries = await js("return performance.getEntries().filter((e) => e.name.includes(':')).map((e) => e.name);");
    assert.ok(entries.includes("pelmarotix://localhost/index.html"), JSON.stringify(entries));
    assert.deepEqual([...entries, ...loaded].filter((u) => !/^(pelmarotix:\/\/localhost\/|data:|blob:)/.test(u)), []);
  });

  it("fails start at login without a configuration folder, then switches the desktop entry", async () => {
    const name = "Toggle start at login";
    await waitFor(async () => (await switchState(name))?.disabled === false, { what: "start at login loaded" });
    await tabTo(name);
    await press(Key.SPACE);
    await toast("alert", "Failed to enable startup");
    await waitFor(async () => (await switchState(name)).on === "false" && !(await switchState(name)).disabled, { what: "the switch back off" });
    assert.equal(existsSync(entryFile), false);

    mkdirSync(path.join(home, ".config"));
    // A switch disabled while busy may have lost the focus; find it again.
    await tabTo(name);
    await press(Key.SPACE);
    await toast("status", "Start-at-login setting updated");
    await waitFor(async () => (await switchState(name)).on === "true", { what: "the switch on" });
    assert.match(readFileSync(entryFile, "utf8"), /^\[Desktop Entry\]\n/);

    await waitFor(async () => !(await switchState(name)).disabled, { what: "the switch free again" });
    await tabTo(name);
    await press(Key.SPACE);
    await waitFor(async () => (await switchState(name)).on === "false" && !existsSync(entryFile), { what: "the entry removed" });
  });

  it("exports the logs into the file picked in the save dialog", async () => {
    await tabTo("Export logs");
    await press(Key.ENTER);
    await toast("status", "Logs exported");
    const text = readFileSync(exported, "utf8");
    assert.match(text, /^===== .+ =====$/m);
    assert.match(text, /\[app\]/);
  });

  it("hands a link of the page to the desktop's browser and stays on its own page", async () => {
    await tabTo("Privacy policy");
    await press(Key.ENTER);
    // The file appears before the fake browser has written its line.
    await waitFor(() => existsSync(browsed) && readFileSync(browsed, "utf8").endsWith("\n"), { timeout: 30_000, what: "the browser started" });
    assert.equal(readFileSync(browsed, "utf8"), "https://pelmarotix.app/privacy\n");
    assert.ok((await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"));
    assert.equal(await js("return !!document.querySelector('[data-testid=\"settings-page\"]')"), true);
  });

  // Switched on while this test holds `heldPort`.
  async function switchAgentServer(heldPort) {
    await tabTo("MCP");
    await press(Key.ENTER);
    await page("mcp-page");
    const name = "Toggle MCP Server";
    await waitFor(async () => (await switchState(name))?.disabled === false, { what: "the agent server state" });
    const prompt = () => js("return document.querySelector('[data-testid=\"mcp-prompt\"]').textContent;");
    const status = () => js("return document.querySelector('[data-testid=\"mcp-status\"]').textContent;");
    const copyDisabled = () => js("return document.querySelector('[data-testid=\"mcp-copy\"]').disabled;");
    assert.equal(await status(), "Not running");
    assert.match(await prompt(), /\[MCP URL\]/);
    assert.equal(await copyDisabled(), true);

    const logged = statSync(logFile).size;
    await tabTo(name);
    await press(Key.SPACE);
    await waitFor(async () => (await status()) === "Running", { timeout: 30_000, what: "Running" });
    const url = (await prompt()).match(/http:\/\/127\.0\.0\.1:(\d+)\/mcp/);
    assert.ok(url, await prompt());
    const port = Number(url[1]);
    assert.notEqual(port, heldPort, "the server took the port this test holds");
    // The server walked up from the first port and took the first one it
    // could bind: every port below it failed, the held one among them when it
    // lies below. Ports other programs held then may have been let go since.
    const started = `[mcp][manager] started on 127.0.0.1:${port}`;
    const walk = await waitFor(
      () => {
        const text = readFileSync(logFile).subarray(logged).toString("utf8");
        return text.includes(started) && { before: text.slice(0, text.indexOf(started)) };
      },
      { timeout: 30_000, what: started },
    );
    const failed = [...walk.before.matchAll(/\[mcp\]\[manager\] bind 127\.0\.0\.1:(\d+) failed/g)].map((m) => Number(m[1]));
    assert.deepEqual(failed, Array.from({ length: port - firstAgentPort }, (_, i) => firstAgentPort + i));
    const health = await fetch(new URL("/health", url[0]), { signal: AbortSignal.timeout(10_000) });
    assert.deepEqual(await health.json(), { status: "ok" });

    await tabTo("Copy");
    await press(Key.ENTER);
    await toast("status", "Copied. Paste it into your agent's chat.");
    const clip = execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 10_000 });
    assert.equal(clip, await prompt());
    assert.match(clip, /^Read the guide at https:\/\/\S+\/docs\/mcp-setup\.md and use the MCP URL http:\/\/127\.0\.0\.1:\d+\/mcp to set up Pelmarotix MCP/);

    await tabTo(name);
    await press(Key.SPACE);
    await waitFor(async () => (await status()) === "Not running", { timeout: 30_000, what: "Not running" });
    assert.match(await prompt(), /\[MCP URL\]/);
    assert.equal(await copyDisabled(), true);
    await assert.rejects(fetch(new URL("/health", url[0]), { signal: AbortSignal.timeout(10_000) }));
  }

  it("switches the agent server on past a held port, copies its prompt and switches it off", async () => {
    const held = await holdFirstFreePort(firstAgentPort);
    try {
      await switchAgentServer(held.port);
    } finally {
      await held.close();
    }
  });

  it("keeps analytics off across a restart", async () => {
    await tabTo("Settings");
    await press(Key.ENTER);
    await page("settings-page");
    const name = "Help improve the product";
    await waitFor(async () => (await switchState(name))?.disabled === false, { what: "analytics loaded" });
    assert.equal((await switchState(name)).on, "true");
    await tabTo(name);
    await press(Key.SPACE);
    await waitFor(async () => (await switchState(name)).on === "false", { what: "analytics off" });

    await close();
    close = undefined;
    await start();
    await js("window.__PMX_NAVIGATE__('/settings');");
    await waitFor(async () => (await switchState(name))?.disabled === false, { what: "analytics loaded after the restart" });
    assert.equal((await switchState(name)).on, "false");
  });
});
