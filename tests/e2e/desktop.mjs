// Desktop stand-ins shared by the end-to-end tests: the fake tray host on the
// private bus, a look at the program process behind a WebDriver session, and
// the program window's pixels on the display.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { root, withTimeout } from "./driver.mjs";

export const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");

// The program that WebKitWebDriver started for its session.
export function programPid(driverPid) {
  const children = readFileSync(`/proc/${driverPid}/task/${driverPid}/children`, "utf8").trim().split(/\s+/);
  return Number(children.find((pid) => pid && readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "pelmarotix"));
}

// Writes the program window as the display shows it to `file` (PNG): its
// largest top-level window, read from the X server. WebDriver's screenshot is
// WebKit's own snapshot of the page, which in a view rendering without GPU
// compositing (as the program's does) takes tens of seconds or never returns;
// the display's pixels are also what the user sees. The window must be shown.
export function saveWindowPicture(file) {
  const listing = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  const windows = [...listing.matchAll(/^\s*(0x[0-9a-f]+) .*\("pelmarotix" "Pelmarotix"\)\s+(\d+)x(\d+)\+/gm)]
    .map(([, id, width, height]) => ({ id, area: Number(width) * Number(height) }))
    .sort((a, b) => b.area - a.area);
  if (!windows.length) throw new Error(`no program window on the display:\n${listing}`);
  execFileSync("import", ["-window", windows[0].id, file]);
}

// The fake watcher: events and replies arrive as JSON lines.
export async function startWatcher() {
  const child = spawn("/usr/bin/python3", [path.join(root, "tests/e2e/fake_watcher.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(JSON.parse(line));
    while (waiters.length) waiters.shift()();
  });
  const next = (predicate, what) =>
    withTimeout(
      new Promise((resolve) => {
        const check = () => {
          const index = lines.findIndex(predicate);
          if (index >= 0) return resolve(lines.splice(index, 1)[0]);
          waiters.push(check);
        };
        check();
      }),
      10_000,
      what,
    );
  await next((l) => l.event === "ready", "watcher ready");
  return {
    registered: () => next((l) => l.event === "registered", "item registration"),
    unread: () => lines.filter((l) => l.event === "registered").length,
    async ask(request) {
      child.stdin.write(JSON.stringify(request) + "\n");
      const answer = await next((l) => "reply" in l || "error" in l, `reply to ${request.op}`);
      if ("error" in answer) throw new Error(answer.error);
      return answer.reply;
    },
    stop() {
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}
