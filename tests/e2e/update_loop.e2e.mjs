// A start-up update that does not take effect must not loop: with a
// stand-in package installer that succeeds and changes nothing, the start
// installs once, the dialog says why nothing happened and the program does
// not restart; the next start does not try that version by itself again. A
// program that is not the installed package's (no package marker, as from
// the build tree) never installs by itself and says why. On a stock desktop
// (an agent that cannot ask, no sudo, no password dialog) the dialog says
// that administrator rights are needed and how to install by hand (the
// helper, which checks the kept file's signature, through the administrator
// command this machine has), and the
// next start, nothing having been installed, tries again rather than
// claiming an installation.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { binary, buildDir, openSession, waitFor } from "./driver.mjs";

const scratch = mkdtempSync(path.join(tmpdir(), "pmx-e2e-update-loop-"));
const record = path.join(scratch, "record.txt");
const dbVersion = path.join(scratch, "db-version");

function makeRelease() {
  const pkg = path.join(scratch, "pkg");
  mkdirSync(path.join(pkg, "DEBIAN"), { recursive: true });
  writeFileSync(path.join(pkg, "DEBIAN/control"), "Package: pelmarotix\nVersion: 0.5.2\nArchitecture: amd64\nMaintainer: T <t@example.com>\nDescription: t\n");
  const deb = path.join(scratch, "p.deb");
  execFileSync("dpkg-deb", ["--root-owner-group", "-Zgzip", "--build", pkg, deb], { stdio: "ignore" });
  execFileSync("minisign", ["-G", "-W", "-p", path.join(scratch, "k.pub"), "-s", path.join(scratch, "k.key")], { stdio: "ignore" });
  execFileSync("minisign", ["-S", "-s", path.join(scratch, "k.key"), "-m", deb, "-t", "pelmarotix 0.5.2"], { stdio: "ignore" });
  return {
    bytes: readFileSync(deb),
    pub: readFileSync(path.join(scratch, "k.pub")).toString("base64"),
    sig: readFileSync(`${deb}.minisig`).toString("base64"),
  };
}

