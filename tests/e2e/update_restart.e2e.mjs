// A start that finds a newer release installs it and restarts without a
// click, in the real window: the dialog shows the download's progress, the
// root helper (its test build) has the stand-in installer run once on the
// bytes served, replacing the program's file,
// and the program then starts the file now installed, not the deleted one. A
// first-run model download hanging on a silent hub stops for the restart
// instead of holding it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, programPid } from "./desktop.mjs";
import { binary, buildDir, openSession, waitFor } from "./driver.mjs";

const scratch = mkdtempSync(path.join(tmpdir(), "pmx-e2e-update-restart-"));
const record = path.join(scratch, "record.txt");
const appDir = path.join(scratch, "app");
const program = path.join(appDir, "pelmarotix");
const log = path.join(scratch, "data/app.pelmarotix/logs/pelmarotix.log");
const dbVersion = path.join(scratch, "db-version");

function makeRelease() {
  const pkg = path.join(scratch, "pkg");
  mkdirSync(path.join(pkg, "DEBIAN"), { recursive: true });
  writeFileSync(path.join(pkg, "DEBIAN/control"), "Package: pelmarotix\nVersion: 0.5.2\nArchitecture: amd64\nMaintainer: T <t@example.com>\nDescription: t\n");
  // Large enough that the download is seen under way.
  mkdirSync(path.join(pkg, "usr/share/pelmarotix"), { recursive: true });
  writeFileSync(path.join(pkg, "usr/share/pelmarotix/filler"), Buffer.alloc(256 * 1024, 7));
  const deb = path.join(scratch, "p.deb");
  execFileSync("dpkg-deb", ["--root-owner-group", "-Z", "none", "--build", pkg, deb], { stdio: "ignore" });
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

describe("update at start with a restart in the real window", { timeout: 300_000 }, () => {
  let session;
  let close;
  let server;
  let pid;
  let hub;
  const hubSockets = new Set();
  const feedRequests = [];
  let releaseRest;
  const rest = new Promise((resolve) => (releaseRest = resolve));
  const release = makeRelease();

  before(async () => {
    // The program runs from a copy of its own, which the fake installer
    // replaces by a starter that notes the start and runs the real program.
    mkdirSync(appDir, { recursive: true });
    copyFileSync(binary, program);
    chmodSync(program, 0o755);
    const starter = tool("starter", `echo "installed program started" >> '${record}'\nexec '${binary}' "$@"`);
    server = createServer((req, res) => {
      if (req.url === "/update.json") {
        feedRequests.push(Date.now());
        // The release once; the restarted program finds nothing newer.
        if (feedRequests.length > 1) return res.writeHead(204).end();
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ version: "0.5.2", notes: "Faster", platforms: { "linux-x86_64-deb": { url: `${base()}/p.deb`, signature: release.sig } } }));
      } else {
        // Half, then the rest once the test has seen the progress.
        const half = release.bytes.length >> 1;
        res.writeHead(200, { "content-length": String(release.bytes.length) });
        res.write(release.bytes.subarray(0, half));
        void rest.then(() => res.end(release.bytes.subarray(half)));
      }
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    // A model hub that takes every request and never answers.
    hub = createServer((req) => hubSockets.add(req.socket));
    await new Promise((r) => hub.listen(0, "127.0.0.1", r));
    const hubUrl = `http://127.0.0.1:${hub.address().port}`;
    const base = () => `http://127.0.0.1:${server.address().port}`;
    writeFileSync(dbVersion, "0.5.1\n");
    const tools = {
      pkexec: tool("pkexec", `echo "pkexec" >> '${record}'\nexec "$@"`),
      sudo: tool("sudo", `echo "sudo" >> '${record}'; exit 1`),
      helper: path.join(buildDir, "src/update/pelmarotix-update-helper-testing"),
      // The stand-in package database: our version, and the program among our files.
      dpkgQuery: tool("dpkg-query", `case "$*" in *db:Status-Status*) echo installed; exit 0;; esac
case "$1" in --show) cat '${dbVersion}';; --listfiles) echo '${program}';; esac`),
    };
    const dpkg = tool(
      "dpkg",
      `echo "dpkg $1 $(sha256sum "$2" | cut -c1-64)" >> '${record}'\ncp '${starter}' '${program}.new' && mv '${program}.new' '${program}'\ndpkg-deb --field "$2" Version > '${dbVersion}'`,
    );
    const opened = await openSession({
      program,
      env: {
        XDG_DATA_HOME: path.join(scratch, "data"),
        HOME: path.join(scratch, "home"),
        PMX_UPDATE_ENDPOINT: `${base()}/update.json`,
        PMX_UPDATE_PUBKEY: release.pub,
        PMX_UPDATE_TOOLS: JSON.stringify(tools),
        PMX_UPDATE_PACKAGE_KIND: "deb",
        PMX_UPDATE_HELPER_PUBKEY: release.pub,
        PMX_UPDATE_HELPER_DPKG: dpkg,
        PMX_UPDATE_HELPER_DPKG_QUERY: tools.dpkgQuery,
        PMX_MODEL_PRIMARY_HUB: hubUrl,
        PMX_MODEL_MIRROR_HUB: hubUrl,
        LANG: "en_US.UTF-8",
        LANGUAGE: "",
        LC_ALL: "",
        LC_MESSAGES: "",
      },
    });
    ({ session, close } = opened);
    pid = programPid(opened.driverPid);
  });
  after(async () => {
    releaseRest();
    await close?.();
    // The restarted program is the same process, no longer tied to the driver's session.
    if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    server?.close();
    server?.closeAllConnections?.();
    for (const socket of hubSockets) socket.destroy();
    hub?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  it("shows the download in the dialog, installs once and starts the installed program", async () => {
    const progress = await waitFor(
      () =>
        session
          .executeScript(
            `const d = document.querySelector('[data-testid="update-dialog"]');
             const p = document.querySelector('[data-testid="update-progress"]');
             return d && p && d.textContent.includes("Downloading and installing update") && p.textContent !== "0%"
               ? { text: p.textContent, bar: document.querySelector('[data-testid="update-bar"]').style.width, dialog: d.textContent }
               : null;`,
          )
          .catch(() => null),
      { timeout: 120_000, interval: 100, what: "the dialog's progress" },
    );
    assert.match(progress.text, /^\d+%$/);
    const percent = Number.parseInt(progress.text, 10);
    assert.ok(percent > 0 && percent < 100, progress.text);
    assert.equal(progress.bar, `${percent}%`);
    assert.match(progress.dialog, /New version 0\.5\.2 available/);
    assert.equal(existsSync(record), false, "nothing installed before the download ends");

    releaseRest();
    const sha = createHash("sha256").update(release.bytes).digest("hex");
    await waitFor(() => existsSync(record) && readFileSync(record, "utf8").includes("installed program started"), {
      timeout: 120_000,
      what: "the installed program started",
    });
    assert.deepEqual(readFileSync(record, "utf8").trim().split("\n"), ["pkexec", `dpkg -i ${sha}`, "installed program started"]);
    // The same process runs on as the new start: it checks the feed again and finds nothing newer.
    await waitFor(() => feedRequests.length >= 2 && /update_startup_check_no_update/.test(readFileSync(log, "utf8")), {
      timeout: 120_000,
      what: "the restarted program's own check",
    });
    assert.ok(alive(pid));
    // Nothing the program before the restart started is left unreaped: the
    // new program would never wait for it.
    const zombies = () =>
      execFileSync("ps", ["--ppid", String(pid), "-o", "pid=,stat=,comm="], { encoding: "utf8" })
        .split("\n")
        .filter((line) => /^\s*\d+\s+Z/.test(line));
    assert.deepEqual(zombies(), []);
    // Between the install and the new start the hanging download was told to stop.
    const text = readFileSync(log, "utf8");
    const installed = text.indexOf("update_installed");
    const restarted = text.indexOf("[settings][manager] initialized", installed);
    assert.ok(installed > 0 && restarted > installed);
    assert.match(text.slice(installed, restarted), /\[model\]\[download\] failed error=stopped: the program is exiting/);
    assert.equal(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0], binary);
    assert.deepEqual(readFileSync(record, "utf8").trim().split("\n").filter((l) => l.startsWith("dpkg")), [`dpkg -i ${sha}`]);
  });
});
