import { afterEach, describe, expect, it } from "vitest";
import {
  AppCommandError,
  errorCause,
  errorCodeOf,
  errorMessage,
  isAuthorizationExpired,
  isNothingToStop,
  isServerUnreachable,
  missingRecordingPermission,
  setErrorCauseSink,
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
  const english: Record<string, string> = {
    "413001": "Failed to read startup setting",
    "409900": "Transcription failed",
    "400900": "Internal system error",
    fallback: "Operation failed",
  };
  const useEnglish = () => setErrorTranslator({ has: (c) => c in english && c !== "fallback", text: (k) => english[k] });
  afterEach(() => setErrorCauseSink(null));

  it.each([
    ["known code: its translation, never the back end's message", new AppCommandError("413001", "读取失败"), "Failed to read startup setting"],
    ["unknown code of a known module: the module's generic text", { code: "409099", message: "音频解码失败" }, "Transcription failed"],
    ["unknown code of an unknown module: the fallback", { code: "999001", message: "  后端消息 " }, "Operation failed"],
    ["code that is not six digits: the fallback", { code: "1", message: "x" }, "Operation failed"],
    ["platform service's English string: the fallback", "Could not fetch a valid release JSON from the remote", "Operation failed"],
    ["the interface's own error: its text", new Error("broken"), "broken"],
    ["blank string", "  ", "Operation failed"],
    ["empty error", new Error(""), "Operation failed"],
  ])("%s", (_name, value, text) => {
    useEnglish();
    expect(errorMessage(value)).toBe(text);
  });

  it.each([
    ["unknown code, blank message", { code: "999001", message: "   " }],
    ["unknown code, message", new AppCommandError("999001", "  磁盘已满  ")],
    ["string", "text"],
  ])("falls back to the literal fallback before translations are loaded: %s", (_name, value) => {
    expect(errorMessage(value)).toBe("Operation failed");
  });

  it("sends the raw cause it hides to the log, and nothing for a translated code", () => {
    useEnglish();
    const causes: unknown[] = [];
    setErrorCauseSink((fields) => causes.push(fields));
    errorMessage(new AppCommandError("413001", "读取失败"));
    errorMessage({ code: 409099, message: " 音频解码失败 " });
    errorMessage("Could not fetch a valid release JSON from the remote");
    expect(causes).toEqual([
      { code: "409099", cause: "409099 音频解码失败" },
      { code: null, cause: "Could not fetch a valid release JSON from the remote" },
    ]);
  });

  it("uses the translated fallback once translations are loaded", () => {
    setErrorTranslator({ has: () => false, text: () => "操作失败" });
    expect(errorMessage({ code: "1", message: "后端" })).toBe("操作失败");
  });
});

describe("errorCause", () => {
  it.each([
    ["code and message", new AppCommandError("411008", " 无法连接 "), "411008 无法连接"],
    ["code alone", { code: 400001 }, "400001"],
    ["plain error", new Error("boom"), "boom"],
    ["string", " raw ", "raw"],
  ])("%s", (_name, value, text) => {
    expect(errorCause(value)).toBe(text);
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
