import { describe, expect, it } from "vitest";
import { nextZoom, readZoom, ZOOM_KEY, zoomKeyOf } from "./zoom";

const key = (over: Partial<KeyboardEvent>) => ({ key: "", code: "", ctrlKey: true, metaKey: false, altKey: false, ...over });

describe("interface zoom", () => {
  it.each([
    [1, "in", 1.1],
    [1.75, "in", 2],
    [2, "in", 2],
    [1, "out", 0.9],
    [0.5, "out", 0.5],
    [1.5, "reset", 1],
    // a level between the steps moves from the nearest one
    [1.3, "in", 1.5],
    [3, "out", 1.75],
  ] as const)("from %s, %s gives %s", (from, direction, to) => {
    expect(nextZoom(from, direction)).toBe(to);
  });

  it("reads Ctrl with =, +, - and 0 from the main row and the keypad, and nothing else", () => {
    expect(zoomKeyOf(key({ key: "=" }))).toBe("in");
    expect(zoomKeyOf(key({ key: "+" }))).toBe("in");
    expect(zoomKeyOf(key({ key: "+", code: "NumpadAdd" }))).toBe("in");
    expect(zoomKeyOf(key({ key: "-" }))).toBe("out");
    expect(zoomKeyOf(key({ key: "0" }))).toBe("reset");
    expect(zoomKeyOf(key({ key: "=", ctrlKey: false }))).toBeNull();
    expect(zoomKeyOf(key({ key: "=", altKey: true }))).toBeNull();
    expect(zoomKeyOf(key({ key: "f" }))).toBeNull();
  });

  it("keeps only a known step from storage", () => {
    const stored = (value: string | null) => ({ getItem: (k: string) => (k === ZOOM_KEY ? value : null) });
    expect(readZoom(stored("1.5"))).toBe(1.5);
    expect(readZoom(stored("7"))).toBe(1);
    expect(readZoom(stored("abc"))).toBe(1);
    expect(readZoom(stored(null))).toBe(1);
    expect(readZoom({ getItem: () => { throw new Error("denied"); } })).toBe(1);
  });
});
