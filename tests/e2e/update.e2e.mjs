// The self-updater in the real program against a loopback feed: no update,
// then a signed Debian package installed through the root helper (its test
// build) by stand-in installer programs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { binary, bridgeCall, buildDir, openSession, pointerClick, waitFor } from "./driver.mjs";

const home = mkdtempSync(path.join(tmpdir(), "pmx-e2e-update-"));
const record = path.join(home, "record.txt");
const dbVersion = path.join(home, "db-version");
// The data folder lies deep enough that the kept package's path is 200 characters long.
const keptName = "app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb";
const dataDir = path.join(home, "data", "d".repeat(200 - (home.length + "/data/".length + 1 + keptName.length)));
const keptPath = path.join(dataDir, keptName);
// While this file exists the machine is a stock desktop: no privilege agent, no sudo, a helper that is not root.
const stock = path.join(home, "stock");

function makeRelease() {
  const pkg = path.join(home, "pkg");
  mkdirSync(path.join(pkg, "DEBIAN"), { recursive: true });
  writeFileSync(path.join(pkg, "DEBIAN/control"), "Package: pelmarotix\nVersion: 0.5.2\nArchitecture: amd64\nMaintainer: T <t@example.com>\nDescription: t\n");
  const deb = path.join(home, "p.deb");
  execFileSync("dpkg-deb", ["--root-owner-group", "-Zgzip", "--build", pkg, deb], { stdio: "ignore" });
  execFileSync("minisign", ["-G", "-W", "-p", path.join(home, "k.pub"), "-s", path.join(home, "k.key")], { stdio: "ignore" });
  execFileSync("minisign", ["-S", "-s", path.join(home, "k.key"), "-m", deb, "-t", "pelmarotix 0.5.2"], { stdio: "ignore" });
  return {
    bytes: readFileSync(deb),
    pub: readFileSync(path.join(home, "k.pub")).toString("base64"),
    sig: readFileSync(`${deb}.minisig`).toString("base64"),
  };
}

