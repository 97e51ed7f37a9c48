import { afterEach, describe, expect, it } from "vitest";
import { platform } from "./bridge";

// The back end's dialogs, held open until the test answers them.
function install() {
  const opened: Array<{ command: string; answer: (value: unknown) => void }> = [];
  const bridge = {
    invoke(command: string) {
      return new Promise((resolve) => opened.push({ command, answer: resolve }));
    },
  };
  (globalThis as { window?: unknown }).window = { __PMX_BRIDGE__: bridge };
  return opened;
}

describe("file dialogs", () => {
  const saved = (globalThis as { window?: unknown }).window;
  afterEach(() => {
    (globalThis as { window?: unknown }).window = saved;
  });

  it("opens one at a time: a second press while one is up is answered as cancelled", async () => {
    const opened = install();
    const first = platform.openDialog({ multiple: true });
    await expect(platform.openDialog({ multiple: true })).resolves.toBeNull();
    await expect(platform.saveDialog({})).resolves.toBeNull();
    expect(opened).toHaveLength(1);
    opened[0].answer(["/m/a.wav"]);
    await expect(first).resolves.toEqual(["/m/a.wav"]);
    // Once answered, the next press opens a dialog again.
    const next = platform.saveDialog({});
    expect(opened).toHaveLength(2);
    opened[1].answer("/m/out.srt");
    await expect(next).resolves.toBe("/m/out.srt");
  });
});
