// Interface log lines go into the application's own log file; usage events go
// to the analytics queue. Both are fire-and-forget and silent in preview mode.
import { hasScriptBridge, invokeCommand } from "./bridge";

export type LogFields = Record<string, unknown>;

const LEVEL = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;

function fieldText(value: unknown): string {
  if (value === null) return "null";
  let text: string;
  if (typeof value === "string") text = value;
  else if (typeof value === "object") {
    try {
      text = value instanceof Error ? String(value) : JSON.stringify(value);
    } catch {
      text = String(value);
    }
  } else text = String(value);
  return text.replace(/\s+/g, "_");
}

export function formatLogLine(message: string, fields?: LogFields): string {
  if (!fields) return message;
  let line = message;
  for (const [key, value] of Object.entries(fields)) {
    if (value === undefined) continue;
    line += ` ${key}=${fieldText(value)}`;
  }
  return line;
}

// "function@file:line:column" of the frame that called the log function.
// Handles both the WebKit ("fn@url:1:2") and the V8 ("at fn (url:1:2)") forms.
export function callerLocation(stack: string | undefined, depth: number): string {
  const frames = (stack ?? "").split("\n").map((l) => l.trim()).filter((l) => l !== "" && l !== "Error");
  const frame = frames[depth];
  if (!frame) return "<anonymous>";
  const v8 = /^at (?:(.*?) \()?(.*):(\d+):(\d+)\)?$/.exec(frame);
  if (v8) return `${v8[1] || "<anonymous>"}@${v8[2]}:${v8[3]}:${v8[4]}`;
  const jsc = /^(?:(.*?)@)?(.*):(\d+):(\d+)$/.exec(frame);
  if (jsc) return `${jsc[1] || "<anonymous>"}@${jsc[2]}:${jsc[3]}:${jsc[4]}`;
  return "<anonymous>";
}

function write(level: number, message: string, fields?: LogFields): void {
  if (!hasScriptBridge()) return;
  try {
    // Frames: write, logX, caller.
    const location = callerLocation(new Error().stack, 2);
    invokeCommand("shell:log.log", { level, message: formatLogLine(message, fields), location }).catch(() => undefined);
  } catch {
    // a failed log call is never shown
  }
}

export function logInfo(message: string, fields?: LogFields): void {
  write(LEVEL.info, message, fields);
}
export function logWarn(message: string, fields?: LogFields): void {
  write(LEVEL.warn, message, fields);
}
export function logError(message: string, fields?: LogFields): void {
  write(LEVEL.error, message, fields);
}

export function trackUiEvent(name: string, props: Record<string, unknown> = {}): void {
  if (!hasScriptBridge()) return;
  invokeCommand("track_event", { name, props }).catch(() => undefined);
}
