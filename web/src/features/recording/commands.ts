import { callCommand, onEvent, type LiveRecordingEvent, type RecordingSource } from "../contract";

export const getLiveRecording = () => callCommand("get_live_recording");
export const takeRecoveredRecording = () => callCommand("take_recovered_recording");
export const startLiveRecording = () => callCommand("start_live_recording");
export const pauseLiveRecording = () => callCommand("pause_live_recording");
export const resumeLiveRecording = () => callCommand("resume_live_recording");
export const stopLiveRecording = () => callCommand("stop_live_recording");
export const editLiveRecordingSegment = (startMs: number, text: string) => callCommand("edit_live_recording_segment", { startMs, text });
export const listRecordingSources = () => callCommand("list_recording_sources");
export const openRecordingDir = () => callCommand("open_recording_dir");
export const getRecordingSource = () => callCommand("get_recording_source");
export const setRecordingSource = (source: RecordingSource) => callCommand("set_recording_source", { source });
export const onRecordingEvent = (handler: (event: LiveRecordingEvent) => void) => onEvent("recording://event", handler);
export const onExitRequested = (handler: () => void) => onEvent("recording://exit-requested", () => handler());
