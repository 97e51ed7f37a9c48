// The tray on a private session bus: a fake StatusNotifierWatcher takes the
// program's item, reads its properties and menu, clicks it and quits through
// it, while the usage analytics endpoint hangs.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { describe, it } from "node:test";
import { alive, programPid, startWatcher } from "./desktop.mjs";
import { binary, bridgeCall, openSession, scratchDir, testEnv, waitFor, withTimeout } from "./driver.mjs";

// An analytics endpoint that records every request and never answers.
async function startHangingEndpoint() {
  const bodies = [];
  const open = new Set();
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => bodies.push({ url: req.url, body }));
    open.add(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    bodies,
    close() {
      for (const res of open) res.destroy();
      server.closeAllConnections?.();
      server.close();
    },
  };
}

// A probe through the page can itself run out of time on a loaded machine;
// that only means "not yet" to the wait around it.
const patient = (probe) => async () => {
  try {
    return await probe();
  } catch {
    return false;
  }
};

// Menu layout as [id, props] pairs of the root's children.
const menuItems = (layout) => layout[1][2].map(([id, props]) => [id, props]);

describe("tray", { timeout: 240_000 }, () => {
  it("registers, shows the window, relabels and quits within the flush time-out", async () => {
    const dataHome = scratchDir("pmx-tray-");
    const endpoint = await startHangingEndpoint();
    const watcher = await startWatcher();
    let opened;
    try {
      opened = await openSession({ env: { XDG_DATA_HOME: dataHome, PMX_SERVICE_BASE_URL: endpoint.url } });
      const { session, driverPid } = opened;
      const pid = programPid(driverPid);
      const registration = await watcher.registered();
      assert.match(registration.service, /^org\.kde\.StatusNotifierItem-\d+-1$/);

      const props = await watcher.ask({ op: "props" });
      assert.deepEqual(props.ToolTip, ["", [], "沛墨声", ""]);
      assert.equal(props.ItemIsMenu, false, "a left click is a click, not the menu");
      assert.equal(props.Status, "Active");
      assert.equal(props.Menu, "/MenuBar");
      const [[width, height, pixels]] = props.IconPixmap;
      assert.ok(width > 0 && height > 0);
      assert.equal(pixels.bytes, width * height * 4);

      assert.deepEqual(menuItems(await watcher.ask({ op: "layout" })), [
        [1, { label: "Main window", enabled: true, visible: true }],
        [2, { type: "separator", visible: true }],
        [3, { label: "Quit", enabled: true, visible: true }],
      ]);

      const visible = async () => (await bridgeCall(session, "shell:window.is_visible")).value;
      const focused = async () => (await bridgeCall(session, "shell:window.is_focused")).value;
      // The page shows and then focuses the window; the start-up fallback
      // looks at it three seconds after the program's setup, which comes
      // before the page: hide it only once that moment has passed too.
      await waitFor(patient(() => session.executeScript("return document.documentElement.dataset.windowShown === 'true'")), {
        what: "window shown by the page",
        timeout: 60_000,
      });
      const shownAt = Date.now();
      await waitFor(patient(visible), { what: "window visible", timeout: 30_000 });
      await waitFor(() => Date.now() - shownAt >= 3_200, { what: "the start-up fallback's moment", timeout: 10_000, interval: 100 });

      // A left click (Activate) brings a hidden window back, focused; a right click does not.
      await bridgeCall(session, "shell:window.hide");
      assert.equal(await visible(), false);
      await watcher.ask({ op: "call", method: "ContextMenu" });
      await watcher.ask({ op: "call", method: "SecondaryActivate" });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await visible(), false, "other buttons leave the window hidden");
      await watcher.ask({ op: "call", method: "Activate" });
      await waitFor(patient(visible), { what: "window shown by Activate", timeout: 30_000 });
      await waitFor(patient(focused), { what: "window focused by Activate", timeout: 30_000 });

      // The "Main window" item does the same.
      await bridgeCall(session, "shell:window.hide");
      await watcher.ask({ op: "event", id: 1 });
      await waitFor(patient(visible), { what: "window shown by the menu item", timeout: 30_000 });

      // A second launch hands over and ends with 0: the window comes back, no second item appears.
      await bridgeCall(session, "shell:window.hide");
      const second = spawn(binary, [], { env: { ...process.env, ...testEnv, XDG_DATA_HOME: dataHome }, stdio: "ignore" });
      const secondExit = await withTimeout(new Promise((resolve) => second.on("exit", (code) => resolve(code))), 30_000, "second launch").finally(
        () => second.exitCode === null && second.kill("SIGKILL"),
      );
      assert.equal(secondExit, 0);
      await waitFor(patient(visible), { what: "window shown for the second launch", timeout: 30_000 });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(watcher.unread(), 0, "no second tray item");

      // Relabelling keeps the ids, and the items still work.
      const relabel = await bridgeCall(session, "set_tray_menu_labels", { mainWindow: "主窗口", quit: "退出" });
      assert.deepEqual(relabel, { ok: true, value: null });
      assert.deepEqual(menuItems(await watcher.ask({ op: "layout" })), [
        [1, { label: "主窗口", enabled: true, visible: true }],
        [2, { type: "separator", visible: true }],
        [3, { label: "退出", enabled: true, visible: true }],
      ]);

      // "app_open" went out at start-up; its upload is still hanging.
      await waitFor(() => endpoint.bodies.some((b) => b.url === "/v1/analytics/events" && b.body.includes('"app_open"')), {
        what: "app_open at the endpoint",
      });

      // Quit ends the program once the flush has had its 2 seconds.
      const quitAt = Date.now();
      await watcher.ask({ op: "event", id: 3 });
      await waitFor(() => !alive(pid), { timeout: 10_000, interval: 50, what: "program exit" });
      const took = Date.now() - quitAt;
      assert.ok(took >= 1_800 && took < 5_000, `exit took ${took} ms`);
      const log = readFileSync(path.join(dataHome, "app.pelmarotix/logs/pelmarotix.log"), "utf8");
      assert.match(log, /\[WARN\]\[pelmarotix_lib\] \[analytics\]\[worker\] exit_flush_timeout/);
    } finally {
      await opened?.close();
      watcher.stop();
      endpoint.close();
    }
  });
});
