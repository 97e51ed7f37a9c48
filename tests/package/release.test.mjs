// Another Debian release's package (made by scripts/test-release, which
// names the release and the directory of its packages) on a fresh root of
// that release: installed by apt from that release alone, started under an
// X server of its own until the start-up log says "setup_completed", updated
// to the next version through the packaged root helper and that release's
// dpkg, and refusing the other release's package; the first page's
// screenshot is kept in the packages' directory.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createServer } from "node:http";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { testEnv } from "../e2e/driver.mjs";

const root = path.resolve(import.meta.dirname, "../..");
const codename = process.env.PMX_RELEASE ?? "trixie";
const packages = process.env.PMX_RELEASE_PACKAGES;
const suffix = { bookworm: "deb12", trixie: "deb13" }[codename];
const older = "0.5.8";
const newer = "0.5.9";
const file = (version, release = suffix) => `pelmarotix_${version}+${release}_amd64`;

const run = (program, args, options = {}) => execFileSync(program, args, { encoding: "utf8", maxBuffer: 64 << 20, ...options });
const releaseRoot = (...args) => run(path.join(root, "scripts/release-root"), [codename, ...args], { stdio: ["ignore", "pipe", "pipe"] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(check, { timeout, what }) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(500);
  }
}

// A display number nothing on this machine uses: the root's X server shares
// the machine's abstract socket names.
function freeDisplay() {
  const unix = readFileSync("/proc/net/unix", "utf8");
  for (let n = 200 + Math.floor(Math.random() * 300); ; n++)
    if (!existsSync(`/tmp/.X${n}-lock`) && !unix.includes(`/tmp/.X11-unix/X${n}\n`)) return n;
}

