// The models page driven through its own controls in the real window, on a
// fresh profile against a throttled loopback model hub: the first-run panel
// prepares the default model, then from the settings page the user downloads a
// second model (its progress strip, every other action but the downloads of
// other models off meanwhile; one asked for then is shown queued), makes
// it the default, deletes the old one after the scripted confirmation and
// moves the model folder (the blocking overlay, then the report). A file
// dropped while the first model is prepared is not taken.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, realpathSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { dragPaths } from "./drag.mjs";
import { buildDir, openSession, pointerClickOn, root, waitFor, startFakeHub } from "./driver.mjs";

const { By } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");
const catalog = path.join(buildDir, "test-data/model-catalog.json");
const catalogFiles = path.join(buildDir, "test-data/model-catalog-files");

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-models-page-"));
const modelRoot = path.join(home, "data/app.pelmarotix/models");
const movedRoot = path.join(home, "elsewhere/models");

// Slow enough that a download of the small test models shows its progress.
function startHub(bytesPerSecond) {
  return startFakeHub(catalog, catalogFiles, bytesPerSecond);
}

const run = (session, body, ...args) => session.executeScript(body, ...args);
const exists = (session, selector) => run(session, "return !!document.querySelector(arguments[0]);", selector);
const card = (id) => `[data-testid="models-page"] [data-testid="model-card"][data-model-id="${id}"]`;

// Presses with the pointer the first element matching `selector` whose text
// or label is `label`, once it is there and enabled.
async function clickLabelled(session, selector, label) {
  await pointerClickOn(
    session,
    `Array.from(document.querySelectorAll(args[0]))
       .find((e) => e.textContent.trim() === args[1] || e.getAttribute("aria-label") === args[1]
         || (e.getAttribute("aria-labelledby") ?? "").split(" ").some((id) => document.getElementById(id)?.textContent.trim() === args[1]))`,
    { timeout: 30_000, what: `${selector} "${label}"` },
    selector,
    label,
  );
  return true;
}

// The names the window's engine gives a card's buttons, as a screen reader hears them.
async function buttonNames(session, id) {
  const buttons = await session.findElements(By.css(`${card(id)} button`));
  return Promise.all(buttons.map((b) => b.getAccessibleName()));
}

async function toastSeen(session, text) {
  return waitFor(() => run(session, "return window.__pmxSeen.toasts.includes(arguments[0]);", text), {
    timeout: 60_000,
    what: `the toast "${text}"`,
  });
}

