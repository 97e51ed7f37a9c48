import { describe, expect, it } from "vitest";
import { formatUsageDuration, isValidCode, isValidEmail, readRecentLoginEmails, rememberLoginEmail, RECENT_LOGIN_EMAILS_KEY } from "./rules";

function memoryStorage(initial?: string) {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(RECENT_LOGIN_EMAILS_KEY, initial);
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

describe("remembered sign-in addresses", () => {
  it("keep five, newest first, without duplicates", () => {
    const storage = memoryStorage();
    for (const n of [1, 2, 3, 4, 5, 6]) rememberLoginEmail(`u${n}@x.io`, storage);
    expect(readRecentLoginEmails(storage)).toEqual(["u6@x.io", "u5@x.io", "u4@x.io", "u3@x.io", "u2@x.io"]);
    rememberLoginEmail("u4@x.io", storage);
    expect(readRecentLoginEmails(storage)).toEqual(["u4@x.io", "u6@x.io", "u5@x.io", "u3@x.io", "u2@x.io"]);
  });

  it.each([
    ["missing", undefined, []],
    ["bad JSON", "{not json", []],
    ["not a list", '{"a":1}', []],
    ["mixed entries", '["a@b.c", 3, null, "d@e.f"]', ["a@b.c", "d@e.f"]],
  ])("read %s as the string entries", (_name, stored, expected) => {
    expect(readRecentLoginEmails(memoryStorage(stored))).toEqual(expected);
  });

  it("ignore a storage that refuses writes", () => {
    const storage = { getItem: () => null, setItem: () => { throw new Error("quota"); } };
    expect(() => rememberLoginEmail("a@b.c", storage)).not.toThrow();
  });
});

describe("input rules", () => {
  it.each([
    ["a@b.co", true],
    ["  a@b.co  ", true],
    ["a@b", false],
    ["a b@c.d", false],
    ["@b.c", false],
    ["a@.c", false],
    ["a@b.", false],
  ])("e-mail %j → %s", (text, ok) => expect(isValidEmail(text)).toBe(ok));

  it.each([
    ["123456", true],
    [" 123456 ", true],
    ["12345", false],
    ["12345a", false],
    ["1234567", false],
  ])("code %j → %s", (text, ok) => expect(isValidCode(text)).toBe(ok));
});

describe("usage durations", () => {
  const t = (key: string, v: Record<string, number> = {}) => `${key.split(".").pop()}:${Object.values(v).join(",")}`;
  it.each([
    [0, "s:0"],
    [59_999, "s:59"],
    [60_000, "m:1"],
    [90 * 60_000, "hm:1,30"],
    [2 * 3_600_000, "h:2"],
    [25 * 3_600_000, "dh:1,1"],
    [48 * 3_600_000, "d:2"],
  ])("%d ms → %s", (ms, expected) => expect(formatUsageDuration(ms, t)).toBe(expected));
});