describe(`the ${suffix} package on a fresh ${codename} root`, { skip: !packages && "made by scripts/test-release", timeout: 1_800_000 }, () => {
  const scratch = mkdtempSync(path.join(os.tmpdir(), "pmx-release-"));
  const sysroot = path.join(scratch, "root");
  const display = freeDisplay();
  const feedRequests = [];
  const packageRequests = [];
  const otherDir = path.join(packages ?? "", "other");
  const otherSuffix = suffix === "deb13" ? "deb12" : "deb13";
  const otherVersion = "0.6.0";
  // A package's feed document with every entry pointing at this server.
  const feedDocument = (version, release, dir) => {
    const document = JSON.parse(readFileSync(path.join(dir, `${file(version, release)}.update.json`), "utf8"));
    for (const entry of Object.values(document.platforms)) entry.url = `${feedBase}/${file(version, release)}.deb`;
    return document;
  };
  let offer = "nothing"; // "nothing", "newer" or "other" (the other release's package)
  let held; // a promise the feed's answers wait for, when a test holds them
  let feed;
  let feedBase;
  let program;

  const inRoot = (script) => releaseRoot("in", sysroot, "sh", "-c", script);
  const installedVersion = () => inRoot("dpkg-query --show --showformat='${Version}' pelmarotix").trim();
  const log = path.join(sysroot, "tmp/home/.local/share/app.pelmarotix/logs/pelmarotix.log");
  const logText = () => (existsSync(log) ? readFileSync(log, "utf8") : "");

  // The program as a user's session starts it (or, with `driverPort`, the
  // WebDriver server that starts it in automation mode); the privilege
  // agent's stand-in runs the packaged helper as root without asking.
  function start(driverPort) {
    writeFileSync(
      path.join(sysroot, "tmp/start.sh"),
      [
        // What a killed server of an earlier start left behind.
        `rm -f /tmp/.X${display}-lock /tmp/.X11-unix/X${display}`,
        `Xvfb :${display} -nolisten tcp -screen 0 1280x800x24 >/tmp/xvfb.log 2>&1 &`,
        `while [ ! -e /tmp/.X11-unix/X${display} ]; do sleep 0.2; done`,
        `export DISPLAY=:${display} HOME=/tmp/home LANG=C.UTF-8 PMX_UPDATE_ENDPOINT=${feedBase}/update.json`,
        ...Object.entries(testEnv).map(([name, value]) => `export ${name}=${value}`),
        `export PMX_UPDATE_TOOLS='{"pkexec":"/tmp/pkexec","sudo":"/bin/false","passwordDialog":"/bin/false"}'`,
        `exec dbus-run-session -- ${driverPort ? `WebKitWebDriver --port=${driverPort}` : "pelmarotix"} >/tmp/program.log 2>&1`,
      ].join("\n") + "\n",
    );
    program = spawn(path.join(root, "scripts/release-root"), [codename, "in", sysroot, "sh", "/tmp/start.sh"], { stdio: "ignore", detached: true });
  }
  async function stop() {
    if (!program) return;
    const ended = new Promise((r) => program.once("exit", r));
    try {
      process.kill(-program.pid, "SIGTERM");
    } catch {}
    await Promise.race([ended, sleep(20_000)]);
    // Also what the program restarted into, in a group of its own: every
    // process whose root is the scratch root.
    for (const id of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
      try {
        if (readlinkSync(`/proc/${id}/root`) === sysroot) process.kill(Number(id), "SIGKILL");
      } catch {}
    }
    try {
      process.kill(-program.pid, "SIGKILL");
    } catch {}
    program = undefined;
  }

  before(async () => {
    feed = createServer(async (req, res) => {
      const agent = req.headers["user-agent"] ?? "";
      if (req.url === "/update.json") {
        feedRequests.push(agent);
        // A test may hold the answer until it has set the machine up behind the running program.
        await held;
        if (offer === "nothing" || (offer === "newer" && agent === `pelmarotix/${newer}`)) return res.writeHead(204).end();
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify(offer === "newer" ? feedDocument(newer, suffix, packages) : feedDocument(otherVersion, otherSuffix, otherDir)));
      }
      const served = req.url.slice(1);
      packageRequests.push(served);
      for (const dir of [packages, otherDir])
        if (/^pelmarotix_[^/]*\.deb$/.test(served) && existsSync(path.join(dir, served))) return res.writeHead(200).end(readFileSync(path.join(dir, served)));
      res.writeHead(404).end();
    });
    await new Promise((r) => feed.listen(0, "127.0.0.1", r));
    feedBase = `http://127.0.0.1:${feed.address().port}`;
    releaseRoot("fresh", sysroot);
  });

  after(async () => {
    await stop();
    feed?.close();
    // Never remove through a mount left behind (the root's /dev is this machine's).
    const left = readFileSync("/proc/mounts", "utf8").split("\n").filter((l) => l.split(" ")[1]?.startsWith(scratch));
    if (left.length) throw new Error(`mounts left in the scratch root: ${left.join("; ")}`);
    rmSync(scratch, { recursive: true, force: true });
  });

  it("installs with apt, every dependency from that release", () => {
    copyFileSync(path.join(packages, `${file(older)}.deb`), path.join(sysroot, `tmp/${file(older)}.deb`));
    const output = inRoot(`apt-get update -qq && apt-get install -y ./tmp/${file(older)}.deb 2>&1`);
    writeFileSync(path.join(packages, "apt-install.log"), output);
    assert.equal(installedVersion(), `${older}+${suffix}`);
    inRoot("apt-get check -qq");
    const policy = inRoot("apt-cache policy $(dpkg-query -W -f='${Package} ' | tr ' ' '\\n' | grep -vx pelmarotix) | grep -c '\\*\\*\\*' || true");
    assert.ok(Number(policy) > 100, `the root's packages come from the mirror (${policy})`);
  });

  it("starts until setup_completed and shows its first page", async () => {
    // What the test itself needs in the root: an X server and a session bus.
    inRoot("apt-get install -y -qq --no-install-recommends xvfb xauth dbus >/dev/null 2>&1");
    writeFileSync(path.join(sysroot, "tmp/pkexec"), '#!/bin/sh\nexec "$@"\n');
    chmodSync(path.join(sysroot, "tmp/pkexec"), 0o755);
    start();
    await waitFor(() => logText().includes("[app][startup] stage=setup_completed"), { timeout: 180_000, what: "setup_completed" });
    // The window's first page painted: the screen is no longer one colour.
    const shot = path.join(packages, `first-page-${suffix}.png`);
    await waitFor(
      () => {
        try {
          run("import", ["-display", `:${display}`, "-window", "root", shot], { stdio: "ignore" });
          return Number(run("convert", [shot, "-format", "%[fx:standard_deviation]", "info:"])) > 0.05;
        } catch {
          return false;
        }
      },
      { timeout: 60_000, what: "the first page on the screen" },
    );
    await waitFor(() => feedRequests.length > 0, { timeout: 120_000, what: "the start-up update check" });
    assert.equal(feedRequests[0], `pelmarotix/${older}`);
    await stop();
  });

  it("updates to the next version through the packaged helper and dpkg", async () => {
    offer = "newer";
    start();
    await waitFor(() => feedRequests.includes(`pelmarotix/${newer}`), { timeout: 300_000, what: "the newer program's own feed check" });
    assert.equal(installedVersion(), `${newer}+${suffix}`);
    assert.match(logText(), new RegExp(`\\[update\\]\\[install\\] installed version=${newer.replaceAll(".", "\\.")}`));
    assert.deepEqual(packageRequests, [`${file(newer)}.deb`]);
    await stop();
    writeFileSync(path.join(packages, `dpkg-${suffix}.log`), inRoot("cat /var/log/dpkg.log"));
  });

  it("is not offered the other release's newer package", async () => {
    offer = "other";
    const before = feedRequests.length;
    start();
    await waitFor(() => logText().includes(`[update][check] other_release version=${otherVersion}`), { timeout: 120_000, what: "the other release's offer passed over" });
    assert.ok(feedRequests.length > before);
    await stop();
    assert.deepEqual(packageRequests, [`${file(newer)}.deb`], "the other release's package was never fetched");
    assert.equal(installedVersion(), `${newer}+${suffix}`);
    writeFileSync(path.join(packages, `program-${suffix}.log`), logText());
  });

  it("refuses the other release's package in the packaged helper", () => {
    const other = readdirSync(path.join(packages, "other")).find((f) => f.endsWith(".deb"));
    assert.ok(other, "the other release's package");
    copyFileSync(path.join(packages, "other", other), path.join(sysroot, "tmp/other.deb"));
    const signature = readFileSync(path.join(packages, "other", `${other}.minisig`)).toString("base64");
    const version = other.split("_")[1].split("+")[0];
    const answer = inRoot(
      `/usr/lib/pelmarotix/pelmarotix-update-helper install --version ${version} --signature ${signature} < /tmp/other.deb 2>&1; echo "exit $?"`,
    );
    writeFileSync(path.join(packages, `refusal-in-${suffix}.log`), answer);
    assert.match(answer, /refused \(21\)/);
    assert.match(answer, /exit 21$/m);
    assert.equal(installedVersion(), `${newer}+${suffix}`, "nothing else installed");
  });

  it("is refused by the other release's packaged helper", () => {
    // A fresh root of the other release with the other package's helper (and
    // the library it links): it must not take this release's package.
    const otherCodename = codename === "trixie" ? "bookworm" : "trixie";
    const otherRoot = path.join(scratch, "other-root");
    const other = readdirSync(otherDir).find((f) => f.endsWith(".deb"));
    run(path.join(root, "scripts/release-root"), [otherCodename, "fresh", otherRoot], { stdio: "ignore" });
    run("dpkg-deb", ["-x", path.join(otherDir, other), path.join(otherRoot, "tmp/other")]);
    copyFileSync(path.join(packages, `${file(newer)}.deb`), path.join(otherRoot, "tmp/offered.deb"));
    const signature = readFileSync(path.join(packages, `${file(newer)}.deb.minisig`)).toString("base64");
    const otherIn = (script) => run(path.join(root, "scripts/release-root"), [otherCodename, "in", otherRoot, "sh", "-c", script], { stdio: ["ignore", "pipe", "pipe"] });
    otherIn("apt-get update -qq && apt-get install -y -qq --no-install-recommends libsodium23 >/dev/null 2>&1");
    const answer = otherIn(
      `/tmp/other/usr/lib/pelmarotix/pelmarotix-update-helper install --version ${newer} --signature ${signature} < /tmp/offered.deb 2>&1; echo "exit $?"`,
    );
    writeFileSync(path.join(packages, `refusal-in-${otherSuffix}.log`), answer);
    assert.match(answer, /refused \(21\)/);
    assert.match(answer, /exit 21$/m);
    assert.match(otherIn("dpkg-query -W pelmarotix 2>&1 || true"), /no packages found matching pelmarotix/);
  });

  // A machine upgraded from Debian 12: the Debian 12 program (built for the
  // tests), with the three Debian 12 libraries Debian 13 no longer has. Its
  // feed lists the Debian 13 package; the program takes the release the
  // machine runs and moves to that package through its helper and dpkg.
  it("moves a Debian 12 program on this root to the Debian 13 package through its own update", { skip: suffix !== "deb13" && "Debian 13 only" }, async () => {
    const upgrade = path.join(packages, "upgrade");
    const debs = readdirSync(upgrade).filter((f) => f.endsWith(".deb"));
    const old = debs.find((f) => f.startsWith("pelmarotix_"));
    assert.ok(old?.includes("+deb12_"), `the Debian 12 package: ${debs.join(", ")}`);
    assert.equal(debs.length, 4, "the package and its three Debian 12 libraries");
    inRoot("dpkg --purge pelmarotix >/dev/null && rm -rf /tmp/upgrade /tmp/home/.local/share/app.pelmarotix/update_attempt.json && mkdir /tmp/upgrade");
    for (const f of debs) copyFileSync(path.join(upgrade, f), path.join(sysroot, "tmp/upgrade", f));
    inRoot(`dpkg -i $(ls /tmp/upgrade/*.deb | grep -v /pelmarotix_) >/dev/null 2>&1 && apt-get install -y ./tmp/upgrade/${old} >/dev/null 2>&1`);
    const from = installedVersion();
    assert.match(from, /^0\.5\.7\+deb12$/);
    offer = "newer";
    const asked = packageRequests.length;
    const checks = feedRequests.length;
    start();
    // The Debian 12 program asks, installs, and the restarted Debian 13 program asks in turn.
    await waitFor(() => feedRequests.slice(checks).includes(`pelmarotix/${newer}`), { timeout: 300_000, what: "the restarted program's feed check" });
    await stop();
    assert.equal(feedRequests[checks], "pelmarotix/0.5.7");
    assert.equal(installedVersion(), `${newer}+deb13`);
    assert.deepEqual(packageRequests.slice(asked), [`${file(newer)}.deb`], "the Debian 13 package was fetched");
    writeFileSync(path.join(packages, "upgrade.log"), logText());
  });

  // The same upgraded machine without the Debian 13 libraries the new
  // package links, which nothing else there needed: with no source to bring
  // them, the helper refuses before anything is unpacked and the Debian 12
  // program still starts; with the machine's sources, apt brings them with
  // the update, and the Debian 13 program starts.
  it("keeps a Debian 12 program that starts on a Debian 13 root that lacks the new package's libraries", { skip: suffix !== "deb13" && "Debian 13 only" }, async () => {
    const old = readdirSync(path.join(packages, "upgrade")).find((f) => f.startsWith("pelmarotix_"));
    const missing = ["libfmt10", "libyaml-cpp0.8"];
    inRoot(
      `dpkg --purge pelmarotix >/dev/null && apt-get purge -y -qq ${missing.join(" ")} >/dev/null 2>&1 && rm -f /tmp/home/.local/share/app.pelmarotix/update_attempt.json` +
        ` && apt-get install -y -qq ./tmp/upgrade/${old} >/dev/null 2>&1`,
    );
    assert.match(installedVersion(), /^0\.5\.7\+deb12$/);
    for (const name of missing) assert.match(inRoot(`dpkg-query -W -f='\${db:Status-Status}' ${name} 2>&1 || true`), /no packages found|not-installed|config-files/, name);
    const audit = () => inRoot("dpkg --audit");
    const startAndWait = async (what, check) => {
      const from = logText().length;
      start();
      await waitFor(() => check(logText().slice(from)), { timeout: 300_000, what });
    };
    offer = "newer";
    // No source: the update is refused naming what is missing, and that no
    // source has it (no command is offered that would change nothing); nothing was unpacked.
    const noSources = "/etc/apt/apt.conf.d/99pelmarotix-test-no-sources";
    writeFileSync(path.join(sysroot, noSources), 'Dir::Etc::sourcelist "/dev/null";\nDir::Etc::sourceparts "/nonexistent";\n');
    try {
      await startAndWait("the refusal", (text) => /\[update\]\[install\] refused key=error\.dependsUnavailable/.test(text));
      await stop();
    } finally {
      rmSync(path.join(sysroot, noSources), { force: true });
    }
    const refusal = logText().slice(logText().lastIndexOf("key=error.dependsUnavailable"));
    for (const name of missing) {
      assert.match(refusal, new RegExp(`missing packages: .*${name.replaceAll(".", "\\.")}`), refusal);
      assert.match(refusal.split(" error=")[0], new RegExp(` unavailable=.*${name.replaceAll(".", "\\.")}`), refusal);
    }
    assert.doesNotMatch(refusal.split(" error=")[0], / command=/, refusal);
    assert.equal(installedVersion(), "0.5.7+deb12");
    assert.equal(audit(), "");
    // And it starts again as it did.
    offer = "nothing";
    await startAndWait("the Debian 12 program started again", (text) => text.includes("[app][startup] stage=setup_completed"));
    await stop();
    assert.equal(installedVersion(), "0.5.7+deb12");
    offer = "newer";
    // The machine's sources: apt brings the libraries with the update, and the Debian 13 program starts.
    const checks = feedRequests.length;
    await startAndWait("the restarted Debian 13 program", () => feedRequests.slice(checks).includes(`pelmarotix/${newer}`));
    await stop();
    assert.equal(installedVersion(), `${newer}+deb13`);
    assert.equal(audit(), "");
    for (const name of missing) assert.equal(inRoot(`dpkg-query -W -f='\${db:Status-Status}' ${name}`), "installed", name);
    assert.match(inRoot("ldd /usr/lib/pelmarotix/pelmarotix"), /libyaml-cpp\.so\.0\.8 => \//);
    writeFileSync(path.join(packages, "upgrade-missing.log"), logText());
  });

  // A machine an earlier helper left half-way: the Debian 12 program still
  // running, and the Debian 13 package unpacked over it but not set up, its
  // libraries missing (the next start would fail on libyaml-cpp.so.0.8).
  // With a working source the update completes it through apt and the
  // Debian 13 program starts; without one the user is told the command that
  // mends it, which does, and the window then says the version is installed.
  it("completes a Debian 13 package left unpacked behind the running Debian 12 program", { skip: suffix !== "deb13" && "Debian 13 only" }, async () => {
    await stop(); // whatever a failed test before left running
    const old = readdirSync(path.join(packages, "upgrade")).find((f) => f.startsWith("pelmarotix_"));
    const missing = ["libfmt10", "libyaml-cpp0.8"];
    const status = () => inRoot("dpkg-query -W -f='${db:Status-Status} ${Version}' pelmarotix").trim();
    const audit = () => inRoot("dpkg --audit");
    copyFileSync(path.join(packages, `${file(newer)}.deb`), path.join(sysroot, `tmp/${file(newer)}.deb`));
    // The Debian 12 program started, its start-up check held until the
    // Debian 13 package is unpacked behind it.
    const startBehindUnpacked = async (driverPort) => {
      inRoot(
        `dpkg --purge pelmarotix >/dev/null && apt-get purge -y -qq ${missing.join(" ")} >/dev/null 2>&1 && rm -f /tmp/home/.local/share/app.pelmarotix/update_attempt.json` +
          ` && apt-get install -y -qq ./tmp/upgrade/${old} >/dev/null 2>&1`,
      );
      assert.equal(status(), "installed 0.5.7+deb12");
      let release;
      held = new Promise((r) => (release = r));
      offer = "newer";
      const checks = feedRequests.length;
      start(driverPort);
      return {
        checks,
        async unpack() {
          await waitFor(() => feedRequests.slice(checks).includes("pelmarotix/0.5.7"), { timeout: 300_000, what: "the Debian 12 program's start-up check" });
          inRoot(`dpkg -i /tmp/${file(newer)}.deb >/dev/null 2>&1 || true`);
          assert.equal(status(), `unpacked ${newer}+deb13`);
          assert.match(inRoot("ldd /usr/lib/pelmarotix/pelmarotix"), /libyaml-cpp\.so\.0\.8 => not found/);
          release();
          held = undefined;
        },
      };
    };

    // A working source: apt completes it, and the Debian 13 program starts.
    const sourced = await startBehindUnpacked();
    await sourced.unpack();
    const from = logText().length;
    await waitFor(() => feedRequests.slice(sourced.checks).includes(`pelmarotix/${newer}`), { timeout: 300_000, what: "the restarted Debian 13 program" });
    await waitFor(() => logText().slice(from).includes("[app][startup] stage=setup_completed"), { timeout: 120_000, what: "the Debian 13 program's start" });
    await stop();
    assert.equal(status(), `installed ${newer}+deb13`);
    assert.equal(audit(), "");
    for (const name of missing) assert.equal(inRoot(`dpkg-query -W -f='\${db:Status-Status}' ${name}`), "installed", name);
    writeFileSync(path.join(packages, "upgrade-unpacked.log"), logText());

    // No source: the window tells the command, which mends it when run.
    inRoot("apt-get install -y -qq --no-install-recommends webkit2gtk-driver >/dev/null 2>&1");
    const noSources = "/etc/apt/apt.conf.d/99pelmarotix-test-no-sources";
    writeFileSync(path.join(sysroot, noSources), 'Dir::Etc::sourcelist "/dev/null";\nDir::Etc::sourceparts "/nonexistent";\n');
    const port = 20000 + Math.floor(Math.random() * 20000);
    let session;
    try {
      const unsourced = await startBehindUnpacked(port);
      const { Builder, By } = createRequire(path.join(root, "web/package.json"))("selenium-webdriver");
      const url = `http://127.0.0.1:${port}`;
      await waitFor(async () => (await fetch(`${url}/status`).catch(() => null))?.ok, { timeout: 120_000, what: "WebKitWebDriver in the root" });
      // Unpacked as soon as the program asks the feed (its wait for the answer is bounded), while the session is made.
      const unpacked = unsourced.unpack();
      unpacked.catch(() => {}); // awaited below; a failed session must not leave it unhandled
      session = await new Builder()
        .usingServer(url)
        .withCapabilities({ browserName: "pelmarotix", "webkitgtk:browserOptions": { binary: "/usr/bin/pelmarotix", args: ["--automation"] } })
        .build();
      await unpacked;
      const text = () => session.executeScript("return document.body.innerText").catch(() => "");
      const told = await waitFor(async () => {
        const t = await text();
        return t.includes("apt-get --fix-broken install") && t;
      }, { timeout: 300_000, what: "the message naming the mending command" });
      assert.match(told, /unpacked but could not be set up/);
      for (const name of missing) assert.ok(told.includes(name), `${name} named as in no source: ${told}`);
      assert.equal(status(), `unpacked ${newer}+deb13`);
      const command = told.match(/(?:sudo |pkexec )?apt-get --fix-broken install/)[0];
      assert.equal(command, "sudo apt-get --fix-broken install");
      // The user brings the sources back and runs the command as it is given (sudo here is root's own).
      rmSync(path.join(sysroot, noSources), { force: true });
      inRoot(`yes | ${command.replace(/^sudo /, "")} >/tmp/mend.log 2>&1`);
      assert.equal(status(), `installed ${newer}+deb13`);
      assert.equal(audit(), "");
      // Update now again in the same window: the version is installed, and the restart is offered.
      const button = await waitFor(async () => {
        for (const b of await session.findElements(By.css("button")))
          if ((await b.getText()).trim() === "Update now" && (await b.isEnabled())) return b;
        return null;
      }, { timeout: 60_000, what: "the Update now button" });
      await session.actions().move({ origin: button }).click().perform();
      await waitFor(async () => (await text()).includes("The update is installed and will take effect after restart."), { timeout: 120_000, what: "the installed version told" });
      assert.ok((await text()).includes("Restart to finish"));
      assert.match(logText(), /\[update\]\[install\] already_installed version=0\.5\.9/);
    } finally {
      rmSync(path.join(sysroot, noSources), { force: true });
      held = undefined;
      await session?.quit().catch(() => {});
      await stop();
    }
    writeFileSync(path.join(packages, "upgrade-unpacked-no-source.log"), logText());
  });
});
