// The error model of every command call: whatever the bridge rejects with
// becomes an AppCommandError carrying a string code.

export class AppCommandError extends Error {
  readonly code: string;
  readonly fallbackMessage?: string;

  constructor(code: string, fallbackMessage?: string) {
    super(fallbackMessage ?? code);
    this.name = "AppCommandError";
    this.code = code;
    this.fallbackMessage = fallbackMessage;
  }

  override toString(): string {
    return this.message;
  }
}

export const INTERNAL_ERROR_CODE = "400900";

interface ErrorLike {
  code: string | number;
  message?: unknown;
}

function codeText(code: unknown): string | null {
  if (typeof code === "string") return code;
  if (typeof code === "number" && Number.isFinite(code)) return String(code);
  return null;
}

function isErrorLike(value: unknown): value is ErrorLike {
  return typeof value === "object" && value !== null && codeText((value as { code?: unknown }).code) !== null;
}

// Translation of error codes; set by the translations once they are loaded.
export type ErrorTranslator = { has(code: string): boolean; text(key: string): string };
let translator: ErrorTranslator | null = null;
export function setErrorTranslator(next: ErrorTranslator | null): void {
  translator = next;
}

export function toAppCommandError(value: unknown): AppCommandError {
  if (value instanceof AppCommandError) return value;
  if (isErrorLike(value)) {
    const message = typeof value.message === "string" ? value.message : undefined;
    return new AppCommandError(codeText(value.code)!, message);
  }
  if (value instanceof Error && value.message !== "") return new AppCommandError(INTERNAL_ERROR_CODE, value.message);
  if (typeof value === "string" && value.trim() !== "") return new AppCommandError(INTERNAL_ERROR_CODE, value);
  return new AppCommandError(INTERNAL_ERROR_CODE, errorMessage(value));
}

export function errorCodeOf(value: unknown): string | null {
  if (value instanceof AppCommandError) return value.code;
  if (isErrorLike(value)) return codeText(value.code);
  return null;
}

function fallbackText(): string {
  return translator ? translator.text("fallback") : "Operation failed";
}

// A raw text a user must not see (a back-end message in its own language, a
// platform service's English reply) goes to the log instead. Set by the
// translations, which own the log path, to keep this module free of the bridge.
type CauseSink = (fields: { code: string | null; cause: string }) => void;
let causeSink: CauseSink | null = null;
export function setErrorCauseSink(next: CauseSink | null): void {
  causeSink = next;
}

// The raw cause of a failure, for log lines: the code and the back end's own
// message, a plain error's message, or the string.
export function errorCause(value: unknown): string {
  const code = errorCodeOf(value);
  if (code !== null) {
    const raw = value instanceof AppCommandError ? value.fallbackMessage : (value as ErrorLike).message;
    const trimmed = typeof raw === "string" ? raw.trim() : "";
    return trimmed !== "" ? `${code} ${trimmed}` : code;
  }
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value.trim();
  return String(value);
}

// The text shown to the user, always in the interface's language: the
// translation of the code, else of its module's generic failure ("409xyz" →
// "409900"), else the fallback. Raw causes only reach the log.
export function errorMessage(value: unknown): string {
  const code = errorCodeOf(value);
  if (code !== null) {
    if (translator && translator.has(code)) return translator.text(code);
    const generic = /^\d{6}$/.test(code) ? `${code.slice(0, 3)}900` : null;
    causeSink?.({ code, cause: errorCause(value) });
    if (generic !== null && translator && translator.has(generic)) return translator.text(generic);
    return fallbackText();
  }
  // Errors the interface throws itself carry its own, translated texts.
  if (value instanceof Error && value.message !== "") return value.message;
  if (typeof value === "string" && value.trim() !== "") causeSink?.({ code: null, cause: value.trim() });
  return fallbackText();
}

export function isNothingToStop(value: unknown): boolean {
  const code = errorCodeOf(value);
  return code === "415006" || code === "415008";
}

export function missingRecordingPermission(value: unknown): "microphone" | "systemAudio" | null {
  const code = errorCodeOf(value);
  if (code === "415012") return "microphone";
  if (code === "415013") return "systemAudio";
  return null;
}

export function isAuthorizationExpired(value: unknown): boolean {
  return errorCodeOf(value) === "402017";
}

export function isServerUnreachable(value: unknown): boolean {
  return errorCodeOf(value) === "401003";
}
