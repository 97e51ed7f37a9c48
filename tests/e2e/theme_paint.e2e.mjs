// The theme at first paint in the real program window: a dark theme stored in
// the settings is what the first screenshot shows after a restart, and with
// "system" the window follows a dark desktop from its first frame and back to
// it after "light" was chosen for a while. A desktop that changes its scheme
// while the program runs (an XSETTINGS manager on the test display) is
// followed at once by "system" and not by a chosen theme.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, it } from "node:test";
import { saveWindowPicture } from "./desktop.mjs";
import { chooseOption, openSession, waitFor } from "./driver.mjs";

const scratch = mkdtempSync(path.join(tmpdir(), "pmx-e2e-paint-"));

// A fresh profile: its own data folder and home, with the desktop's GTK
// settings file when `desktop` is given.
function profile(name, desktop) {
  const dataHome = path.join(scratch, name);
  const home = path.join(dataHome, "home");
  mkdirSync(home, { recursive: true });
  if (desktop) {
    mkdirSync(path.join(home, ".config/gtk-3.0"), { recursive: true });
    writeFileSync(path.join(home, ".config/gtk-3.0/settings.ini"), `[Settings]\n${desktop}\n`);
  }
  return {
    XDG_DATA_HOME: dataHome,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    // Mesa's software GL under Xvfb has crashed the web process's GPU raster
    // thread; the page paints on the CPU instead.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
  };
}

describe("first paint in the real window", { timeout: 300_000 }, () => {
  let session;
  let close;
  const js = (code, ...args) => session.executeScript(code, ...args);

  async function start(env) {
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

  // The desktop's settings daemon, serving the theme name written to its
  // file; it re-reads the file on SIGHUP.
  let desktop;
  async function startDesktop(themeName) {
    const conf = path.join(scratch, "xsettingsd.conf");
    writeFileSync(conf, `Net/ThemeName "${themeName}"\n`);
    const child = spawn("xsettingsd", ["-c", conf], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    child.stderr.on("data", (chunk) => (log += chunk));
    desktop = {
      child,
      setTheme(name) {
        writeFileSync(conf, `Net/ThemeName "${name}"\n`);
        child.kill("SIGHUP");
      },
    };
    await waitFor(() => child.exitCode === null && log.includes("Took ownership of selection"), {
      timeout: 30_000,
      what: `the settings daemon on the display (${log.trim() || "no output"})`,
    });
  }
  async function stopDesktop() {
    const child = desktop?.child;
    desktop = undefined;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await ended;
  }

  after(async () => {
    await stop();
    await stopDesktop();
    rmSync(scratch, { recursive: true, force: true });
  });

  // A point of the canvas below the sidebar's entries, as red green blue.
  async function canvasColour(name) {
    // Two animation frames, so that the screenshot is not of an older frame.
    await js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    const shot = path.join(scratch, `${name}.png`);
    saveWindowPicture(shot);
    const fx = (c) => `%[fx:int(255*p{20,650}.${c})]`;
    return execFileSync("convert", [shot, "-format", `${fx("r")} ${fx("g")} ${fx("b")}`, "info:"], { encoding: "utf8" }).trim();
  }

  it("paints the first frame dark after a restart with the dark theme stored", async () => {
    const env = profile("stored");
    await start(env);
    assert.equal(await canvasColour("first-light"), "240 242 244");
    const stored = await session.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; window.__PMX_BRIDGE__.invoke('set_ui_theme', { uiTheme: 'dark' }).then(done, (e) => done({ e }));",
    );
    assert.equal(stored, "dark");
    await stop();
    await start(env);
    assert.equal(await canvasColour("first-dark"), "21 23 25");
    assert.equal(await js("return document.documentElement.dataset.theme"), "dark");
    await stop();
  });

  it("follows a dark desktop with the system theme, also after light was chosen and taken back", async () => {
    await start(profile("desktop", "gtk-application-prefer-dark-theme=1"));
    assert.equal(await canvasColour("system-dark"), "21 23 25");
    assert.equal(await js("return document.documentElement.dataset.theme"), "dark");

    // The appearance menu of the settings page, picked once as a user picks.
    await js("window.__PMX_NAVIGATE__('/settings');");
    const appearance = `[...document.querySelectorAll("select")].find((s) => s.querySelector("option[value=system]") && s.querySelector("option[value=light]"))`;
    const choose = async (value, theme) => {
      await chooseOption(session, appearance, value, { timeout: 30_000, what: "the appearance menu" });
      await waitFor(
        () =>
          js(`return ${appearance}?.value === arguments[0] && document.documentElement.dataset.theme === arguments[1]
            && window.matchMedia("(prefers-color-scheme: dark)").matches === (arguments[1] === "dark");`, value, theme),
        { timeout: 30_000, what: `${value} shown as ${theme}` },
      );
    };
    await choose("light", "light");
    assert.equal(await canvasColour("chosen-light"), "240 242 244");
    await choose("system", "dark");
    assert.equal(await canvasColour("system-again"), "21 23 25");
    await stop();
  });

  it("follows the desktop switching dark, light and dark again while it runs, unless a theme is chosen", async () => {
    await startDesktop("Adwaita-dark");
    await start(profile("switching"));
    const shows = (theme) =>
      waitFor(
        () => js(`return document.documentElement.dataset.theme === arguments[0]
          && window.matchMedia("(prefers-color-scheme: dark)").matches === (arguments[1] === "dark");`, theme.page, theme.desktop),
        { timeout: 30_000, interval: 100, what: `the page ${theme.page} on a ${theme.desktop} desktop` },
      );
    await shows({ page: "dark", desktop: "dark" });
    assert.equal(await canvasColour("switch-dark"), "21 23 25");
    desktop.setTheme("Adwaita");
    await shows({ page: "light", desktop: "light" });
    assert.equal(await canvasColour("switch-light"), "240 242 244");
    desktop.setTheme("Adwaita-dark");
    await shows({ page: "dark", desktop: "dark" });
    assert.equal(await canvasColour("switch-dark-again"), "21 23 25");

    // A chosen theme holds whatever the desktop does.
    const stored = await session.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; window.__PMX_BRIDGE__.invoke('set_ui_theme', { uiTheme: 'light' }).then(done, (e) => done({ e }));",
    );
    assert.equal(stored, "light");
    await stop();
    await start(profile("switching"));
    await shows({ page: "light", desktop: "dark" });
    desktop.setTheme("Adwaita");
    await waitFor(() => js(`return !window.matchMedia("(prefers-color-scheme: dark)").matches;`), {
      timeout: 30_000,
      what: "the light desktop seen by the page",
    });
    desktop.setTheme("Adwaita-dark");
    await shows({ page: "light", desktop: "dark" });
    assert.equal(await canvasColour("chosen-light-on-dark"), "240 242 244");
    await stop();
    await stopDesktop();
  });
});