function tool(name, body) {
  const file = path.join(home, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

describe("self-update in the real window", { timeout: 120_000 }, () => {
  let session;
  let close;
  let server;
  let feed = { status: 204, body: "" };
  const release = makeRelease();

  before(async () => {
    server = createServer((req, res) => {
      if (req.url === "/update.json") {
        res.writeHead(feed.status, { "content-type": "application/json" });
        res.end(feed.body);
      } else {
        res.writeHead(200, { "content-length": String(release.bytes.length) });
        res.end(release.bytes);
      }
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const base = `http://127.0.0.1:${server.address().port}`;
    feed.url = base;
    writeFileSync(dbVersion, "0.5.1\n");
    const tools = {
      // No privilege agent on this desktop.
      pkexec: tool("pkexec", `echo "pkexec" >> '${record}'; echo 'Error getting authority: Could not connect' >&2; exit 127`),
      // Needs a password (refuses -n), asks for it on its terminal, then runs the helper.
      sudo: tool(
        "sudo",
        `case " $* " in *" -n "*) echo "sudo -n" >> '${record}'; exit 1 ;; esac\nprintf '%s' "$3" > /dev/tty; read -r pw < /dev/tty; echo "sudo $pw $1 $2" >> '${record}'\nshift 4; exec "$@"`,
      ),
      passwordDialog: tool("dialog", `echo "dialog" >> '${record}'; echo hunter2`),
      helper: tool("helper", `[ -f '${stock}' ] && { echo 'refused (3): the helper must run as root' >&2; exit 3; }\nexec '${path.join(buildDir, "src/update/pelmarotix-update-helper-testing")}' "$@"`),
      dpkgQuery: tool("dpkg-query", `case "$*" in *db:Status-Status*) echo installed; exit 0;; esac
case "$1" in --show) cat '${dbVersion}';; --listfiles) echo '${binary}';; esac`),
    };
    const dpkg = tool("dpkg", `echo "dpkg $1 $(sha256sum "$2" | cut -c1-64)" >> '${record}'; dpkg-deb --field "$2" Version > '${dbVersion}'`);
    ({ session, close } = await openSession({
      env: {
        XDG_DATA_HOME: dataDir,
        PMX_UPDATE_ENDPOINT: `${base}/update.json`,
        PMX_UPDATE_PUBKEY: release.pub,
        PMX_UPDATE_TOOLS: JSON.stringify(tools),
        // This program stands for the packaged one: the stand-in package database lists it.
        PMX_UPDATE_PACKAGE_KIND: "deb",
        PMX_UPDATE_HELPER_PUBKEY: release.pub,
        PMX_UPDATE_HELPER_DPKG: dpkg,
        PMX_UPDATE_HELPER_DPKG_QUERY: tools.dpkgQuery,
      },
    }));
    await waitFor(() => session.executeScript("return typeof window.__PMX_BRIDGE__ === 'object';"), { what: "bridge" });
    // The page checks for updates on its own at start-up and installs what it finds; let that check end
    // (against the empty feed) before the test offers a release, or both would install it.
    const log = path.join(dataDir, "app.pelmarotix/logs/pelmarotix.log");
    await waitFor(() => existsSync(log) && /update_startup_check_(no_update|failed|skipped)/.test(readFileSync(log, "utf8")), {
      what: "the start-up update check",
      timeout: 60_000,
    });
  });
  after(async () => {
    await close?.();
    server?.close();
    // The program's processes may still be ending, and writing there as they do.
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  it("answers no update, then installs the signed package with progress", async () => {
    assert.deepEqual(await bridgeCall(session, "shell:updater.check"), { ok: true, value: null });

    feed = { ...feed, status: 500, body: "{}" };
    const failed = await bridgeCall(session, "shell:updater.check");
    assert.equal(failed.ok, false);
    // The failure's text key; its cause is in the log.
    assert.match(JSON.stringify(failed.error), /error\.fetch/);

    feed = {
      ...feed,
      status: 200,
      body: JSON.stringify({ version: "0.5.2", notes: "Faster", platforms: { "linux-x86_64-deb": { url: `${feed.url}/p.deb`, signature: release.sig } } }),
    };
    const found = await bridgeCall(session, "shell:updater.check");
    assert.equal(found.ok, true);
    assert.equal(found.value.version, "0.5.2");
    assert.equal(found.value.currentVersion, "0.5.1");
    assert.equal(found.value.body, "Faster");
    assert.equal(found.value.installBlock, null);

    const events = await session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const seen = [];
       (async () => {
         const id = await window.__PMX_BRIDGE__.listen("updater://download-progress", (r) => seen.push(r.payload));
         try { await window.__PMX_BRIDGE__.invoke("shell:updater.download_and_install", { rid: arguments[0] }); }
         catch (e) { seen.push({ failed: e }); }
         await window.__PMX_BRIDGE__.unlisten("updater://download-progress", id);
         return seen;
       })().then(done, (e) => done([{ thrown: String(e) }]));`,
      found.value.rid,
    );
    assert.equal(events[0].event, "Started");
    assert.equal(events[0].data.contentLength, release.bytes.length);
    assert.equal(events.at(-1).event, "Finished");
    assert.equal(events.filter((e) => e.event === "Progress").reduce((n, e) => n + e.data.chunkLength, 0), release.bytes.length);

    const sha = createHash("sha256").update(release.bytes).digest("hex");
    const calls = readFileSync(record, "utf8").trim().split("\n");
    // The password is typed once, on sudo's terminal; the package is its input.
    assert.deepEqual(calls, ["pkexec", "sudo -n", "dialog", "sudo hunter2 -k -p", `dpkg -i ${sha}`]);
    assert.deepEqual(await bridgeCall(session, "shell:resources.close", { rid: found.value.rid }), { ok: true, value: null });
  });

  // A stock desktop: nothing can ask for administrator rights. The dialog
  // says so with the kept package's path and the command that installs it,
  // all inside the card at the window's smallest size.
  it("tells a stock desktop where the package is kept and how to install it, wrapped in the dialog", async () => {
    writeFileSync(dbVersion, "0.5.1\n");
    writeFileSync(stock, "");
    chmodSync(path.join(home, "sudo"), 0o644);
    assert.equal(keptPath.length, 200);
    await session.manage().window().setRect({ width: 400, height: 600 });
    await waitFor(async () => (await session.executeScript("return window.innerWidth;")) <= 820, { what: "the smallest window" });
    await session.executeScript("window.__PMX_NAVIGATE__('/settings');");
    // A user's click: the enabled button brought into view (as a user scrolls
    // to it), then pressed with the pointer.
    const click = async (label) => {
      const button = await session.executeScript(
        `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
         b?.scrollIntoView({ block: "center" }); return b ?? null;`,
        label,
      );
      if (!button) return false;
      await pointerClick(session, button);
      return true;
    };
    await waitFor(() => click("Check for updates"), { what: "the check button" });
    await waitFor(() => click("Update now"), { what: "the offered update", timeout: 60_000 });
    // Its text as written (WebKit's innerText loses the line breaks of a pre-line flex item).
    const alert = () => session.executeScript(`return document.querySelector('[data-testid="update-dialog"] [role="alert"]')?.textContent ?? "";`);
    await waitFor(async () => (await alert()).includes(keptPath), { what: "the stock message", timeout: 60_000 });
    const text = await alert();
    assert.match(text, /no way to ask for them was found on this computer\. The downloaded release is kept at /);
    // The sentence ends before the command, which stands on its own line and
    // names what this machine has (no sudo now, a pkexec) and the helper that checks the signature.
    assert.ok(text.includes(`${keptPath}.\n`), text);
    assert.equal(text.trim().split("\n").at(-1), `pkexec ${path.join(home, "helper")} install-file ${keptPath}`);
    assert.ok(readFileSync(keptPath).equals(release.bytes), "the kept package is the verified one");
    const layout = await session.executeScript(`
      const card = document.querySelector('[data-testid="update-dialog"] [role="dialog"]').getBoundingClientRect();
      const alert = document.querySelector('[data-testid="update-dialog"] [role="alert"]');
      const box = alert.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(alert);
      const rights = [...range.getClientRects()].map((r) => r.right);
      return { innerWidth: window.innerWidth, card: [card.left, card.right], box: [box.left, box.right], textRight: Math.max(...rights), scroll: [alert.scrollWidth, alert.clientWidth] };`);
    assert.ok(layout.card[1] - layout.card[0] <= 520, JSON.stringify(layout));
    assert.ok(layout.textRight <= layout.box[1] + 0.5, JSON.stringify(layout));
    assert.ok(layout.box[1] <= layout.card[1], JSON.stringify(layout));
    assert.ok(layout.scroll[0] <= layout.scroll[1], JSON.stringify(layout));
  });
});
