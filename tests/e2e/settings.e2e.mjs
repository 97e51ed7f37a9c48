// Settings changed from the real window: a setter reaches settings.json, and the
// shell's autostart operations switch the same desktop entry the settings read.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { bridgeCall, openSession, waitFor } from "./driver.mjs";

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-settings-"));
const dataHome = path.join(home, "data");
const settingsFile = path.join(dataHome, "app.pelmarotix/settings.json");
const entryFile = path.join(home, ".config/autostart/pelmarotix.desktop");

describe("settings from the window", { timeout: 90_000 }, () => {
  let session;
  let close;

  before(async () => {
    mkdirSync(path.join(home, ".config"), { recursive: true });
    ({ session, close } = await openSession({ env: { HOME: home, XDG_DATA_HOME: dataHome } }));
    await waitFor(async () => (await session.getCurrentUrl()).startsWith("pelmarotix://localhost/"), { what: "page" });
    await waitFor(() => session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';"), { what: "bridge" });
  });
  after(async () => {
    await close?.();
    rmSync(home, { recursive: true, force: true });
  });

  it("stores a setter's value in settings.json", async () => {
    assert.equal(JSON.parse(readFileSync(settingsFile, "utf8")).general.ui_theme, "system");
    assert.deepEqual(await bridgeCall(session, "set_ui_theme", { uiTheme: "dark" }), { ok: true, value: "dark" });
    assert.equal(JSON.parse(readFileSync(settingsFile, "utf8")).general.ui_theme, "dark");
    assert.deepEqual(await bridgeCall(session, "get_ui_theme"), { ok: true, value: "dark" });
    const refused = await bridgeCall(session, "set_ui_theme", { uiTheme: "Dark" });
    assert.equal(refused.ok, false);
    assert.equal(typeof refused.error, "string");
  });

  it("switches the autostart entry through the shell and the settings follow it", async () => {
    assert.deepEqual(await bridgeCall(session, "shell:autostart.is_enabled"), { ok: true, value: false });
    assert.deepEqual(await bridgeCall(session, "shell:autostart.enable"), { ok: true, value: null });
    assert.match(readFileSync(entryFile, "utf8"), /^\[Desktop Entry\]\nType=Application\n/);
    assert.deepEqual(await bridgeCall(session, "shell:autostart.is_enabled"), { ok: true, value: true });
    const section = await bridgeCall(session, "get_general_settings");
    assert.equal(section.value.auto_start_enabled, true);
    assert.equal(JSON.parse(readFileSync(settingsFile, "utf8")).general.auto_start_enabled, true);

    const off = await bridgeCall(session, "set_auto_start_enabled", { enabled: false });
    assert.equal(off.value.auto_start_enabled, false);
    assert.equal(existsSync(entryFile), false);
    assert.deepEqual(await bridgeCall(session, "shell:autostart.is_enabled"), { ok: true, value: false });
  });
});
