// Real drags onto the program window: a small GTK drag source on the same X
// display offers paths as a uri-list and drags them with the X test pointer
// to a point of the screen (the window sits at the top left).
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { root, withTimeout } from "./driver.mjs";

// `hold`: the button stays down on the target until `release()`.
export function dragPaths(paths, { x = 320, y = 320, hold = false } = {}) {
  const args = [path.join(root, "tests/e2e/drag_source.py"), ...(hold ? ["--hold"] : []), String(x), String(y), ...paths];
  const child = spawn("/usr/bin/python3", args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, PYTHONWARNINGS: "ignore" } });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  const line = (test, what, timeout) =>
    withTimeout(
      new Promise((resolve, reject) => {
        const check = () => {
          const hit = lines.find(test);
          if (hit) return resolve(hit);
          if (child.exitCode !== null) return reject(new Error(`drag source ended (${child.exitCode}) before ${what}: ${lines.join(" | ")}`));
          waiters.push(check);
        };
        check();
        exited.then(check);
      }),
      timeout,
      what,
    );
  return {
    over: () => line((l) => l === "over", "the pointer on the target", 90_000),
    release: () => child.stdin.end("drop\n"),
    // "ended" for a finished drag, "failed REASON" for one the target refused.
    ended: async () => {
      const result = await line((l) => l === "ended" || l.startsWith("failed") || l.startsWith("no "), "the end of the drag", 90_000);
      await withTimeout(exited, 10_000, "the drag source to exit");
      return result;
    },
    kill: () => {
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}
