// The web engine's own heap snapshot of the program's page, read through its
// remote inspector (the program started with WEBKIT_INSPECTOR_HTTP_SERVER set
// to `address`; automation mode lets the page be inspected): live objects
// counted by class, to tell what a kind of action leaves behind. A snapshot
// collects garbage first, so it is taken between measurements, never in them.
import { createRequire } from "node:module";
import path from "node:path";
import { root, withTimeout } from "../tests/e2e/driver.mjs";

const require = createRequire(path.join(root, "web/package.json"));
const WebSocket = require("ws");

// The first page target of the inspector at `address` ("127.0.0.1:port").
export async function openInspector(address) {
  const socket = new WebSocket(`ws://${address}/socket/1/1/WebPage`, { maxPayload: 2 ** 31 });
  const replies = new Map();
  let next = 1;
  const target = withTimeout(
    new Promise((resolve, reject) => {
      socket.on("error", reject);
      socket.on("message", (data) => {
        const message = JSON.parse(String(data));
        if (message.method === "Target.targetCreated" && message.params.targetInfo.type === "page") resolve(message.params.targetInfo.targetId);
        if (message.method !== "Target.dispatchMessageFromTarget") return;
        const reply = JSON.parse(message.params.message);
        replies.get(reply.id)?.(reply);
        replies.delete(reply.id);
      });
    }),
    30_000,
    "the inspector's page",
  );
  // The socket refused or the page not there: no inspector, said at once.
  const targetId = await target.catch((error) => {
    socket.terminate();
    throw error;
  });
  const send = async (method, params = {}) => {
    const id = next++;
    const reply = new Promise((resolve) => replies.set(id, resolve));
    socket.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId, message: JSON.stringify({ id, method, params }) } }));
    const answer = await withTimeout(reply, 300_000, method);
    if (answer.error) throw new Error(`${method}: ${answer.error.message}`);
    return answer.result;
  };
  return {
    // A command of the page's own target: its result.
    send,
    // Live cells by class: { total: {count, bytes}, classes: {name: {count, bytes}} }.
    async counts() {
      const snapshot = JSON.parse((await send("Heap.snapshot")).snapshotData);
      // Four numbers a node: id, size, class name index, flags.
      const classes = {};
      let count = 0;
      let bytes = 0;
      for (let i = 0; i < snapshot.nodes.length; i += 4) {
        const name = snapshot.nodeClassNames[snapshot.nodes[i + 2]];
        const entry = (classes[name] ??= { count: 0, bytes: 0 });
        entry.count++;
        entry.bytes += snapshot.nodes[i + 1];
        count++;
        bytes += snapshot.nodes[i + 1];
      }
      return { total: { count, bytes }, classes };
    },
    close: () => socket.close(),
  };
}

// The classes that grew most from `before` to `after`, by bytes.
export function grownClasses(before, after, top = 12) {
  return Object.entries(after.classes)
    .map(([name, a]) => ({ name, count: a.count - (before.classes[name]?.count ?? 0), bytes: a.bytes - (before.classes[name]?.bytes ?? 0) }))
    .filter((c) => c.bytes > 0 || c.count > 0)
    .sort((x, y) => y.bytes - x.bytes)
    .slice(0, top);
}
