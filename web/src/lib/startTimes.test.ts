import { afterEach, describe, expect, it, vi } from "vitest";
import { invokeCommand } from "./bridge";
import { noteWindowShown, reportFirstPaint } from "./startTimes";

type Entry = { name: string; startTime: number };

// A paint-timing observer the test feeds by hand.
function fakeObserver() {
  const observers: Array<(entries: Entry[]) => void> = [];
  class FakeObserver {
    constructor(private readonly callback: (list: { getEntries(): Entry[] }) => void) {}
    observe() {
      observers.push((entries) => this.callback({ getEntries: () => entries }));
    }
    disconnect() {}
  }
  vi.stubGlobal("PerformanceObserver", FakeObserver);
  return (entries: Entry[]) => observers.forEach((deliver) => deliver(entries));
}

// A bridge that keeps the page's log lines and answers every other call.
function loggingBridge(logged: string[]) {
  return {
    invoke: async (command: string, args: { message?: string }) => {
      if (command === "shell:log.log") logged.push(String(args.message));
      return null;
    },
    listen: vi.fn(),
    unlisten: vi.fn(),
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { window?: unknown }).window;
});

describe("start timings", () => {
  it("logs one line at the first contentful paint, with the first call and answer before it", async () => {
    const logged: string[] = [];
    (globalThis as unknown as { window: unknown }).window = { __PMX_BRIDGE__: loggingBridge(logged) };
    const deliver = fakeObserver();
    reportFirstPaint();
    await invokeCommand("get_ui_theme");
    noteWindowShown();
    deliver([{ name: "first-paint", startTime: 10 }]);
    expect(logged).toEqual([]);
    deliver([{ name: "first-contentful-paint", startTime: 123.456 }]);
    deliver([{ name: "first-contentful-paint", startTime: 200 }]);
    await vi.waitFor(() => expect(logged).toHaveLength(1));
    const fields = Object.fromEntries([...logged[0].matchAll(/ (\w+)=([\d.]+)/g)].map(([, k, v]) => [k, Number(v)]));
    expect(logged[0]).toMatch(/^\[app\]\[ui\] first_paint /);
    expect(fields.ms).toBe(123.5);
    expect(fields.first_call_ms).toBeLessThanOrEqual(fields.first_answer_ms);
    expect(fields.first_answer_ms).toBeLessThanOrEqual(fields.window_shown_ms);
    expect(fields.origin).toBeGreaterThan(0);
    // This page drew its own first page: none was served with it.
    expect(logged[0]).toMatch(/ drawn_ahead=false( |$)/);
  });

  it("reports the first script's calls and show once that show is answered", async () => {
    const logged: string[] = [];
    let answerShow: (refusal: unknown) => void = () => {};
    (globalThis as unknown as { window: unknown }).window = {
      __PMX_BRIDGE__: loggingBridge(logged),
      __PMX_DRAWN_AHEAD__: {
        preference: "dark",
        resolved: "dark",
        windowTheme: Promise.resolve(null),
        background: Promise.resolve(null),
        shown: new Promise((resolve) => (answerShow = resolve)),
        sentAt: 4.04,
        answeredAt: 9,
      },
    };
    const deliver = fakeObserver();
    reportFirstPaint();
    deliver([{ name: "first-contentful-paint", startTime: 30 }]);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(logged).toEqual([]);
    (globalThis as unknown as { window: { __PMX_DRAWN_AHEAD__: { shownAt: number } } }).window.__PMX_DRAWN_AHEAD__.shownAt = 12;
    answerShow(null);
    await vi.waitFor(() => expect(logged).toHaveLength(1));
    expect(logged[0]).toMatch(/ first_call_ms=4 first_answer_ms=9 window_shown_ms=12 drawn_ahead=true /);
  });
});
