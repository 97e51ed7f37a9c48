// What the tests of a window whose page ends share: the program's log, the
// web process killed as a fault ends it, the window on the display, and the
// page as a screen reader reads it.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { binary, testEnv, waitFor, withTimeout } from "./driver.mjs";
import { spokenTexts } from "./a11y.mjs";
import { alive, webProcessOf } from "./desktop.mjs";

export const logOf = (dataHome) => {
  const file = path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
};

// The web process of `program` (its child by parent PID, never by name
// alone), killed the way a fault ends it.
export async function killWebProcess(program) {
  const web = await waitFor(() => webProcessOf(program), { timeout: 60_000, what: "the web process" });
  process.kill(web, "SIGKILL");
  await waitFor(() => !alive(web), { timeout: 30_000, what: `web process ${web} gone` });
  return web;
}

// Presses the button named `name` in the program's window through its
// accessible action, as assistive technology does.
const PRESS = `
import sys, pyatspi
def find(acc, depth=0):
    if acc is None or depth > 200:
        return None
    if acc.getRoleName() == "push button" and acc.name == sys.argv[2]:
        return acc
    for i in range(acc.childCount):
        hit = find(acc.getChildAtIndex(i), depth + 1)
        if hit is not None:
            return hit
    return None
desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.name == sys.argv[1]:
        button = find(app)
        if button is not None:
            button.queryAction().doAction(0)
            sys.exit(0)
sys.exit(3)
`;
export function press(name) {
  try {
    execFileSync("/usr/bin/python3", ["-c", PRESS, "pelmarotix", name], { timeout: 30_000, stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// The program's main window on the display: its X id (the largest of its
// windows; under a window manager, inside the manager's frame).
export function programWindow() {
  const listing = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  const [largest] = [...listing.matchAll(/^\s*(0x[0-9a-f]+) .*\("pelmarotix" "Pelmarotix"\)\s+(\d+)x(\d+)\+/gm)]
    .map(([, id, width, height]) => ({ id, area: Number(width) * Number(height) }))
    .sort((a, b) => b.area - a.area);
  return largest?.id ?? null;
}

// Whether that window is mapped.
export function windowShown() {
  const id = programWindow();
  return !!id && /Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", id], { encoding: "utf8" }));
}

export async function secondStart(dataHome) {
  const child = spawn(binary, [], { env: { ...process.env, ...testEnv, XDG_DATA_HOME: dataHome }, stdio: "ignore" });
  return withTimeout(new Promise((resolve) => child.on("exit", (c) => resolve(c))), 30_000, "second launch").finally(
    () => child.exitCode === null && child.kill("SIGKILL"),
  );
}

export const ENDED_TITLE = "The window stopped working";

// The window's page as the tree says it, all of whose `texts` it holds (and
// none of `absent`); the tree changes while it is read, so a failed read is
// read again.
export function treeSays(reader, texts, absent = []) {
  return async () => {
    try {
      const said = spokenTexts(await reader.tree()).join("\n");
      return texts.every((t) => said.includes(t)) && !absent.some((t) => said.includes(t)) ? said : null;
    } catch {
      return null;
    }
  };
}

