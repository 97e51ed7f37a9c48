import { afterEach, describe, expect, it } from "vitest";
import {
  AppCommandError,
  errorCodeOf,
  errorMessage,
  isAuthorizationExpired,
  isNothingToStop,
  isServerUnreachable,
  missingRecordingPermission,
  setErrorTranslator,
  toAppCommandError,
} from "./errors";

afterEach(() => setErrorTranslator(null));

describe("toAppCommandError", () => {
  it.each([
    ["record with string code", { code: "411005", message: "失败" }, "411005", "失败"],
    ["record with number code", { code: 411005, message: "x" }, "411005", "x"],
    ["record without message", { code: "400001" }, "400001", undefined],
    ["record with non-string message", { code: "400001", message: 7 }, "400001", undefined],
    ["string rejection", "Command foo not found", "400900", "Command foo not found"],
    ["plain error", new Error("boom"), "400900", "boom"],
    ["infinite code is no code", { code: Infinity, message: "m" }, "400900", "Operation failed"],
    ["null", null, "400900", "Operation failed"],
  ])("%s", (_name, value, code, message) => {
    const error = toAppCommandError(value);
    expect(error).toBeInstanceOf(AppCommandError);
    expect(error.name).toBe("AppCommandError");
    expect(error.code).toBe(code);
    expect(error.fallbackMessage).toBe(message);
    expect(error.message).toBe(message ?? code);
    expect(String(error)).toBe(message ?? code);
  });

  it("returns an AppCommandError unchanged", () => {
    const error = new AppCommandError("415012");
    expect(toAppCommandError(error)).toBe(error);
  });
});

describe("errorCodeOf", () => {
  it("reads codes of errors and error-like values only", () => {
    expect(errorCodeOf(new AppCommandError("402017", "m"))).toBe("402017");
    expect(errorCodeOf({ code: 401003 })).toBe("401003");
    expect(errorCodeOf({ code: NaN })).toBeNull();
    expect(errorCodeOf("411005")).toBeNull();
    expect(errorCodeOf(undefined)).toBeNull();
  });
});

describe("errorMessage", () => {
  it("prefers the translation of a known code", () => {
    setErrorTranslator({ has: (c) => c === "413001", text: (k) => (k === "413001" ? "Failed to read startup setting" : "Operation failed") });
    expect(errorMessage(new AppCommandError("413001", "读取失败"))).toBe("Failed to read startup setting");
    expect(errorMessage({ code: "999001", message: "  后端消息 " })).toBe("后端消息");
  });

  it.each([
    ["unknown code, blank message", { code: "999001", message: "   " }, "Operation failed"],
    ["unknown code, no message", new AppCommandError("999001"), "Operation failed"],
    ["unknown code, message trimmed", new AppCommandError("999001", "  磁盘已满  "), "磁盘已满"],
    ["plain error", new Error("broken"), "broken"],
    ["non-blank string", "text", "text"],
    ["blank string", "  ", "Operation failed"],
    ["empty error", new Error(""), "Operation failed"],
  ])("%s", (_name, value, text) => {
    expect(errorMessage(value)).toBe(text);
  });

  it("uses the translated fallback once translations are loaded", () => {
    setErrorTranslator({ has: () => false, text: () => "操作失败" });
    expect(errorMessage({ code: "1", message: "" })).toBe("操作失败");
  });
});

describe("code predicates", () => {
  it("match their codes", () => {
    expect([isNothingToStop({ code: "415006" }), isNothingToStop({ code: 415008 }), isNothingToStop({ code: "415007" })]).toEqual([true, true, false]);
    expect([missingRecordingPermission({ code: "415012" }), missingRecordingPermission({ code: "415013" }), missingRecordingPermission("x")]).toEqual([
      "microphone",
      "systemAudio",
      null,
    ]);
    expect(isAuthorizationExpired(new AppCommandError("402017"))).toBe(true);
    expect(isServerUnreachable({ code: "401003" })).toBe(true);
    expect(isServerUnreachable({ code: "401004" })).toBe(false);
  });
});
