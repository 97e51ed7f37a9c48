// The package's own relations (packaging/relations: what every release's
// package names beside the libraries dpkg-shlibdeps finds) must be
// installable on each Debian release a package is made for. Checked
// against the release's own package index, fetched by apt into a scratch
// directory: apt resolves a package that carries exactly those relations, as
// it would on a fresh machine of that release. A name that release dropped or
// renamed fails here, without building that release's package.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const root = path.resolve(import.meta.dirname, "../..");
const run = (program, args) => execFileSync(program, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], maxBuffer: 64 << 20 });

const relations = Object.fromEntries(
  readFileSync(path.join(root, "packaging/relations"), "utf8")
    .split("\n")
    .filter((l) => /^[A-Z][a-z]+: /.test(l))
    .map((l) => [l.slice(0, l.indexOf(":")), l.slice(l.indexOf(":") + 2)]),
);

function mirror() {
  const sources = readFileSync("/etc/apt/sources.list.d/debian.sources", "utf8");
  return sources.match(/^URIs: *(http\S*\/debian)\/?\s*$/m)?.[1] ?? "http://deb.debian.org/debian";
}

describe("the package's own relations", { timeout: 600_000 }, () => {
  for (const codename of ["trixie"]) {
    it(`are installable from ${codename} alone`, (t) => {
      const dir = mkdtempSync(path.join(os.tmpdir(), `pmx-depends-${codename}-`));
      t.after(() => rmSync(dir, { recursive: true, force: true }));
      for (const sub of ["lists/partial", "cache/archives/partial", "etc/preferences.d", "etc/apt.conf.d"]) mkdirSync(path.join(dir, sub), { recursive: true });
      writeFileSync(path.join(dir, "status"), "");
      writeFileSync(
        path.join(dir, "etc/sources.list"),
        `deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror()} ${codename} main\n`,
      );
      // apt with nothing of this machine's own: its sources, state and cache.
      const apt = [
        `-o=Dir::Etc=${path.join(dir, "etc")}`,
        "-o=Dir::Etc::sourceparts=-",
        `-o=Dir::State::Lists=${path.join(dir, "lists")}`,
        `-o=Dir::State::status=${path.join(dir, "status")}`,
        `-o=Dir::Cache=${path.join(dir, "cache")}`,
        "-o=APT::Architecture=amd64",
        "-o=Debug::NoLocking=1",
        "-o=Acquire::Languages=none",
      ];
      run("apt-get", [...apt, "-qq", "update"]);
      // A package holding only these relations, as the real one holds them.
      const stage = path.join(dir, "stage");
      mkdirSync(path.join(stage, "DEBIAN"), { recursive: true });
      writeFileSync(
        path.join(stage, "DEBIAN/control"),
        [
          "Package: pelmarotix-relations",
          "Version: 1",
          "Architecture: amd64",
          "Maintainer: Test <t@example.invalid>",
          `Depends: ${relations.Depends}`,
          `Recommends: ${relations.Recommends}`,
          "Description: relations check",
        ].join("\n") + "\n",
      );
      const deb = path.join(dir, "relations.deb");
      run("dpkg-deb", ["--root-owner-group", "-Zgzip", "--build", stage, deb]);
      let plan;
      try {
        plan = run("apt-get", [...apt, "-s", "-o=APT::Install-Recommends=true", "install", deb]);
      } catch (error) {
        assert.fail(`${codename} cannot satisfy the relations:\n${error.stdout}${error.stderr}`);
      }
      // Every relation is met by that release's package, not only by chance of an alternative.
      for (const name of ["ffmpeg", "fonts-noto-cjk", "gnome-keyring", "gstreamer1.0-plugins-good", "pkexec", "gstreamer1.0-libav"])
        assert.match(plan, new RegExp(`^Inst ${name.replaceAll(".", "\\.")} `, "m"), name);
      assert.match(plan, /^Inst libcurl4t64 /m, "the t64 library provides libcurl4");
    });
  }
});
