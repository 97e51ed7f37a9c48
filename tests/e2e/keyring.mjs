// A private session bus with gnome-keyring's Secret Service on it, for tests
// that check what the program keeps in the keyring. Both daemons are started
// and ended here, by their own process ids.
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

const run = promisify(execFile);

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.once("line", (line) => {
      lines.close();
      resolve(line);
    });
    stream.once("error", reject);
  });
}

export async function startKeyring() {
  const root = mkdtempSync(path.join(tmpdir(), "pmx-e2e-keyring-"));
  const runtime = path.join(root, "run");
  mkdirSync(runtime, { mode: 0o700 });
  // The bus starts what it activates (the keyring, the accessibility bus)
  // with its own environment: a runtime folder of their own, so an
  // accessibility bus started here never takes the socket of the session's,
  // whose name says only the display.
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const children = [bus];
  const stop = () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const address = (await firstLine(bus.stdout)).trim();
    if (!address) throw new Error("dbus-daemon gave no address");
    const env = {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: address,
      HOME: root,
      XDG_DATA_HOME: path.join(root, "data"),
      XDG_RUNTIME_DIR: runtime,
    };
    delete env.DISPLAY;
    const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env,
      stdio: ["pipe", "ignore", "inherit"],
    });
    children.push(keyring);
    keyring.stdin.end("pmx-test");

    const deadline = Date.now() + 60_000;
    for (;;) {
      try {
        await run("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"], { env, timeout: 5_000 });
        break;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`the Secret Service did not come up: ${error.message}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    return {
      address,
      // The secret stored under these attributes, or null when there is none.
      async lookup(service, account) {
        try {
          const { stdout } = await run("secret-tool", ["lookup", "service", service, "account", account], {
            env,
            timeout: 10_000,
          });
          return stdout;
        } catch {
          return null;
        }
      },
      stop,
    };
  } catch (error) {
    stop();
    throw error;
  }
}
