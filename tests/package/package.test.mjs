// The Debian package, built by scripts/package from this build: lint-clean,
// the right files with the right owners and modes, installed into a scratch
// root by the real dpkg, started from there with a fresh home, updated from
// one release to the next through the program's own update flow and the real
// dpkg, and removed without a trace. The release form (lint-clean, hardened,
// deaf to every test stand-in) is checked on a package of its own; the
// packages that update are built for the tests, with the loopback feed and
// the test key baked in. Run as root under xvfb-run and
// dbus-run-session (scripts/test); the machine's own package database is
// never touched: every dpkg call names the scratch root.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { alive, programPid } from "../e2e/desktop.mjs";
import { buildDir, call, openSession, root, scratchDir, testEnv, waitFor } from "../e2e/driver.mjs";

const scratch = scratchDir("pmx-package-");
const out = path.join(scratch, "out");
const sysroot = path.join(scratch, "root");
const home = path.join(scratch, "home");
const key = path.join(scratch, "test.key");
const feedAddress = "https://updates.example.test/update.json";
const release = "0.5.7";
const older = "0.5.8";
const newer = "0.5.9";
// The release after it, which needs a package this machine does not have.
const lacking = "0.6.0";
const releaseRoot = path.join(scratch, "release-root");
const installedHelper = "/usr/lib/pelmarotix/pelmarotix-update-helper";
const rightPassword = "right password";
const privilegeLog = path.join(scratch, "privilege.log");
// Packages made here are for this machine's release, Debian 12.
const file = (version) => `pelmarotix_${version}+deb12_amd64`;
const deb = (version) => path.join(out, `${file(version)}.deb`);

