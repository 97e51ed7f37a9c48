// A stand-in for the application window's script bridge in Chromium, built
// from the interface's own command table: commands it does not list and
// argument keys it does not name are refused, as the real dispatcher would
// refuse a call it cannot read. Tests set answers and emit numbered events.
import { readFileSync } from "node:fs";
import path from "node:path";
import { root } from "./driver.mjs";

export function commandTable() {
  const text = readFileSync(path.join(root, "web/src/features/contract.ts"), "utf8");
  const block = text.slice(text.indexOf("export const COMMAND_ARGUMENTS"), text.indexOf("};", text.indexOf("export const COMMAND_ARGUMENTS")));
  const table = {};
  for (const m of block.matchAll(/^\s+([a-z_]+): \[([^\]]*)\],$/gm)) {
    table[m[1]] = [...m[2].matchAll(/"([A-Za-z]+)"/g)].map((k) => k[1]);
  }
  return table;
}

// Platform operations of the shell the interface may call, with the answer
// each gives unless a test says otherwise.
const SHELL_DEFAULTS = {
  "window.show": null,
  "window.hide": null,
  "window.set_focus": null,
  "window.minimize": null,
  "window.toggle_maximize": null,
  "window.is_maximized": false,
  "window.is_visible": true,
  "window.is_focused": true,
  "window.close": null,
  "window.start_dragging": null,
  "window.set_theme": null,
  "window.set_background_color": null,
  "webview.set_zoom": null,
  "app.version": "0.5.1",
  "dialog.open": null,
  "dialog.save": null,
  "dialog.message": false,
  "fs.write_file": null,
  "fs.write_text_file": null,
  "fs.exists": false,
  "path.join": ({ paths }) => paths.join("/").replace(/\/+/g, "/"),
  "clipboard.write_text": null,
  "notification.notify": null,
  "opener.open_url": null,
  "os.locale": "en-US",
  "log.log": null,
  "process.exit": null,
  "process.restart": null,
  "updater.check": null,
  "updater.download_and_install": null,
  "resources.close": null,
};

// Answers of the back end's commands for a quiet, empty program.
export const DEFAULT_ANSWERS = {
  get_ui_locale: "system",
  get_ui_theme: "system",
  set_tray_menu_labels: null,
  list_active_tasks: [],
  list_history: [],
  get_live_recording: null,
  take_recovered_recording: null,
  take_read_only_data_folder: null,
  get_transcribe_runtime_state: { initialized: false, devices: [], loaded_backend: null, loaded_device: null },
  get_software_update_settings: { check_on_startup_enabled: true },
  get_general_settings: {
    speaker_diarization_enabled: false,
    transcription_language: "auto",
    auto_start_enabled: false,
    ui_locale: "system",
    ui_theme: "system",
    recording_source: { kind: "microphone", device: null },
    recording_dir: "/home/user/Documents/沛墨声录音",
  },
  get_recording_dir: "/home/user/Documents/沛墨声录音",
  get_analytics_enabled: true,
  get_mcp_settings: { enabled: false },
  get_mcp_server_info: { running: false, url: null, other_user_port: null },
  track_event: null,
  get_model_download_progress: null,
  check_default_model: { ready: true, download_available: true, model_root: "/home/user/.local/share/app.pelmarotix/models", default_asr_model_id: "sensevoice-small" },
  get_default_model_languages: ["auto", "zh", "en", "yue", "ja", "ko"],
  get_speaker_diarization_enabled: false,
  get_transcription_language: "auto",
  import_media: { task_ids: [] },
  list_recording_sources: { microphones: [], systemAudio: false },
  get_recording_source: { kind: "microphone", device: null },
  open_permission_settings: null,
  get_model_state: {
    model_root: "/home/user/.local/share/app.pelmarotix/models",
    default_asr_model_id: "sensevoice-small",
    default_model_ready: true,
    models: [{ id: "sensevoice-small", name: "SenseVoice Small", description: "", files_ready: true, check_failed: false, download_available: true, ready: true, is_default: true, unready_parts: [] }],
  },
  retry_task: null,
  discard_task: null,
  get_ai_content_state: { current_result: null, is_generating: false, draft: null, thinking: null, progress: null, error: null },
  get_ai_scene_state: { current_result: null, is_generating: false, draft: null, thinking: null, error: null },
  get_ai_settings: { default_model: null, byok: { providers: [] } },
};

// The init script; runs in the page before any of its own scripts.
export function mockBridgeScript({ answers = {}, shell = {} } = {}) {
  const table = commandTable();
  // Functions travel as their source text; everything else as JSON.
  const literal = (record) =>
    `{${Object.entries(record)
      .map(([k, v]) => `${JSON.stringify(k)}: ${typeof v === "function" ? `(${v.toString()})` : JSON.stringify(v)}`)
      .join(",")}}`;
  const config = `{ table: ${JSON.stringify(table)}, answers: ${literal({ ...DEFAULT_ANSWERS, ...answers })}, shell: ${literal({ ...SHELL_DEFAULTS, ...shell })} }`;
  return `(() => {
    const config = ${config};
    const mock = {
      calls: [],
      refused: [],
      answers: config.answers,
      shell: config.shell,
      listeners: new Map(),
      nextListener: 1,
      emit(event, payload) {
        for (const [id, l] of mock.listeners) if (l.event === event) l.handler({ event, id, payload });
      },
    };
    const answerOf = (value, args) => {
      if (typeof value === "function") return Promise.resolve().then(() => value(args));
      if (value && typeof value === "object" && "reject" in value && Object.keys(value).length === 1) return Promise.reject(value.reject);
      return Promise.resolve(value === undefined ? null : structuredClone(value));
    };
    window.__mock = mock;
    window.__PMX_BRIDGE__ = {
      invoke(command, args) {
        mock.calls.push([command, args]);
        if (command.startsWith("shell:")) {
          const op = command.slice(6);
          if (!(op in mock.shell)) { mock.refused.push(command); return Promise.reject(op + " is not supported on this platform"); }
          return answerOf(mock.shell[op], args);
        }
        const keys = config.table[command];
        if (!keys) { mock.refused.push(command); return Promise.reject("Command " + command + " not found"); }
        const extra = Object.keys(args || {}).filter((k) => !keys.includes(k));
        const missing = keys.filter((k) => !(k in (args || {})));
        if (extra.length || missing.length) {
          mock.refused.push(command);
          return Promise.reject("invalid args for command " + command + ": " + extra.concat(missing).join(","));
        }
        if (!(command in mock.answers)) return Promise.reject({ code: "400900", message: "no answer for " + command });
        return answerOf(mock.answers[command], args);
      },
      listen(event, handler) {
        const id = mock.nextListener++;
        mock.listeners.set(id, { event, handler });
        return Promise.resolve(id);
      },
      unlisten(_event, id) { mock.listeners.delete(id); return Promise.resolve(); },
    };
  })();`;
}
