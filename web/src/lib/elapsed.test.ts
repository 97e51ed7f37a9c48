import { describe, expect, it } from "vitest";
import { formatElapsed } from "./elapsed";

describe("formatElapsed", () => {
  it.each([
    [0, "0:00"],
    [7.9, "0:07"],
    [65, "1:05"],
    [3700, "61:40"],
    [-3, "0:00"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });
});
