// A data folder the program cannot write, in the real window: the program
// starts on what the folder holds and tells the user once, in their language,
// that nothing will be kept. The folder is made read-only by a bind mount in a
// mount namespace of the program's own (the tests run as root, whom permission
// bits do not stop).
import assert from "node:assert/strict";
import { chmodSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { alive, programPid } from "./desktop.mjs";
import { binary, bridgeCall, openSession, pointerClickOn, root, scratchDir, waitFor } from "./driver.mjs";

const languages = ["en", "zh-Hans", "zh-Hant", "ja", "ko"];
const common = (lang) => JSON.parse(readFileSync(path.join(root, `web/src/locales/${lang}/common.json`), "utf8"));

const work = scratchDir("pmx-e2e-read-only-");
const dataHome = path.join(work, "data");
const home = path.join(work, "home");
const data = path.join(dataHome, "app.pelmarotix");
const settingsFile = path.join(data, "settings.json");
mkdirSync(data, { recursive: true });
mkdirSync(home, { recursive: true });

// The program with the data folder bound read-only over itself, for it alone.
const readOnly = path.join(work, "read-only.sh");
writeFileSync(
  readOnly,
  `#!/bin/sh
set -e
if [ -z "$PMX_E2E_PRIVATE_MOUNTS" ]; then PMX_E2E_PRIVATE_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"; fi
mount --bind "$PMX_E2E_READ_ONLY" "$PMX_E2E_READ_ONLY"
mount -o remount,bind,ro "$PMX_E2E_READ_ONLY"
exec "$PMX_E2E_PROGRAM" "$@"
`,
);
chmodSync(readOnly, 0o755);

const env = { XDG_DATA_HOME: dataHome, HOME: home, LANG: "en_US.UTF-8", LC_ALL: "", LC_MESSAGES: "", PMX_E2E_READ_ONLY: data, PMX_E2E_PROGRAM: binary };

// The interface language comes from the stored settings of each start.
function settle(lang) {
  const stored = JSON.parse(readFileSync(settingsFile, "utf8"));
  stored.general = { ...stored.general, auto_start_enabled: false, ui_locale: lang };
  writeFileSync(settingsFile, JSON.stringify(stored));
}

const notice = `const d = document.querySelector('[role="dialog"]');
  const p = d?.querySelector('[data-testid="read-only-data-folder"]');
  return p ? { title: d.querySelector("h2").textContent, text: p.textContent } : null;`;

async function openPage(program) {
  const opened = await openSession({ env, program });
  await opened.session.manage().setTimeouts({ script: 30_000, pageLoad: 30_000, implicit: 0 });
  await waitFor(() => opened.session.executeScript("return document.documentElement.dataset.windowShown === 'true'"), {
    timeout: 60_000,
    what: "the window shown",
  });
  return opened;
}

describe("a read-only data folder in the real window", { timeout: 600_000 }, () => {
  it("is told once per start in each language, and nothing is changed in it", async () => {
    // A first start in a folder that takes writes makes the database and
    // settings, and says nothing. It ends killed, as a crash or a power cut
    // leaves a folder: the database's write-ahead files stay, and with them a
    // read-only folder still opens (after a clean exit it does not, and the
    // start-up notice names the read-only location instead).
    {
      const opened = await openPage(undefined);
      try {
        assert.deepEqual(await bridgeCall(opened.session, "take_read_only_data_folder"), { ok: true, value: null });
        assert.equal(await opened.session.executeScript(notice), null);
        const pid = programPid(opened.driverPid);
        process.kill(pid, "SIGKILL");
        await waitFor(() => !alive(pid), { timeout: 30_000, what: "the first start ended" });
      } finally {
        await opened.close();
      }
    }

    for (const lang of languages) {
      settle(lang);
      const before = readFileSync(settingsFile, "utf8");
      const texts = common(lang);
      const opened = await openPage(readOnly);
      const { session } = opened;
      try {
        const shown = await waitFor(() => session.executeScript(notice), { timeout: 60_000, what: `the read-only notice in ${lang}` });
        assert.equal(shown.title, texts["readOnlyData.title"]);
        assert.equal(shown.text, texts["readOnlyData.message"].replace("{{path}}", data));
        if (lang !== "en") continue;

        // What the notice says: a change fails and is not kept.
        const changed = await bridgeCall(session, "set_ui_theme", { uiTheme: "dark" });
        assert.equal(changed.ok, false, JSON.stringify(changed));
        assert.equal(changed.error?.code, "412002", JSON.stringify(changed));
        assert.equal(readFileSync(settingsFile, "utf8"), before);

        await pointerClickOn(
          session,
          `Array.from(document.querySelectorAll('[role="dialog"] button')).find((b) => b.textContent.trim() === args[0])`,
          { what: "the notice's close button" },
          texts["readOnlyData.close"],
        );
        await waitFor(async () => (await session.executeScript(notice)) === null, { what: "the notice closed" });
        // Told once: a reload of the page does not tell it again.
        await session.executeScript("window.__beforeReload = true; location.reload();");
        await waitFor(
          () => session.executeScript("return !window.__beforeReload && document.readyState === 'complete' && typeof window.__PMX_NAVIGATE__ === 'function'").catch(() => false),
          { timeout: 60_000, what: "the reloaded page" },
        );
        assert.deepEqual(await bridgeCall(session, "take_read_only_data_folder"), { ok: true, value: null });
        assert.equal(await session.executeScript(notice), null);
      } finally {
        await opened.close();
      }
    }
  });
});
