// The one road to the back end: the script bridge that the application window
// injects into its top frame. Opened in a plain browser there is no bridge and
// the interface runs in preview mode.
import { toAppCommandError } from "./errors";

export interface EventRecord<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ScriptBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (record: EventRecord) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __PMX_BRIDGE__?: ScriptBridge;
  }
}

function bridge(): ScriptBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__PMX_BRIDGE__;
}

export function hasScriptBridge(): boolean {
  const b = bridge();
  return typeof b === "object" && b !== null && typeof b.invoke === "function";
}

function requireBridge(): ScriptBridge {
  const b = bridge();
  if (!b) throw toAppCommandError("script bridge unavailable");
  return b;
}

// When the page sent its first call and had its first answer, in the page's
// own clock: how long a start waited for the back end (see startTimes).
export const firstCall: { sentAt?: number; answeredAt?: number } = {};

export async function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  firstCall.sentAt ??= performance.now();
  try {
    const answer = (await requireBridge().invoke(command, args)) as T;
    firstCall.answeredAt ??= performance.now();
    return answer;
  } catch (rejection) {
    firstCall.answeredAt ??= performance.now();
    throw toAppCommandError(rejection);
  }
}

export type Unlisten = () => void;

// Subscribes to every emission of `event`; the returned function drops the
// local callback first, then asks the back end to stop sending.
export async function listenEvent<T = unknown>(event: string, handler: (record: EventRecord<T>) => void): Promise<Unlisten> {
  const b = requireBridge();
  let active = true;
  const id = await b.listen(event, (record) => {
    if (active) handler(record as EventRecord<T>);
  });
  return () => {
    if (!active) return;
    active = false;
    b.unlisten(event, id).catch(() => undefined);
  };
}

// Platform services of the window shell, reached through the same bridge.
function shellCall<T = unknown>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeCommand<T>(`shell:${operation}`, args);
}

export const appWindow = {
  show: () => shellCall<null>("window.show"),
  hide: () => shellCall<null>("window.hide"),
  setFocus: () => shellCall<null>("window.set_focus"),
  minimize: () => shellCall<null>("window.minimize"),
  toggleMaximize: () => shellCall<null>("window.toggle_maximize"),
  isMaximized: () => shellCall<boolean>("window.is_maximized"),
  isVisible: () => shellCall<boolean>("window.is_visible"),
  isFocused: () => shellCall<boolean>("window.is_focused"),
  close: () => shellCall<null>("window.close"),
  startDragging: () => shellCall<null>("window.start_dragging"),
  setTheme: (theme: "light" | "dark" | null) => shellCall<null>("window.set_theme", { theme }),
  setBackgroundColor: (color: [number, number, number, number]) =>
    shellCall<null>("window.set_background_color", { color }),
};

// The web view's zoom level (1 is 100 %); the shell keeps it within 50–200 %.
export const shellZoom = (level: number) => shellCall<null>("webview.set_zoom", { value: level });

// One file dialog at a time: a second press while one is up (a double click
// on any control that opens one) is answered as cancelled, not with a second
// dialog over the first that would pick the same thing twice.
let fileDialogUp = false;
function oneFileDialog<T>(open: () => Promise<T | null>): Promise<T | null> {
  if (fileDialogUp) return Promise.resolve(null);
  fileDialogUp = true;
  return open().finally(() => {
    fileDialogUp = false;
  });
}

export const platform = {
  openDialog: (
    options: { directory?: boolean; multiple?: boolean; title?: string; defaultPath?: string; filters?: Array<{ name: string; extensions: string[] }> } = {},
  ) => oneFileDialog(() => shellCall<string[] | null>("dialog.open", options)),
  saveDialog: (options: { defaultPath?: string; title?: string; filters?: Array<{ name: string; extensions: string[] }> } = {}) =>
    oneFileDialog(() => shellCall<string | null>("dialog.save", options)),
  message: (
    message: string,
    options: {
      title?: string;
      kind?: "info" | "warning" | "error";
      buttons?: "ok" | "ok_cancel" | "yes_no";
      okLabel?: string;
      cancelLabel?: string;
    } = {},
  ) =>
    shellCall<boolean>("dialog.message", { message, ...options }),
  writeTextFile: (path: string, contents: string) => shellCall<null>("fs.write_text_file", { path, contents }),
  // createNew: never replaces a file that is there, also one made meanwhile.
  writeFile: (path: string, base64: string, options: { createNew?: boolean } = {}) =>
    shellCall<null>("fs.write_file", { path, base64, ...(options.createNew ? { createNew: true } : {}) }),
  exists: (path: string) => shellCall<boolean>("fs.exists", { path }),
  joinPath: (...paths: string[]) => shellCall<string>("path.join", { paths }),
  writeClipboardText: (text: string) => shellCall<null>("clipboard.write_text", { text }),
  notify: (title: string, body?: string) => shellCall<null>("notification.notify", { title, body }),
  openUrl: (url: string) => shellCall<null>("opener.open_url", { url }),
  locale: () => shellCall<string | null>("os.locale"),
  exit: (code = 0) => shellCall<null>("process.exit", { code }),
  restart: () => shellCall<null>("process.restart"),
  appVersion: () => shellCall<string>("app.version"),
};
