// Every back-end command the interface calls: its argument keys and the type
// of its answer. Pages never name a command themselves; they call the typed
// wrappers of their area (features/<area>/), which go through `callCommand`.
// The table is checked against the program's own command list, and the mock
// bridge of the browser tests refuses anything not listed here.
import { invokeCommand, listenEvent, type Unlisten } from "../lib/bridge";

export type UiLocaleChoice = "system" | "en" | "zh-Hans" | "zh-Hant" | "ja" | "ko";
export type ThemePreference = "system" | "light" | "dark";

export type RecordingSource =
  | { kind: "microphone"; device: string | null }
  | { kind: "systemAudio" }
  | { kind: "microphoneAndSystemAudio" };

export interface GeneralSettings {
  speaker_diarization_enabled: boolean;
  transcription_language: string;
  auto_start_enabled: boolean;
  ui_locale: string;
  ui_theme: string;
  recording_source: RecordingSource;
  recording_dir: string;
}

export interface TaskError {
  code: string;
  message: string;
}

export type TaskStage = "preparing" | "decoding" | "loading_model" | "detecting_speech" | "diarizing" | "transcribing" | "finalizing";

export interface TaskSnapshot {
  id: string;
  file_path: string;
  file_name: string;
  file_kind: "audio" | "video";
  source: "gui" | "mcp";
  status: "queued" | "processing" | "failed";
  stage?: TaskStage | null;
  progress: number;
  error?: TaskError | null;
  created_at_ms: number;
}

export type TaskEvent =
  | { type: "submitted" | "started" | "progress" | "failed" | "retried"; task: TaskSnapshot }
  | { type: "discarded" | "completed"; task_id: string };

export interface HistoryItem {
  task_id: string;
  file_path: string;
  file_name: string;
  file_kind: "audio" | "video";
  file_size: number | null;
  created_at_ms: number;
  completed_at_ms: number;
  preview: string;
}

export interface TranscriptionSegment {
  id: string;
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  speaker_name: string | null;
  text: string;
}

export interface TranscriptionResult extends Omit<HistoryItem, "preview"> {
  segments: TranscriptionSegment[];
}

export interface SegmentTextEdit {
  id: string;
  text: string;
}

export interface UsageStats {
  file_count: number;
  file_duration_ms: number;
  recording_count: number;
  recording_duration_ms: number;
}

export interface LiveRecordingSegment {
  startMs: number;
  endMs: number;
  text: string;
}

export type LiveRecordingStatus = "recording" | "paused" | "finishing";

export interface LiveRecordingSnapshot {
  seq: number;
  status: LiveRecordingStatus;
  recordedMs: number;
  segments: LiveRecordingSegment[];
  pendingSegments: number;
}

export type LiveRecordingEvent =
  | { seq: number; type: "status"; status: LiveRecordingStatus; recordedMs: number }
  | { seq: number; type: "progress"; recordedMs: number; level: number; pendingSegments: number }
  | { seq: number; type: "segment"; segment: LiveRecordingSegment; pendingSegments: number }
  | { seq: number; type: "finished"; resultId: string }
  | { seq: number; type: "error"; code: string; message: string };

export interface RecordingSources {
  microphones: string[];
  systemAudio: boolean;
}

export interface McpSettings {
  enabled: boolean;
}

export interface McpServerInfo {
  running: boolean;
  url: string | null;
  // A port skipped because another account's program holds it.
  other_user_port: number | null;
}

export interface SoftwareUpdateSettings {
  check_on_startup_enabled: boolean;
}

export interface SubmitResponse {
  task_ids: string[];
}

export interface TranscribeRuntimeState {
  initialized: boolean;
  devices: unknown[];
  loaded_backend: string | null;
  loaded_device: string | null;
}

export interface ModelItem {
  id: string;
  name: string;
  description: string;
  files_ready: boolean;
  check_failed: boolean;
  download_available: boolean;
  ready: boolean;
  is_default: boolean;
  // Shared parts this model needs that are damaged or missing.
  unready_parts: ("detector" | "punctuation" | "speaker")[];
}

export interface ModelState {
  model_root: string;
  default_asr_model_id: string;
  default_model_ready: boolean;
  models: ModelItem[];
}

export interface DefaultModelCheck {
  ready: boolean;
  download_available: boolean;
  model_root: string;
  default_asr_model_id: string;
}

export type ModelDownloadPhase = "starting" | "downloading" | "verifying" | "completed" | "failed" | "retrying";