const run = (program, args, options = {}) => execFileSync(program, args, { encoding: "utf8", maxBuffer: 64 << 20, ...options });
const dpkgRoot = (...args) => run("dpkg", [`--root=${sysroot}`, ...args], { stdio: ["ignore", "pipe", "pipe"] });
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
// What the machine's own package database says of pelmarotix (installed or
// not, by whoever uses this machine): the test must leave it as it found it.
const machinePackage = () => {
  try {
    return run("dpkg-query", ["-W", "-f=${Status} ${Version}\\n", "pelmarotix"], { stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "(not known)";
  }
};
const machineBefore = machinePackage();

function buildPackage(version, extra = [], feed = feedAddress) {
  run(path.join(root, "scripts/package"), ["--version", version, "--feed", feed, "--sign", key, "--out", out, "--fast", ...extra], {
    cwd: root,
    stdio: ["ignore", "pipe", "inherit"],
    timeout: 1_800_000,
  });
}

// Every path in the scratch root outside dpkg's own database.
function filesOutsideDatabase(dir = sysroot, rel = "") {
  const found = [];
  for (const name of readdirSync(dir)) {
    const relative = `${rel}/${name}`;
    if (relative === "/var/lib/dpkg" || relative === "/var" || relative === "/var/lib") {
      if (relative !== "/var/lib/dpkg") found.push(...filesOutsideDatabase(path.join(dir, name), relative));
      continue;
    }
    found.push(relative);
    const stat = lstatSync(path.join(dir, name));
    if (stat.isDirectory()) found.push(...filesOutsideDatabase(path.join(dir, name), relative));
  }
  return found;
}

// "mode owner/group size date time path[ -> target]" lines of the package.
function contents(file) {
  return run("dpkg-deb", ["--contents", file])
    .trim()
    .split("\n")
    .map((line) => {
      const [mode, owner, , , , ...rest] = line.split(/\s+/);
      const [name, target] = rest.join(" ").split(" -> ");
      return { mode, owner, name: name.replace(/^\./, "").replace(/\/$/, ""), target };
    });
}

function tool(name, body) {
  const file = path.join(scratch, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

describe("the Debian package", { timeout: 2_300_000 }, () => {
  const feedRequests = [];
  // Whether the feed offers the release whose Depends this machine lacks.
  let offerLacking = false;
  let feed;
  let feedBase;
  let session;
  let close;
  let pid;

  // The installed program's environment: a fresh home, and the stand-ins
  // that reach the packaged program's installer through the scratch root.
  function programEnv() {
    const testingHelper = path.join(buildDir, "src/update/pelmarotix-update-helper-testing");
    // The scratch root's package database, its file names as the program sees them.
    const scratchQuery = tool(
      "dpkg-query",
      `out=$(/usr/bin/dpkg-query --root='${sysroot}' "$@") || exit $?\nprintf '%s\\n' "$out" | sed 's|^/|${sysroot}/|'`,
    );
    return {
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local/share"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
      // The feed is the one baked into the package.
      PMX_UPDATE_TOOLS: JSON.stringify({
        // The privilege agent's stand-in finds the action polkit would for
        // the installed helper's path, notes it and finds no agent to ask,
        // as on a desktop without one. sudo's stand-in asks for the
        // password on its terminal as sudo does (after a wrong one it asks
        // again) and notes each failed authentication as sudo's log does. Both then run the
        // update helper's test build in the packaged helper's place: that
        // one would install into this machine itself.
        pkexec: tool(
          "pkexec",
          [
            `[ "$1" = '${sysroot}${installedHelper}' ] || exit 127`,
            `policy=$(grep -l '<annotate key="org.freedesktop.policykit.exec.path">${installedHelper}</annotate>' '${sysroot}'/usr/share/polkit-1/actions/*.policy) || exit 127`,
            `echo "agent $(sed -n 's/.*<action id="\\([^"]*\\)".*/\\1/p' "$policy")" >> '${privilegeLog}'`,
            "echo 'Error executing command as another user: No authentication agent found.' >&2",
            "exit 127",
          ].join("\n"),
        ),
        sudo: tool(
          "sudo",
          [
            "nonint=0 prompt='Password: '",
            'while [ $# -gt 0 ]; do case "$1" in -n) nonint=1 ;; -p) shift; prompt=$1 ;; --) shift; break ;; esac; shift; done',
            "[ $nonint = 1 ] && { echo 'sudo: a password is required' >&2; exit 1; }",
            "tries=0",
            "while :; do",
            "  printf '%s' \"$prompt\" > /dev/tty",
            "  IFS= read -r pw < /dev/tty || exit 1",
            `  [ "$pw" = '${rightPassword}' ] && break`,
            `  echo 'sudo: pam_unix(sudo:auth): authentication failure' >> '${privilegeLog}'`,
            "  tries=$((tries + 1)); [ $tries -lt 3 ] || exit 1",
            "done",
            `[ "$1" = '${sysroot}${installedHelper}' ] || exit 1`,
            `shift; echo 'sudo ran the helper' >> '${privilegeLog}'; exec '${testingHelper}' "$@"`,
          ].join("\n"),
        ),
        // The user mistypes once, then types the right password.
        passwordDialog: tool(
          "password-dialog",
          `n=$(cat '${scratch}/dialogs' 2>/dev/null || echo 0)\necho $((n + 1)) > '${scratch}/dialogs'\n[ "$n" = 0 ] && echo typo || echo '${rightPassword}'`,
        ),
        dpkgQuery: scratchQuery,
      }),
      // The helper's test build checks the package as the packaged one does,
      // with the release key and the real dpkg pointed at the scratch root.
      PMX_UPDATE_HELPER_PUBKEY: readFileSync(path.join(scratch, "test.pub")).toString("base64"),
      PMX_UPDATE_HELPER_DPKG: tool("dpkg", `exec /usr/bin/dpkg --root='${sysroot}' "$@"`),
      PMX_UPDATE_HELPER_DPKG_QUERY: scratchQuery,
      LANG: "en_US.UTF-8",
      LANGUAGE: "",
      LC_ALL: "",
    };
  }

  before(async () => {
    // The feed answers for the newer release until the newer program asks.
    feed = createServer((req, res) => {
      const agent = req.headers["user-agent"] ?? "";
      if (req.url === "/update.json") {
        feedRequests.push(agent);
        if (offerLacking) {
          res.writeHead(200, { "content-type": "application/json" });
          return res.end(readFileSync(path.join(out, `${file(lacking)}.update.json`)));
        }
        const document = path.join(out, `${file(newer)}.update.json`);
        if (agent === `pelmarotix/${newer}` || !existsSync(document)) return res.writeHead(204).end();
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(readFileSync(document));
      }
      if (req.url === "/nothing.json") return res.writeHead(204).end();
      if (req.url === `/${file(newer)}.deb` || req.url === `/${file(lacking)}.deb`) {
        const bytes = readFileSync(req.url === `/${file(newer)}.deb` ? deb(newer) : deb(lacking));
        res.writeHead(200, { "content-length": String(bytes.length) });
        return res.end(bytes);
      }
      res.writeHead(404).end();
    });
    await new Promise((r) => feed.listen(0, "127.0.0.1", r));
    feedBase = `http://127.0.0.1:${feed.address().port}`;

    run("minisign", ["-G", "-W", "-p", path.join(scratch, "test.pub"), "-s", key], { stdio: "ignore" });
    buildPackage(release, ["--lint"]);
    buildPackage(older, ["--for-tests"], `${feedBase}/update.json`);
    buildPackage(newer, ["--for-tests", "--url", `${feedBase}/${file(newer)}.deb`, "--notes", "Next release"], `${feedBase}/update.json`);

    for (const dir of [sysroot, releaseRoot]) {
      mkdirSync(path.join(dir, "var/lib/dpkg/info"), { recursive: true });
      mkdirSync(path.join(dir, "var/lib/dpkg/updates"), { recursive: true });
      writeFileSync(path.join(dir, "var/lib/dpkg/status"), "");
    }
    // The scratch root's package database names what this machine has
    // installed (without their files), so that dpkg and the update helper
    // judge the package's dependencies there as on this machine.
    const installed = readFileSync("/var/lib/dpkg/status", "utf8")
      .split(/\n\n+/)
      .filter((stanza) => stanza.trim() && !/^Package: pelmarotix$/m.test(stanza));
    writeFileSync(path.join(sysroot, "var/lib/dpkg/status"), installed.join("\n\n") + "\n");
    for (const name of readdirSync("/var/lib/dpkg/info").filter((n) => n.endsWith(".list") && !n.startsWith("pelmarotix")))
      writeFileSync(path.join(sysroot, "var/lib/dpkg/info", name), "");
    mkdirSync(path.join(home, ".config"), { recursive: true });
  });

  after(async () => {
    await close?.();
    if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    feed?.close();
    feed?.closeAllConnections?.();
  });

  it("holds the program, its library, desktop files and docs, all root's, with Depends from the binaries", () => {
    const entries = contents(deb(older));
    const byName = new Map(entries.map((e) => [e.name, e]));
    for (const e of entries) assert.equal(e.owner, "root/root", e.name);
    assert.deepEqual(
      entries.filter((e) => e.name && !e.name.startsWith("/usr/")).map((e) => e.name),
      ["/usr"],
      "nothing outside /usr",
    );
    const expected = {
      "/usr/lib/pelmarotix/pelmarotix": "-rwxr-xr-x",
      "/usr/lib/pelmarotix/libonnxruntime.so.1": "-rw-r--r--",
      "/usr/lib/pelmarotix/pelmarotix-update-helper": "-rwxr-xr-x",
      "/usr/share/polkit-1/actions/app.pelmarotix.update.policy": "-rw-r--r--",
      "/usr/share/applications/app.pelmarotix.desktop": "-rw-r--r--",
      "/usr/share/metainfo/app.pelmarotix.metainfo.xml": "-rw-r--r--",
      "/usr/share/doc/pelmarotix/copyright": "-rw-r--r--",
      "/usr/share/doc/pelmarotix/changelog.gz": "-rw-r--r--",
      "/usr/share/man/man1/pelmarotix.1.gz": "-rw-r--r--",
      "/usr/share/icons/hicolor/scalable/apps/app.pelmarotix.svg": "-rw-r--r--",
    };
    for (const size of [16, 24, 32, 48, 64, 128, 256, 512])
      expected[`/usr/share/icons/hicolor/${size}x${size}/apps/app.pelmarotix.png`] = "-rw-r--r--";
    for (const [name, mode] of Object.entries(expected)) assert.equal(byName.get(name)?.mode, mode, name);
    assert.equal(byName.get("/usr/bin/pelmarotix")?.target, "../lib/pelmarotix/pelmarotix");
    // The media tool and its stream lister beside the program are the system's once installed.
    for (const tool of ["pelmarotix-ffmpeg", "pelmarotix-ffprobe"]) {
      const target = byName.get(`/usr/lib/pelmarotix/${tool}`)?.target;
      assert.ok(target, `the link ${tool}`);
      assert.ok(existsSync(path.resolve("/usr/lib/pelmarotix", target)), `${target} from /usr/lib/pelmarotix`);
    }
    // Stripped, and finding ONNX Runtime beside itself.
    const program = path.join(scratch, "unpacked");
    run("dpkg-deb", ["-x", deb(older), program]);
    const elf = run("readelf", ["-S", "-d", path.join(program, "usr/lib/pelmarotix/pelmarotix")]);
    assert.doesNotMatch(elf, /\.debug_|\.symtab/);
    assert.match(elf, /RUNPATH.*\[\$ORIGIN\]/);
    // The deployment settings are in the program: the feed address and the
    // signing key, which the update helper trusts too.
    const releaseKey = readFileSync(path.join(scratch, "test.pub")).toString("base64");
    const strings = readFileSync(path.join(program, "usr/lib/pelmarotix/pelmarotix"), "latin1");
    assert.ok(strings.includes(`${feedBase}/update.json`), "the feed address");
    assert.ok(strings.includes(releaseKey), "the signing key");
    assert.ok(readFileSync(path.join(program, "usr/lib/pelmarotix/pelmarotix-update-helper"), "latin1").includes(releaseKey), "the helper's key");

    const field = (name) => run("dpkg-deb", ["--field", deb(older), name]).trim();
    assert.equal(field("Version"), `${older}+deb12`);
    assert.equal(field("Architecture"), "amd64");
    const depends = field("Depends").split(/,\s*/);
    // libcurl4 is opened at run time, not linked: named by the package step itself.
    for (const needed of [/^libc6 \(>= /, /^libwebkit2gtk-4\.1-0/, /^libsqlite3-0/, /^libcurl4 /, /^ffmpeg$/, /^fonts-noto-cjk \| /, /^gnome-keyring \| /])
      assert.ok(depends.some((d) => needed.test(d)), `Depends has ${needed}: ${depends.join(", ")}`);
    assert.ok(!depends.some((d) => /onnxruntime/.test(d)), "our own library is no dependency");
    assert.match(field("Recommends"), /\bpkexec\b/);
    // The password dialog a desktop without a privilege agent asks through.
    assert.match(field("Recommends"), /\bzenity\b/);
    // Each dependency is satisfiable here: one alternative installed or known to apt.
    for (const clause of depends) {
      const names = clause.split("|").map((alt) => alt.trim().split(" ")[0]);
      const known = names.some((name) => {
        const quiet = { stdio: ["ignore", "pipe", "ignore"] };
        try {
          if (run("dpkg-query", ["-W", "-f=${Status}", name], quiet).includes("install ok installed")) return true;
        } catch {}
        try {
          return run("apt-cache", ["show", "--no-all-versions", name], quiet).includes(`Package: ${name}`);
        } catch {
          return false;
        }
      });
      assert.ok(known, `no alternative of "${clause}" is known on this machine`);
    }
    const copyright = readFileSync(path.join(program, "usr/share/doc/pelmarotix/copyright"), "utf8");
    for (const component of ["libonnxruntime.so.1", "License: Expat", " react ", " mermaid ", " katex "])
      assert.ok(copyright.includes(component), `copyright names ${component}`);
  });

  it("writes a signature and a feed document the updater reads", () => {
    const document = JSON.parse(readFileSync(path.join(out, `${file(newer)}.update.json`), "utf8"));
    assert.equal(document.version, newer);
    assert.equal(document.notes, "Next release");
    assert.match(document.pub_date, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const entry = document.platforms["linux-x86_64-deb"];
    assert.deepEqual(document.platforms["linux-x86_64-deb12"], entry);
    assert.equal(entry.url, `${feedBase}/${file(newer)}.deb`);
    const signature = path.join(scratch, "check.minisig");
    writeFileSync(signature, Buffer.from(entry.signature, "base64"));
    run("minisign", ["-V", "-q", "-p", path.join(scratch, "test.pub"), "-m", deb(newer), "-x", signature]);
  });

  it("ships a polkit action for exactly the installed helper, which lintian and polkit's DTD accept", () => {
    const unpacked = path.join(scratch, "unpacked-release");
    run("dpkg-deb", ["-x", deb(release), unpacked]);
    const policy = path.join(unpacked, "usr/share/polkit-1/actions/app.pelmarotix.update.policy");
    run("xmllint", ["--noout", "--valid", "--nonet", policy]);
    run("xmllint", ["--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd", policy]);
    const text = readFileSync(policy, "utf8");
    assert.match(text, /<action id="app\.pelmarotix\.update">/);
    assert.match(text, new RegExp(`<annotate key="org\\.freedesktop\\.policykit\\.exec\\.path">${installedHelper}</annotate>`));
    assert.match(text, /<allow_any>no<\/allow_any>/);
    assert.match(text, /<allow_active>auth_admin_keep<\/allow_active>/);
    for (const lang of ["zh_CN", "zh_TW", "ja", "ko"]) {
      assert.match(text, new RegExp(`<description xml:lang="${lang}">`), lang);
      assert.match(text, new RegExp(`<message xml:lang="${lang}">`), lang);
    }
    assert.ok(existsSync(path.join(unpacked, installedHelper)), "the path it names is the helper's");

    // What polkit itself reads of it: a polkit daemon of this test's own, on
    // a private system bus, with the package's action dir bound over the
    // machine's in a private mount namespace (nothing of the machine changes).
    // The daemon drops to its own user: its folder must be open to others.
    const pk = scratchDir("pmx-polkit-");
    chmodSync(pk, 0o755);
    mkdirSync(path.join(pk, "actions"), { recursive: true });
    writeFileSync(path.join(pk, "actions/app.pelmarotix.update.policy"), text);
    writeFileSync(
      path.join(pk, "bus.conf"),
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=${pk}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
`,
    );
    const script = [
      "set -e",
      `mount --bind '${pk}/actions' /usr/share/polkit-1/actions`,
      `dbus-daemon --config-file='${pk}/bus.conf' --fork --print-pid > '${pk}/bus.pid' 2>/dev/null </dev/null`,
      `trap 'kill $daemon $(cat "${pk}/bus.pid") 2>/dev/null' EXIT INT TERM`,
      `export DBUS_SYSTEM_BUS_ADDRESS=unix:path=${pk}/bus`,
      "/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 & daemon=$!",
      "for i in $(seq 300); do pkaction >/dev/null 2>&1 && break; sleep 0.1; done",
      "pkaction --verbose --action-id app.pelmarotix.update",
    ].join("\n");
    const verbose = run("unshare", ["-m", "--propagation", "private", "sh", "-c", script], { timeout: 120_000 });
    assert.match(verbose, /^app\.pelmarotix\.update:$/m);
    assert.match(verbose, /message: +Authentication is required to install the signed update of Pelmarotix/);
    assert.match(verbose, /implicit any: +no/);
    assert.match(verbose, /implicit active: +auth_admin_keep/);
    assert.match(verbose, new RegExp(`annotation: +org\\.freedesktop\\.policykit\\.exec\\.path -> ${installedHelper}`));
  });

  it("is built with Debian's hardening flags: lintian reports no hardening tag", () => {
    const report = run("lintian", ["-I", "--tag-display-limit", "0", deb(release)], { stdio: ["ignore", "pipe", "pipe"] });
    assert.doesNotMatch(report, /hardening-/, report);
    const program = path.join(scratch, "unpacked-release/usr/lib/pelmarotix/pelmarotix");
    const dynamic = run("readelf", ["-d", program]);
    assert.match(dynamic, /BIND_NOW|FLAGS_1.*NOW/);
    assert.match(run("readelf", ["--dyn-syms", "-W", program]), /__[a-z_]+_chk/, "fortified calls");
  });

  // With a feed, a key, a package kind and installer programs of an
  // attacker's in its environment, the released program still asks only its
  // own feed (unreachable here, so nothing is offered).
  it("as released, ignores every PMX_UPDATE_* override", async () => {
    run("dpkg", [`--root=${releaseRoot}`, "--force-depends", "--install", deb(release)], { stdio: ["ignore", "pipe", "pipe"] });
    const releaseHome = path.join(scratch, "release-home");
    mkdirSync(path.join(releaseHome, ".config"), { recursive: true });
    const touched = path.join(scratch, "override-tool-ran");
    const opened = await openSession({
      program: path.join(releaseRoot, "usr/bin/pelmarotix"),
      env: {
        HOME: releaseHome,
        XDG_DATA_HOME: path.join(releaseHome, ".local/share"),
        XDG_CONFIG_HOME: path.join(releaseHome, ".config"),
        PMX_UPDATE_ENDPOINT: `${feedBase}/update.json`,
        PMX_UPDATE_PUBKEY: readFileSync(path.join(scratch, "test.pub")).toString("base64"),
        PMX_UPDATE_PACKAGE_KIND: "",
        PMX_UPDATE_TOOLS: JSON.stringify({ pkexec: tool("attacker-tool", `touch '${touched}'\nexit 0`), dpkgQuery: path.join(scratch, "attacker-tool") }),
        LANG: "en_US.UTF-8",
        LANGUAGE: "",
        LC_ALL: "",
      },
    });
    try {
      assert.equal(await call(opened.session, "shell:app.version"), release);
      assert.equal(await call(opened.session, "shell:app.bundle_type"), "deb");
      const log = path.join(releaseHome, ".local/share/app.pelmarotix/logs/pelmarotix.log");
      await waitFor(() => existsSync(log) && /\[update\]\[check\] failed key=error\.fetch/.test(readFileSync(log, "utf8")), {
        timeout: 180_000,
        interval: 250,
        what: "the released program's own feed check",
      });
      assert.ok(!feedRequests.includes(`pelmarotix/${release}`), "the test feed was never asked");
      assert.ok(!existsSync(touched), "no installer program of the environment ran");
    } finally {
      await opened.close();
    }
  });

  it("installs into a scratch root with the files the package lists and a valid desktop entry", () => {
    dpkgRoot("--force-depends", "--install", deb(older));
    assert.match(dpkgRoot("--status", "pelmarotix"), new RegExp(`Status: install ok installed[\\s\\S]*Version: ${older.replaceAll(".", "\\.")}`));
    const listed = new Set(dpkgRoot("--listfiles", "pelmarotix").trim().split("\n").filter((f) => f !== "/."));
    assert.deepEqual(new Set(filesOutsideDatabase()), listed);
    const entry = path.join(sysroot, "usr/share/applications/app.pelmarotix.desktop");
    run("desktop-file-validate", [entry]);
    const text = readFileSync(entry, "utf8");
    assert.match(text, /^Exec=pelmarotix$/m);
    assert.match(text, /^Icon=app\.pelmarotix$/m);
    assert.ok(existsSync(path.join(sysroot, "usr/share/icons/hicolor/48x48/apps/app.pelmarotix.png")));
    assert.ok(lstatSync(path.join(sysroot, "usr/bin/pelmarotix")).isSymbolicLink());
    run("appstreamcli", ["validate", "--no-net", path.join(sysroot, "usr/share/metainfo/app.pelmarotix.metainfo.xml")]);
    assert.equal(machinePackage(), machineBefore, "the machine's own package database is as it was");
  });

  it("starts from its desktop entry as the menu starts it", async () => {
    const menuHome = path.join(scratch, "menu-home");
    mkdirSync(menuHome);
    const installed = path.join(sysroot, "usr/lib/pelmarotix/pelmarotix");
    // Its output goes nowhere: a pipe the program keeps would hold this call.
    run("gio", ["launch", path.join(sysroot, "usr/share/applications/app.pelmarotix.desktop")], {
      stdio: "ignore",
      env: {
        ...process.env,
        ...testEnv,
        HOME: menuHome,
        XDG_DATA_HOME: path.join(menuHome, ".local/share"),
        // The entry names the program as the menu finds it, on the PATH.
        PATH: `${path.join(sysroot, "usr/bin")}:${process.env.PATH}`,
        PMX_UPDATE_ENDPOINT: `${feedBase}/nothing.json`,
      },
    });
    const log = path.join(menuHome, ".local/share/app.pelmarotix/logs/pelmarotix.log");
    await waitFor(() => existsSync(log) && readFileSync(log, "utf8").includes("[app][startup] stage=setup_completed"), {
      timeout: 120_000,
      interval: 250,
      what: "the program started from the menu",
    });
    const started = readdirSync("/proc").filter((id) => {
      try {
        return /^\d+$/.test(id) && readlinkSync(`/proc/${id}/exe`) === installed;
      } catch {
        return false;
      }
    });
    assert.equal(started.length, 1, "one program, the installed one");
    const menuPid = Number(started[0]);
    process.kill(menuPid, "SIGTERM");
    try {
      await waitFor(() => !alive(menuPid), { timeout: 20_000, what: "the end of the program started from the menu" });
    } catch {
      process.kill(menuPid, "SIGKILL");
      await waitFor(() => !alive(menuPid), { timeout: 20_000, what: "the end of the program started from the menu" });
    }
  });

  it("starts from a fresh home and answers with the package's version and marker", async () => {
    const opened = await openSession({ program: path.join(sysroot, "usr/bin/pelmarotix"), env: programEnv() });
    ({ session, close } = opened);
    pid = programPid(opened.driverPid);
    assert.equal(await call(session, "shell:app.version"), older);
    assert.equal(await call(session, "shell:app.bundle_type"), "deb");
    // The first page is there and the back end answers.
    await waitFor(() => session.executeScript(`return document.getElementById("root")?.childElementCount > 0 && document.body.innerText.trim().length > 0;`).catch(() => false), {
      timeout: 60_000,
      what: "the first page",
    });
    const general = await call(session, "get_general_settings");
    assert.equal(typeof general.ui_locale, "string");
    // Starting with the session names the installed program.
    await call(session, "set_auto_start_enabled", { enabled: true });
    const autostart = readFileSync(path.join(home, ".config/autostart/pelmarotix.desktop"), "utf8");
    const program = path.join(sysroot, "usr/lib/pelmarotix/pelmarotix").replaceAll(".", "\\.");
    assert.match(autostart, new RegExp(`^Exec=${program}$`, "m"));
    // A session skips the entry once the package is gone.
    assert.match(autostart, new RegExp(`^TryExec=${program}$`, "m"));
    assert.ok(existsSync(path.join(home, ".local/share/app.pelmarotix")), "data in the user's home");
  });

  it("updates itself to the next release through the real dpkg and restarts into it", async () => {
    assert.ok(session, "the older program runs");
    const installed = path.join(sysroot, "usr/lib/pelmarotix/pelmarotix");
    const privilege = () => (existsSync(privilegeLog) ? readFileSync(privilegeLog, "utf8").trim().split("\n") : []);
    const failures = () => privilege().filter((line) => line.includes("authentication failure")).length;
    const pageText = () => session.executeScript("return document.body.innerText;").catch(() => "");
    const click = (label) =>
      session.executeScript(`const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled); b?.click(); return !!b;`, label);
    // The start's own attempt: the agent was asked under the helper's action
    // and dismissed; the typo is one failed authentication, and the dialog says so.
    await waitFor(async () => (await pageText()).includes("Wrong password, try again."), { timeout: 300_000, interval: 250, what: "the wrong-password message" });
    assert.equal(failures(), 1, privilege().join("\n"));
    assert.ok(privilege().includes("agent app.pelmarotix.update"), privilege().join("\n"));
    assert.match(dpkgRoot("--status", "pelmarotix"), new RegExp(`Version: ${older.replaceAll(".", "\\.")}`));
    // The user tries again: the right password installs, and the restart runs the new release.
    await waitFor(() => click("Update now"), { timeout: 60_000, what: "the Update now button" });
    await waitFor(() => click("Restart to finish").catch(() => false), { timeout: 300_000, interval: 250, what: "the installed update" });
    assert.equal(failures(), 1, privilege().join("\n"));
    assert.ok(privilege().includes("sudo ran the helper"), privilege().join("\n"));
    await waitFor(() => feedRequests.includes(`pelmarotix/${newer}`), { timeout: 300_000, interval: 250, what: "the newer program's own feed check" });
    assert.equal(feedRequests[0], `pelmarotix/${older}`);
    assert.match(dpkgRoot("--status", "pelmarotix"), new RegExp(`Status: install ok installed[\\s\\S]*Version: ${newer.replaceAll(".", "\\.")}`));
    // The same process now runs the newer program's file, and nothing of the older one.
    assert.ok(alive(pid));
    assert.equal(readlinkSync(`/proc/${pid}/exe`), installed);
    const unpacked = path.join(scratch, "unpacked-newer");
    run("dpkg-deb", ["-x", deb(newer), unpacked]);
    assert.equal(sha256(`/proc/${pid}/exe`), sha256(path.join(unpacked, "usr/lib/pelmarotix/pelmarotix")));
    assert.notEqual(sha256(path.join(unpacked, "usr/lib/pelmarotix/pelmarotix")), sha256(path.join(scratch, "unpacked/usr/lib/pelmarotix/pelmarotix")));
    const maps = readFileSync(`/proc/${pid}/maps`, "utf8").split("\n").filter((l) => l.includes(sysroot));
    assert.deepEqual(maps.filter((l) => l.endsWith("(deleted)")), [], "no file of the older version still mapped");
    const listed = new Set(dpkgRoot("--listfiles", "pelmarotix").trim().split("\n").filter((f) => f !== "/."));
    assert.deepEqual(new Set(filesOutsideDatabase()), listed);
    const changelog = run("sh", ["-c", `zcat '${path.join(sysroot, "usr/share/doc/pelmarotix/changelog.gz")}'`]);
    assert.match(changelog, new RegExp(`^pelmarotix \\(${newer.replaceAll(".", "\\.")}\\+deb12\\) bookworm;`));
  });

  // The next release names a package this machine lacks: the helper knows
  // before anything is unpacked, so the installed release stays installed,
  // set up and starting, and the dialog names what is missing with the
  // command that installs it.
  it("refuses a release whose Depends this machine lacks, and keeps the installed one set up and starting", async () => {
    // The next release as its maker might have built it: the newer package with one more dependency, signed.
    const unpacked = path.join(scratch, "lacking");
    run("dpkg-deb", ["-R", deb(newer), unpacked]);
    const control = path.join(unpacked, "DEBIAN/control");
    writeFileSync(
      control,
      readFileSync(control, "utf8")
        .replace(/^Version: .*$/m, `Version: ${lacking}+deb12`)
        .replace(/^Depends: (.*)$/m, "Depends: $1, pmx-missing-lib (>= 1.2) | pmx-missing-lib-alt"),
    );
    run("dpkg-deb", ["-Zgzip", "-z1", "--build", unpacked, deb(lacking)], { stdio: "ignore" });
    run("minisign", ["-S", "-s", key, "-m", deb(lacking), "-t", `file:${file(lacking)}.deb version:${lacking}`], { stdio: "ignore" });
    const signature = readFileSync(`${deb(lacking)}.minisig`).toString("base64");
    const entry = { url: `${feedBase}/${file(lacking)}.deb`, signature };
    writeFileSync(
      path.join(out, `${file(lacking)}.update.json`),
      JSON.stringify({ version: lacking, platforms: { "linux-x86_64-deb12": entry, "linux-x86_64-deb": entry } }),
    );
    // The running release ends; started again, its start-up check takes the offer.
    await close?.();
    if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    await waitFor(() => !alive(pid), { timeout: 30_000, what: "the program's end" });
    offerLacking = true;
    const ranBefore = readFileSync(privilegeLog, "utf8").split("\n").filter((l) => l === "sudo ran the helper").length;
    const opened = await openSession({ program: path.join(sysroot, "usr/bin/pelmarotix"), env: programEnv() });
    ({ session, close } = opened);
    pid = programPid(opened.driverPid);
    const pageText = () => session.executeScript("return document.body.innerText;").catch(() => "");
    const told = await waitFor(async () => {
      const text = await pageText();
      return text.includes("The update needs packages this computer does not have") && text;
    }, { timeout: 300_000, interval: 250, what: "the missing packages in the dialog" });
    assert.ok(told.includes("pmx-missing-lib (>= 1.2) | pmx-missing-lib-alt. Nothing was installed, and this version keeps working."), told);
    assert.ok(told.includes("sudo apt-get install pmx-missing-lib"), told);
    // The helper itself ran and refused; the installed release is as it was, set up, and runs.
    assert.equal(readFileSync(privilegeLog, "utf8").split("\n").filter((l) => l === "sudo ran the helper").length, ranBefore + 1);
    assert.match(dpkgRoot("--status", "pelmarotix"), new RegExp(`Status: install ok installed[\\s\\S]*Version: ${newer.replaceAll(".", "\\.")}\\+deb12`));
    assert.equal(dpkgRoot("--audit", "pelmarotix"), "");
    assert.equal(await call(session, "shell:app.version"), newer);
    offerLacking = false;
  });

  it("is removed without leaving anything outside the user's data", async () => {
    await close?.();
    close = undefined;
    if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    await waitFor(() => !alive(pid), { timeout: 30_000, what: "the program's end" });
    dpkgRoot("--purge", "pelmarotix");
    assert.deepEqual(filesOutsideDatabase(), []);
    assert.equal(machinePackage(), machineBefore, "the machine's own package database is as it was");
    assert.ok(existsSync(path.join(home, ".local/share/app.pelmarotix")), "the user's data stays");
  });
});
