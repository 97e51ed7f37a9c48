// Desktop stand-ins shared by the end-to-end tests: the fake tray host on the
// private bus, a look at the program process behind a WebDriver session, and
// the program window's pixels on the display.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { root, withTimeout } from "./driver.mjs";

export const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");

export const childPids = (pid) =>
  readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
export const processName = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();

// The program that WebKitWebDriver started for its session.
export const programPid = (driverPid) => Number(childPids(driverPid).find((pid) => processName(pid) === "pelmarotix"));

// The program's web process, once the engine has started it.
export const webProcessOf = (program) => childPids(program).find((pid) => processName(pid).startsWith("WebKitWeb"));

// The process's local sockets as the socket tool shows them, counted by kind,
// address and the processes at the far end ("u_str to dbus-daemon"), to tell
// its own channels from bus and sound server connections. Null without the tool.
export function localSocketsByPeer(pid) {
  let lines;
  try {
    lines = execFileSync("ss", ["-xpn"], { encoding: "utf8" }).split("\n");
  } catch {
    return null;
  }
  // Socket inode → the processes holding it, from the tool's own table.
  const owners = new Map();
  for (const line of lines) {
    const fields = line.trim().split(/\s+/);
    const users = /users:\(\((.*)\)\)/.exec(line)?.[1];
    if (fields.length > 5 && users) owners.set(fields[5], users.split("),(").map((u) => u.split(",")[0].replace(/"/g, "")).join("+"));
  }
  const counts = {};
  for (const line of lines.filter((l) => l.includes(`pid=${pid},`))) {
    const fields = line.trim().split(/\s+/);
    const key = `${fields[0]} ${fields[4] === "*" ? "" : fields[4] + " "}to ${owners.get(fields[7]) ?? fields[6]}`;
    counts[key] = (counts[key] ?? 0) + 1;
  }
  return counts;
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