describe("the models page in the real window", { timeout: 420_000 }, () => {
  let hub;
  let session;
  let close;

  before(async () => {
    const started = startHub(4000);
    hub = started.hub;
    const base = `http://127.0.0.1:${await started.port}`;
    // The page asks one question (the deletion) and opens one folder chooser.
    const dialogs = { message: [true], open: [movedRoot] };
    ({ session, close } = await openSession({
      env: {
        HOME: home,
        XDG_DATA_HOME: path.join(home, "data"),
        XDG_CONFIG_HOME: path.join(home, "config"),
        PMX_MODEL_CATALOG: catalog,
        PMX_MODEL_PRIMARY_HUB: base,
        PMX_MODEL_MIRROR_HUB: base,
        PELMAROTIX_TEST_DIALOGS: JSON.stringify(dialogs),
        LANG: "en_US.UTF-8",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    }));
    await waitFor(() => exists(session, '[data-testid="import-page"]'), { timeout: 60_000, what: "the import page" });
    // Everything short-lived the page shows: toasts, the download strip of a
    // card (with whether every other action was off at that moment) and the
    // folder move overlay.
    await run(
      session,
      `const seen = (window.__pmxSeen = { toasts: [], strips: [], overlay: false, dropOverlay: false, drops: [] });
       window.__PMX_BRIDGE__.listen("pelmarotix://drag-drop", (r) =>
         seen.drops.push({ paths: r.payload.paths, preparing: !!document.querySelector('[data-testid="model-startup-panel"]') }));
       const look = () => {
         const toast = document.querySelector("[data-toast-kind]");
         const text = toast?.textContent.trim();
         if (text && seen.toasts.at(-1) !== text) seen.toasts.push(text);
         if (document.querySelector('[data-testid="model-root-overlay"]')) seen.overlay = true;
         if (document.querySelector('[data-testid="drop-overlay"]')) seen.dropOverlay = true;
         for (const strip of document.querySelectorAll('[data-testid="models-page"] [data-testid="model-progress"]')) {
           const owner = strip.closest('[data-testid="model-card"]');
           const others = Array.from(document.querySelectorAll('[data-testid="models-page"] [data-testid="model-card"] button'))
             .filter((b) => !owner.contains(b) && b.dataset.testid !== "model-download");
           seen.strips.push({ id: owner.dataset.modelId, value: Number(strip.getAttribute("aria-valuenow")), othersOff: others.every((b) => b.disabled) });
         }
       };
       new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
    );
  });
  after(async () => {
    await close?.();
    hub?.stdin.end();
    hub?.kill();
    rmSync(home, { recursive: true, force: true });
  });

  it("prepares the default model on first run with its progress, takes no drop meanwhile, then offers the drop zone", async () => {
    const status = await waitFor(
      async () => {
        const line = await run(session, `return document.querySelector('[data-testid="model-startup-status"]')?.textContent ?? null;`);
        return line && /KB \/ \d+ KB · \d+%/.test(line) ? line : null;
      },
      { timeout: 60_000, what: "bytes and percent in the first-run panel" },
    );
    assert.match(status, /^\d+(\.\d)? KB \/ \d+ KB · \d+%/);
    const bar = await run(session, `return document.querySelector('[data-testid="model-startup-panel"] [role="progressbar"]')?.getAttribute("aria-valuenow");`);
    assert.ok(Number(bar) >= 0 && Number(bar) < 100, `panel bar at ${bar}`);
    assert.ok(await exists(session, '[data-testid="model-download-indicator"]'));
    // The drop zone only once the model is ready, and the sidebar entry leaves.
    assert.equal(await exists(session, '[data-testid="import-area"]'), false);

    // A file dropped now reaches the page, which neither shows it as
    // droppable nor imports it.
    const early = path.join(home, "early.wav");
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=2", early]);
    const drag = dragPaths([early]);
    try {
      await drag.ended();
    } finally {
      drag.kill();
    }
    const [drop] = await waitFor(() => run(session, "return window.__pmxSeen.drops.length > 0 && window.__pmxSeen.drops;"), {
      timeout: 30_000,
      what: "the shell's drop event",
    });
    assert.deepEqual(drop, { paths: [early], preparing: true });

    await waitFor(() => exists(session, '[data-testid="import-area"]'), { timeout: 120_000, what: "the drop zone" });
    await waitFor(async () => !(await exists(session, '[data-testid="model-download-indicator"]')), { what: "the sidebar entry gone" });
    assert.equal(await run(session, "return window.__pmxSeen.dropOverlay;"), false);
    for (const command of ["list_active_tasks", "list_history"]) {
      const list = await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__PMX_BRIDGE__.invoke(arguments[0], {}).then(done, (e) => done({ error: e }));`,
        command,
      );
      assert.deepEqual(list, [], command);
    }
    assert.ok(existsSync(path.join(modelRoot, "SenseVoiceSmall-onnx/.verified.json")));
  });

  it("downloads another model with its progress strip, makes it the default and deletes the old one", async () => {
    assert.equal(await clickLabelled(session, "nav a", "Settings"), true);
    await waitFor(() => exists(session, '[data-testid="models-row"]'), { what: "the settings page" });
    await pointerClickOn(session, `document.querySelector('[data-testid="models-row"]')`, { what: "the models row" });
    await waitFor(() => exists(session, card("paraformer-large-en")), { timeout: 20_000, what: "the model cards" });
    // The first-run default is marked, its card is the pressed select button.
    const pressed = await run(
      session,
      `return Array.from(document.querySelectorAll('[data-testid="models-page"] [aria-pressed="true"]')).map((b) => b.closest('[data-testid="model-card"]').dataset.modelId);`,
    );
    assert.deepEqual(pressed, ["sensevoice-small"]);
    // Each button is named by its model and what it does, never by the card's
    // texts run together.
    assert.deepEqual(
      {
        "sensevoice-small": await buttonNames(session, "sensevoice-small"),
        "paraformer-large-en": await buttonNames(session, "paraformer-large-en"),
      },
      {
        "sensevoice-small": ["Select SenseVoice; restart the app to apply"],
        "paraformer-large-en": ["Download Paraformer English"],
      },
    );
    const unnamed = [];
    for (const id of await run(session, `return Array.from(document.querySelectorAll('[data-testid="models-page"] [data-testid="model-card"]')).map((c) => c.dataset.modelId);`)) {
      const title = await run(session, "return document.querySelector(arguments[0] + ' h2').textContent.trim();", card(id));
      for (const name of await buttonNames(session, id)) if (!name.includes(title) || name.includes("Accuracy")) unnamed.push(`${id}: ${name}`);
    }
    assert.deepEqual(unnamed, []);

    assert.equal(await clickLabelled(session, `${card("paraformer-large-en")} button`, "Download"), true);
    // A second model asked for meanwhile waits its turn, and its card says so.
    await waitFor(() => exists(session, `${card("paraformer-large-en")} [data-testid="model-progress"]`), { what: "the first download's strip" });
    assert.equal(await clickLabelled(session, `${card("paraformer-large-zh-cn")} button`, "Download"), true);
    const queued = await waitFor(
      () => run(session, `const b = document.querySelector(arguments[0]); return b?.dataset.state === "queued" ? { text: b.textContent.trim(), disabled: b.disabled } : null;`, `${card("paraformer-large-zh-cn")} [data-testid="model-download"]`),
      { what: "the second model queued" },
    );
    assert.deepEqual(queued, { text: "Queued", disabled: true });
    // Read while the button stays queued before and after.
    const queuedName = await waitFor(async () => {
      const state = `return document.querySelector(arguments[0])?.dataset.state;`;
      const download = `${card("paraformer-large-zh-cn")} [data-testid="model-download"]`;
      if ((await run(session, state, download)) !== "queued") return "no longer queued";
      const [name] = await buttonNames(session, "paraformer-large-zh-cn");
      return (await run(session, state, download)) === "queued" ? name : "no longer queued";
    }, { what: "the queued button's name" });
    assert.equal(queuedName, "Queued: Paraformer Chinese downloads when the current download ends");
    await toastSeen(session, "Model is ready");
    await waitFor(() => exists(session, `${card("paraformer-large-zh-cn")} button[aria-label="Delete Paraformer Chinese"]`), {
      timeout: 60_000,
      what: "the queued model downloaded after the first",
    });
    const strips = await run(session, "return window.__pmxSeen.strips;");
    assert.ok(strips.length > 0, "a progress strip was drawn");
    assert.ok(strips.every((s) => s.id === "paraformer-large-en" || s.id === "paraformer-large-zh-cn"), JSON.stringify(strips.slice(0, 5)));
    assert.ok(strips.some((s) => s.value > 0 && s.value < 100), `progress between the ends: ${JSON.stringify(strips.map((s) => s.value))}`);
    assert.ok(strips.every((s) => s.othersOff), "every other action is off while the download runs");
    await waitFor(() => exists(session, `${card("paraformer-large-en")} button[aria-label="Delete Paraformer English"]`), {
      what: "the downloaded card's delete button",
    });
    assert.equal(await exists(session, `${card("paraformer-large-en")} [data-testid="model-progress"]`), false);
    assert.deepEqual(await buttonNames(session, "paraformer-large-en"), ["Select Paraformer English; restart the app to apply", "Delete Paraformer English"]);

    // The whole card selects; the program says a restart applies it.
    assert.equal(await clickLabelled(session, `${card("paraformer-large-en")} button`, "Select Paraformer English; restart the app to apply"), true);
    await toastSeen(session, "Default model changed; restart the app to apply it");
    await waitFor(
      () =>
        run(
          session,
          `return document.querySelector(arguments[0] + ' button[aria-pressed="true"]') !== null
             && document.querySelector(arguments[1] + ' button[aria-label="Delete SenseVoice"]') !== null;`,
          card("paraformer-large-en"),
          card("sensevoice-small"),
        ),
      { what: "the default mark moved" },
    );
    const check = await session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__PMX_BRIDGE__.invoke("check_default_model", {}).then(done, (e) => done({ error: e }));`,
    );
    assert.equal(check.default_asr_model_id, "paraformer-large-en");

    // The old default is a plain model now: deleted after the scripted "yes".
    assert.equal(await clickLabelled(session, `${card("sensevoice-small")} button`, "Delete SenseVoice"), true);
    await toastSeen(session, "Model deleted");
    await waitFor(
      () => run(session, `return Array.from(document.querySelectorAll(arguments[0] + " button")).some((b) => b.textContent.trim() === "Download");`, card("sensevoice-small")),
      { what: "the deleted model offered for download again" },
    );
    assert.equal(existsSync(path.join(modelRoot, "SenseVoiceSmall-onnx")), false);
    // The repositories the other model shares stay.
    assert.ok(existsSync(path.join(modelRoot, "speech_fsmn_vad_zh-cn-16k-common-onnx")));
  });

  it("moves the model folder behind the overlay and reports the folders moved", async () => {
    const folders = readdirSync(modelRoot, { withFileTypes: true }).filter((e) => e.isDirectory()).length;
    assert.ok(folders > 0);
    assert.equal(await clickLabelled(session, '[data-testid="models-page"] button', "Back"), true);
    await waitFor(() => exists(session, '[data-testid="models-row"]'), { what: "the settings page again" });
    assert.equal(await clickLabelled(session, "button", "Change"), true);
    const report = folders === 1 ? "Moved 1 model folder" : `Moved ${folders} model folders`;
    await toastSeen(session, report);
    assert.equal(await run(session, "return window.__pmxSeen.overlay;"), true);
    await waitFor(async () => !(await exists(session, '[data-testid="model-root-overlay"]')), { what: "the overlay gone" });
    const shown = await waitFor(
      () => run(session, `return Array.from(document.querySelectorAll("[title]")).map((s) => s.title).find((t) => t.endsWith("/elsewhere/models")) ?? null;`),
      { what: "the new location in its row" },
    );
    assert.equal(shown, realpathSync(movedRoot));
    assert.ok(existsSync(path.join(movedRoot, "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx/.verified.json")));
    assert.equal(existsSync(path.join(modelRoot, "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx")), false);
  });
});