export interface ModelDownloadEvent {
  model_id: string;
  phase: ModelDownloadPhase;
  file_path?: string | null;
  downloaded_bytes: number;
  total_bytes: number | null;
  completed_files?: number;
  total_files?: number;
  progress: number;
  // "retrying" events: the number of the attempt that comes next
  attempt?: number;
}

export interface ModelRootChangeResult {
  model_root: string;
  moved_repositories: string[];
}

export interface UserProfile {
  id: string;
  email: string | null;
  nickname: string | null;
}

export interface ExternalLoginStart {
  authorizeUrl: string;
  state: string;
  pollSecret: string;
}

export interface ExternalLoginPoll {
  status: string;
  bindToken: string | null;
  avatarUrl: string | null;
}

export interface ModelSelection {
  provider_id: string;
  model_id: string;
}

export interface ProviderModel {
  id: string;
  name: string;
}

export interface ProviderRequestConfig {
  max_output_tokens: number | null;
  output_token_parameter: "max_tokens" | "max_completion_tokens";
  reasoning_effort: string;
}

export interface ProviderConfigView {
  id: string;
  preset_id: string | null;
  is_builtin: boolean;
  name: string;
  api_base_url: string;
  has_api_key: boolean;
  protocol: string;
  models: ProviderModel[];
  config: ProviderRequestConfig;
}

export interface AiSettingsView {
  default_model: ModelSelection | null;
  byok: { providers: ProviderConfigView[] };
}

export interface SaveProviderInput {
  id?: string;
  name: string;
  api_base_url: string;
  api_key?: string;
  models: ProviderModel[];
  config: ProviderRequestConfig;
}

export interface TestConnectionInput {
  provider_id?: string;
  api_base_url: string;
  api_key?: string;
  model: ProviderModel;
  config: ProviderRequestConfig;
}

export interface ListModelsInput {
  provider_id?: string;
  api_base_url: string;
  api_key?: string;
}

export type AiProgress =
  | { stage: "organizing" | "outlining" | "classifying" }
  | { stage: "section"; index: number; total: number };

export interface AiStateError {
  code: string;
  message: string;
}

export interface AiResult {
  task_id: string;
  markdown: string;
  provider: "byok" | "official";
  model: string;
  byok_provider_id: string | null;
  byok_provider_name: string | null;
  generated_at_ms: number;
  scene: string | null;
}

export interface SceneResult {
  scene: string;
  markdown: string;
  provider: "byok" | "official";
  model: string;
  byok_provider_id: string | null;
  byok_provider_name: string | null;
  generated_at_ms: number;
  stale: boolean;
}

export interface AiContentState {
  current_result: AiResult | null;
  is_generating: boolean;
  draft: string | null;
  thinking: string | null;
  progress: AiProgress | null;
  error: AiStateError | null;
}

export interface SceneContentState {
  current_result: SceneResult | null;
  is_generating: boolean;
  draft: string | null;
  thinking: string | null;
  error: AiStateError | null;
}

// Answers whose shape belongs to a page still to come stay `unknown` until
// that page types them.
type Later = unknown;

