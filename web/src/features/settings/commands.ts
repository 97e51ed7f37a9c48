import { callCommand, type ThemePreference } from "../contract";

export const getGeneralSettings = () => callCommand("get_general_settings");
export const setAutoStartEnabled = (enabled: boolean) => callCommand("set_auto_start_enabled", { enabled });
export const getUiLocale = () => callCommand("get_ui_locale");
export const setUiLocale = (uiLocale: string) => callCommand("set_ui_locale", { uiLocale });
export const getUiTheme = () => callCommand("get_ui_theme");
export const setUiTheme = (uiTheme: ThemePreference) => callCommand("set_ui_theme", { uiTheme });
export const getRecordingDir = () => callCommand("get_recording_dir");
export const setRecordingDir = (dir: string) => callCommand("set_recording_dir", { dir });
export const getAnalyticsEnabled = () => callCommand("get_analytics_enabled");
export const setAnalyticsEnabled = (enabled: boolean) => callCommand("set_analytics_enabled", { enabled });
export const getSoftwareUpdateSettings = () => callCommand("get_software_update_settings");
export const getSpeakerDiarizationEnabled = () => callCommand("get_speaker_diarization_enabled");
export const setSpeakerDiarizationEnabled = (enabled: boolean) => callCommand("set_speaker_diarization_enabled", { enabled });
export const getTranscriptionLanguage = () => callCommand("get_transcription_language");
export const setTranscriptionLanguage = (language: string) => callCommand("set_transcription_language", { language });