function tool(name, body) {
  const file = path.join(scratch, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

const installs = () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter((l) => l.startsWith("dpkg ")) : []);
const logOf = (data) => {
  const file = path.join(data, "app.pelmarotix/logs/pelmarotix.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};
const dialogText = (session) =>
  session.executeScript(
    `const d = document.querySelector('[data-testid="update-dialog"]');
     const alert = d && d.querySelector('[role="alert"]');
     const buttons = d ? [...d.querySelectorAll("button")].map((b) => ({ text: b.textContent, disabled: b.disabled })) : [];
     return alert ? { alert: alert.textContent, buttons } : null;`,
  );

describe("an update at start that does not take effect", { timeout: 300_000 }, () => {
  let server;
  let env;
  const release = makeRelease();
  const feedRequests = [];

  before(async () => {
    server = createServer((req, res) => {
      if (req.url === "/update.json") {
        feedRequests.push(Date.now());
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ version: "0.5.2", notes: "- Fix A", platforms: { "linux-x86_64-deb": { url: `${base()}/p.deb`, signature: release.sig } } }));
      } else {
        res.writeHead(200, { "content-length": String(release.bytes.length) });
        res.end(release.bytes);
      }
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const base = () => `http://127.0.0.1:${server.address().port}`;
    writeFileSync(dbVersion, "0.5.1\n");
    const tools = {
      pkexec: tool("pkexec", `echo "pkexec" >> '${record}'\nexec "$@"`),
      sudo: tool("sudo", `echo "sudo" >> '${record}'; exit 1`),
      helper: path.join(buildDir, "src/update/pelmarotix-update-helper-testing"),
      dpkgQuery: tool("dpkg-query", `case "$*" in *db:Status-Status*) echo installed; exit 0;; esac
case "$1" in --show) cat '${dbVersion}';; --listfiles) echo '${binary}';; esac`),
    };
    // Succeeds and changes nothing: the package database keeps naming 0.5.1.
    const dpkg = tool("dpkg", `echo "dpkg $1 $(sha256sum "$2" | cut -c1-64)" >> '${record}'`);
    env = {
      HOME: path.join(scratch, "home"),
      PMX_UPDATE_ENDPOINT: `${base()}/update.json`,
      PMX_UPDATE_PUBKEY: release.pub,
      PMX_UPDATE_TOOLS: JSON.stringify(tools),
      PMX_UPDATE_HELPER_PUBKEY: release.pub,
      PMX_UPDATE_HELPER_DPKG: dpkg,
      PMX_UPDATE_HELPER_DPKG_QUERY: tools.dpkgQuery,
      LANG: "en_US.UTF-8",
      LANGUAGE: "",
      LC_ALL: "",
      LC_MESSAGES: "",
    };
  });
  after(() => {
    server?.close();
    server?.closeAllConnections?.();
    rmSync(scratch, { recursive: true, force: true });
  });

  it("installs once, says why and does not restart; the next start does not try again", async () => {
    const data = path.join(scratch, "data-packaged");
    let { session, close } = await openSession({ env: { ...env, XDG_DATA_HOME: data, PMX_UPDATE_PACKAGE_KIND: "deb" } });
    try {
      const shown = await waitFor(() => dialogText(session).catch(() => null), { timeout: 120_000, interval: 200, what: "the dialog's failure" });
      assert.equal(shown.alert, "The installer finished, but version 0.5.2 is not installed. The app was not restarted.");
      assert.equal(installs().length, 1);
      await waitFor(() => /update_install_failed/.test(logOf(data)), { timeout: 60_000, what: "the failure in the log" });
      // Still the first run: no restart began, and "Update now" is offered again.
      assert.equal(logOf(data).match(/stage=setup_completed/g)?.length, 1);
      assert.doesNotMatch(logOf(data), /update_installed|\[shell\]\[restart\]|update_relaunch/);
      assert.ok(shown.buttons.some((b) => b.text === "Update now" && !b.disabled));
    } finally {
      await close();
    }

    ({ session, close } = await openSession({ env: { ...env, XDG_DATA_HOME: data, PMX_UPDATE_PACKAGE_KIND: "deb" } }));
    try {
      const shown = await waitFor(() => dialogText(session).catch(() => null), { timeout: 120_000, interval: 200, what: "the second start's dialog" });
      assert.match(shown.alert, /^Version 0\.5\.2 was already installed automatically once/);
      await waitFor(() => logOf(data).match(/update_startup_install_skipped/g)?.length === 1, { timeout: 60_000, what: "the skip in the log" });
      assert.equal(installs().length, 1, "exactly one install attempt over both starts");
    } finally {
      await close();
    }
  });

  it("says on a stock desktop why nothing can be installed, and does not count that as an installation", async () => {
    const before = installs().length;
    const data = path.join(scratch, "data-stock");
    const stock = {
      ...env,
      XDG_DATA_HOME: data,
      PMX_UPDATE_PACKAGE_KIND: "deb",
      PMX_UPDATE_TOOLS: JSON.stringify({
        ...JSON.parse(env.PMX_UPDATE_TOOLS),
        pkexec: tool("pkexec-no-agent", "echo 'Error getting authority' >&2; exit 127"),
        sudo: path.join(scratch, "no-sudo"),
        passwordDialog: path.join(scratch, "no-dialog"),
        // As the user runs it: the helper refuses to work without root.
        helper: tool("helper-as-user", "echo 'refused (3): the helper must run as root' >&2; exit 3"),
      }),
    };
    const kept = path.join(data, "app.pelmarotix/updates/pelmarotix_0.5.2_amd64.deb");
    for (const start of ["first", "second"]) {
      const { session, close } = await openSession({ env: stock });
      try {
        const shown = await waitFor(() => dialogText(session).catch(() => null), { timeout: 120_000, interval: 200, what: `the ${start} start's dialog` });
        assert.equal(
          shown.alert,
          `Installing the update needs administrator rights, and no way to ask for them was found on this computer. The downloaded release is kept at ${kept}.\nTo install it, run this command in a terminal; it checks the release's signature before installing:\npkexec ${path.join(scratch, "helper-as-user")} install-file ${kept}`,
        );
        assert.ok(shown.buttons.some((b) => b.text === "Update now" && !b.disabled));
        assert.deepEqual(readFileSync(kept), release.bytes, "the verified package is where the message says");
      } finally {
        await close();
      }
    }
    assert.doesNotMatch(logOf(data), /update_startup_install_skipped/);
    assert.equal(installs().length, before);
  });

  it("never installs by itself for a program outside its package", async () => {
    const before = installs().length;
    const data = path.join(scratch, "data-build-tree");
    const { session, close } = await openSession({ env: { ...env, XDG_DATA_HOME: data } });
    try {
      const shown = await waitFor(() => dialogText(session).catch(() => null), { timeout: 120_000, interval: 200, what: "the dialog's reason" });
      assert.match(shown.alert, /^This copy of the app was not installed from its package, so it cannot update itself\./);
      assert.ok(shown.buttons.some((b) => b.text === "Update now" && b.disabled));
      await waitFor(() => /update_startup_install_skipped/.test(logOf(data)), { timeout: 60_000, what: "the skip in the log" });
      assert.equal(installs().length, before);
      assert.ok(feedRequests.length >= 3);
    } finally {
      await close();
    }
  });
});