interface Contract {
  // application shell and start-up
  export_logs: [{ path: string }, null];
  open_permission_settings: [{ permission: "microphone" | "systemAudio" }, null];
  set_tray_menu_labels: [{ mainWindow: string; quit: string }, null];
  get_transcribe_runtime_state: [{}, TranscribeRuntimeState];
  take_read_only_data_folder: [{}, { path: string } | null];
  // settings
  get_general_settings: [{}, GeneralSettings];
  get_recording_dir: [{}, string];
  get_recording_source: [{}, RecordingSource];
  get_software_update_settings: [{}, SoftwareUpdateSettings];
  get_speaker_diarization_enabled: [{}, boolean];
  get_transcription_language: [{}, string];
  get_ui_locale: [{}, string];
  get_ui_theme: [{}, string];
  set_auto_start_enabled: [{ enabled: boolean }, GeneralSettings];
  set_recording_dir: [{ dir: string }, string];
  set_recording_source: [{ source: RecordingSource }, RecordingSource];
  set_speaker_diarization_enabled: [{ enabled: boolean }, boolean];
  set_transcription_language: [{ language: string }, string];
  set_ui_locale: [{ uiLocale: string }, string];
  set_ui_theme: [{ uiTheme: ThemePreference }, string];
  // usage analytics
  get_analytics_enabled: [{}, boolean];
  set_analytics_enabled: [{ enabled: boolean }, boolean];
  track_event: [{ name: string; props: Record<string, unknown> }, null];
  // models
  change_model_root: [{ newRoot: string }, ModelRootChangeResult];
  check_default_model: [{}, DefaultModelCheck];
  delete_model: [{ modelId: string }, ModelState];
  download_model: [{ modelId: string; repair: boolean }, null];
  get_default_model_languages: [{}, string[]];
  get_model_download_progress: [{}, ModelDownloadEvent | null];
  get_model_state: [{}, ModelState];
  open_model_root: [{}, null];
  select_default_model: [{ modelId: string }, ModelState];
  // history
  allow_source_playback: [{ taskId: string }, string];
  delete_history_record: [{ taskId: string }, null];
  get_transcription_result: [{ taskId: string }, TranscriptionResult];
  get_usage_stats: [{}, UsageStats];
  list_history: [{}, HistoryItem[]];
  rename_history_record: [{ taskId: string; fileName: string }, null];
  rename_transcription_speaker: [{ taskId: string; segmentIds: string[]; name: string; applyToAll: boolean }, string[]];
  search_history: [{ query: string }, string[]];
  update_transcription_segment_texts: [{ taskId: string; edits: SegmentTextEdit[] }, null];
  // file tasks
  discard_task: [{ taskId: string }, null];
  import_media: [{ paths: string[] }, SubmitResponse];
  list_active_tasks: [{}, TaskSnapshot[]];
  retry_task: [{ taskId: string }, null];
  // live recording
  edit_live_recording_segment: [{ startMs: number; text: string }, null];
  get_live_recording: [{}, LiveRecordingSnapshot | null];
  take_recovered_recording: [{}, { path: string } | null];
  list_recording_sources: [{}, RecordingSources];
  open_recording_dir: [{}, null];
  pause_live_recording: [{}, LiveRecordingSnapshot];
  resume_live_recording: [{}, LiveRecordingSnapshot];
  start_live_recording: [{}, LiveRecordingSnapshot];
  stop_live_recording: [{}, string];
  // account
  account_avatar: [{}, string | null];
  bind_account_email: [{ email: string; code: string }, unknown];
  delete_account: [{ code: string }, Later];
  email_login: [{ email: string; code: string }, unknown];
  external_login_bind_email: [{ provider: string; bindToken: string; email: string; code: string; avatarUrl: string | null }, unknown];
  external_login_poll: [{ provider: string; loginState: string; pollSecret: string }, ExternalLoginPoll];
  external_login_register: [{ provider: string; bindToken: string; avatarUrl: string | null }, unknown];
  external_login_start: [{ provider: string }, ExternalLoginStart];
  get_user_info: [{}, UserProfile | null];
  has_access_token: [{}, boolean];
  logout: [{}, Later];
  send_email_code: [{ email: string; locale: string }, unknown];
  sync_user_info: [{}, UserProfile | null];
  // AI content
  get_ai_content_state: [{ taskId: string }, AiContentState];
  list_byok_models: [{ input: ListModelsInput }, ProviderModel[]];
  save_byok_provider: [{ input: SaveProviderInput }, ProviderConfigView];
  get_ai_scene_state: [{ taskId: string }, SceneContentState];
  start_ai_generation: [{ taskId: string; selection: ModelSelection; speakerLabel: string }, unknown];
  start_ai_scene_generation: [{ taskId: string; selection: ModelSelection }, unknown];
  delete_byok_api_key: [{ providerId: string }, ProviderConfigView];
  delete_byok_provider: [{ providerId: string }, unknown];
  get_ai_settings: [{}, AiSettingsView];
  reveal_byok_api_key: [{ providerId: string }, string];
  set_default_ai_model: [{ selection: ModelSelection }, AiSettingsView];
  test_byok_connection: [{ input: TestConnectionInput }, unknown];
  // agent tool server
  get_mcp_server_info: [{}, McpServerInfo];
  get_mcp_settings: [{}, McpSettings];
  set_mcp_enabled: [{ enabled: boolean }, McpSettings];
}

export type CommandName = keyof Contract;
export type CommandArgs<C extends CommandName> = Contract[C][0];
export type CommandAnswer<C extends CommandName> = Contract[C][1];

type KeyList<T> = ReadonlyArray<keyof T & string>;

