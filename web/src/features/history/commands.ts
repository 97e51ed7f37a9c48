import { callCommand, type SegmentTextEdit } from "../contract";

export const listHistory = () => callCommand("list_history");
export const searchHistory = (query: string) => callCommand("search_history", { query });
export const getTranscriptionResult = (taskId: string) => callCommand("get_transcription_result", { taskId });
export const renameHistoryRecord = (taskId: string, fileName: string) => callCommand("rename_history_record", { taskId, fileName });
export const deleteHistoryRecord = (taskId: string) => callCommand("delete_history_record", { taskId });
export const renameTranscriptionSpeaker = (taskId: string, segmentIds: string[], name: string, applyToAll: boolean) =>
  callCommand("rename_transcription_speaker", { taskId, segmentIds, name, applyToAll });
export const updateTranscriptionSegmentTexts = (taskId: string, edits: SegmentTextEdit[]) =>
  callCommand("update_transcription_segment_texts", { taskId, edits });
export const allowSourcePlayback = (taskId: string) => callCommand("allow_source_playback", { taskId });
export const getUsageStats = () => callCommand("get_usage_stats");
