import { afterEach, describe, expect, it, vi } from "vitest";
import { callerLocation, formatLogLine, logInfo, logWarn, trackUiEvent } from "./log";
import { listenEvent, invokeCommand } from "./bridge";
import { AppCommandError } from "./errors";

type Call = { command: string; args: Record<string, unknown> };

function installBridge(answer: (call: Call) => Promise<unknown>) {
  const calls: Call[] = [];
  const invoke = (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    return answer({ command, args });
  };
  (globalThis as unknown as { window: unknown }).window = {
    __PMX_BRIDGE__: { invoke, listen: vi.fn(), unlisten: vi.fn() },
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("formatLogLine", () => {
  it.each([
    ["no fields", undefined, "[app][ui] x"],
    ["words joined", { error: "two words" }, "[app][ui] x error=two_words"],
    ["null and undefined", { a: null, b: undefined, c: 3 }, "[app][ui] x a=null c=3"],
    ["runs of white space", { error: "a \n\t b" }, "[app][ui] x error=a_b"],
    ["booleans", { ok: false }, "[app][ui] x ok=false"],
  ])("%s", (_name, fields, line) => {
    expect(formatLogLine("[app][ui] x", fields as Record<string, unknown> | undefined)).toBe(line);
  });
});

describe("callerLocation", () => {
  it("reads WebKit and V8 frames", () => {
    const jsc = "write@pelmarotix://localhost/assets/a.js:1:10\nlogWarn@pelmarotix://localhost/assets/a.js:1:20\nload@pelmarotix://localhost/assets/a.js:3:40";
    expect(callerLocation(jsc, 2)).toBe("load@pelmarotix://localhost/assets/a.js:3:40");
    const anon = "a@x:1:1\nb@x:1:2\nx.js:5:6";
    expect(callerLocation(anon, 2)).toBe("<anonymous>@x.js:5:6");
    const v8 = "Error\n    at write (file.js:1:1)\n    at logWarn (file.js:2:2)\n    at Page (file.js:9:4)";
    expect(callerLocation(v8, 2)).toBe("Page@file.js:9:4");
    expect(callerLocation(undefined, 2)).toBe("<anonymous>");
  });
});

describe("bridge helpers", () => {
  it("sends log lines with level numbers and nothing in preview mode", async () => {
    logWarn("[app][ui] preview", { error: "x" });
    const calls = installBridge(async () => null);
    logInfo("[history][ui] batch_export_completed", { count: 2 });
    logWarn("[app][ui] window_show_failed", { error: "not allowed" });
    expect(calls.map((c) => [c.command, c.args.level, c.args.message])).toEqual([
      ["shell:log.log", 3, "[history][ui] batch_export_completed count=2"],
      ["shell:log.log", 4, "[app][ui] window_show_failed error=not_allowed"],
    ]);
    expect(String(calls[0].args.location)).toMatch(/@.*:\d+:\d+$/);
  });

  it("tracks usage events and swallows their failure", async () => {
    const calls = installBridge(async () => Promise.reject("nope"));
    trackUiEvent("result_copy");
    expect(calls).toEqual([{ command: "track_event", args: { name: "result_copy", props: {} } }]);
    await Promise.resolve();
  });

  it("turns rejections into AppCommandError", async () => {
    installBridge(async (call) => (call.command === "a" ? Promise.reject({ code: 411005, message: "m" }) : Promise.reject("plain")));
    await expect(invokeCommand("a")).rejects.toMatchObject({ name: "AppCommandError", code: "411005", fallbackMessage: "m" });
    await expect(invokeCommand("b")).rejects.toEqual(new AppCommandError("400900", "plain"));
  });

  it("stops delivering to a listener once unsubscribed", async () => {
    const handlers: Array<(r: { event: string; id: number; payload: unknown }) => void> = [];
    const unlisten = vi.fn(async () => undefined);
    (globalThis as unknown as { window: unknown }).window = {
      __PMX_BRIDGE__: { invoke: vi.fn(), listen: async (_e: string, h: (typeof handlers)[0]) => (handlers.push(h), 7), unlisten },
    };
    const seen: unknown[] = [];
    const stop = await listenEvent("model://state-changed", (r) => seen.push(r.payload));
    handlers[0]({ event: "model://state-changed", id: 7, payload: 1 });
    stop();
    handlers[0]({ event: "model://state-changed", id: 7, payload: 2 });
    expect(seen).toEqual([1]);
    expect(unlisten).toHaveBeenCalledWith("model://state-changed", 7);
  });
});