// The argument keys at run time, for the mock bridge and the table checks.
// Each list must name exactly the keys of its type above.
export const COMMAND_ARGUMENTS: { readonly [C in CommandName]: KeyList<CommandArgs<C>> } = {
  export_logs: ["path"],
  open_permission_settings: ["permission"],
  set_tray_menu_labels: ["mainWindow", "quit"],
  get_transcribe_runtime_state: [],
  take_read_only_data_folder: [],
  get_general_settings: [],
  get_recording_dir: [],
  get_recording_source: [],
  get_software_update_settings: [],
  get_speaker_diarization_enabled: [],
  get_transcription_language: [],
  get_ui_locale: [],
  get_ui_theme: [],
  set_auto_start_enabled: ["enabled"],
  set_recording_dir: ["dir"],
  set_recording_source: ["source"],
  set_speaker_diarization_enabled: ["enabled"],
  set_transcription_language: ["language"],
  set_ui_locale: ["uiLocale"],
  set_ui_theme: ["uiTheme"],
  get_analytics_enabled: [],
  set_analytics_enabled: ["enabled"],
  track_event: ["name", "props"],
  change_model_root: ["newRoot"],
  check_default_model: [],
  delete_model: ["modelId"],
  download_model: ["modelId", "repair"],
  get_default_model_languages: [],
  get_model_download_progress: [],
  get_model_state: [],
  open_model_root: [],
  select_default_model: ["modelId"],
  allow_source_playback: ["taskId"],
  delete_history_record: ["taskId"],
  get_transcription_result: ["taskId"],
  get_usage_stats: [],
  list_history: [],
  rename_history_record: ["taskId", "fileName"],
  rename_transcription_speaker: ["taskId", "segmentIds", "name", "applyToAll"],
  search_history: ["query"],
  update_transcription_segment_texts: ["taskId", "edits"],
  discard_task: ["taskId"],
  import_media: ["paths"],
  list_active_tasks: [],
  retry_task: ["taskId"],
  edit_live_recording_segment: ["startMs", "text"],
  get_live_recording: [],
  take_recovered_recording: [],
  list_recording_sources: [],
  open_recording_dir: [],
  pause_live_recording: [],
  resume_live_recording: [],
  start_live_recording: [],
  stop_live_recording: [],
  account_avatar: [],
  bind_account_email: ["email", "code"],
  delete_account: ["code"],
  email_login: ["email", "code"],
  external_login_bind_email: ["provider", "bindToken", "email", "code", "avatarUrl"],
  external_login_poll: ["provider", "loginState", "pollSecret"],
  external_login_register: ["provider", "bindToken", "avatarUrl"],
  external_login_start: ["provider"],
  get_user_info: [],
  has_access_token: [],
  logout: [],
  send_email_code: ["email", "locale"],
  sync_user_info: [],
  get_ai_content_state: ["taskId"],
  list_byok_models: ["input"],
  save_byok_provider: ["input"],
  get_ai_scene_state: ["taskId"],
  start_ai_generation: ["taskId", "selection", "speakerLabel"],
  start_ai_scene_generation: ["taskId", "selection"],
  delete_byok_api_key: ["providerId"],
  delete_byok_provider: ["providerId"],
  get_ai_settings: [],
  reveal_byok_api_key: ["providerId"],
  set_default_ai_model: ["selection"],
  test_byok_connection: ["input"],
  get_mcp_server_info: [],
  get_mcp_settings: [],
  set_mcp_enabled: ["enabled"],
};

// Events the interface subscribes to, with their payloads.
export interface EventContract {
  "transcription://task-event": TaskEvent;
  "model://download-event": ModelDownloadEvent;
  "pelmarotix://drag-drop": { paths: string[] };
  "model://state-changed": null;
  "recording://event": LiveRecordingEvent;
  "recording://exit-requested": null;
  "ai-content://changed": { task_id: string };
}
export type EventName = keyof EventContract;
export const EVENT_NAMES: ReadonlyArray<EventName> = [
  "transcription://task-event",
  "model://download-event",
  "model://state-changed",
  "pelmarotix://drag-drop",
  "recording://event",
  "recording://exit-requested",
  "ai-content://changed",
];

export function callCommand<C extends CommandName>(
  command: C,
  ...args: keyof CommandArgs<C> extends never ? [] : [CommandArgs<C>]
): Promise<CommandAnswer<C>> {
  return invokeCommand<CommandAnswer<C>>(command, (args[0] ?? {}) as Record<string, unknown>);
}

// Subscribes to one of the listed events; the handler receives the payload.
export function onEvent<E extends EventName>(event: E, handler: (payload: EventContract[E]) => void): Promise<Unlisten> {
  return listenEvent<EventContract[E]>(event, (record) => handler(record.payload));
}
