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

export function errorMessage(value: unknown): string {
  const code = errorCodeOf(value);
  if (code !== null) {
    if (translator && translator.has(code)) return translator.text(code);
    const raw = value instanceof AppCommandError ? value.fallbackMessage : (value as ErrorLike).message;
    const trimmed = typeof raw === "string" ? raw.trim() : "";
    return trimmed !== "" ? trimmed : fallbackText();
  }
  if (value instanceof Error && value.message !== "") return value.message;
  if (typeof value === "string" && value.trim() !== "") return value;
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
