import { callCommand, onEvent, type ModelDownloadEvent } from "../contract";

export const getModelState = () => callCommand("get_model_state");
export const checkDefaultModel = () => callCommand("check_default_model");
export const getModelDownloadProgress = () => callCommand("get_model_download_progress");
export const downloadModel = (modelId: string, repair: boolean) => callCommand("download_model", { modelId, repair });
export const selectDefaultModel = (modelId: string) => callCommand("select_default_model", { modelId });
export const deleteModel = (modelId: string) => callCommand("delete_model", { modelId });
export const changeModelRoot = (newRoot: string) => callCommand("change_model_root", { newRoot });
export const openModelRoot = () => callCommand("open_model_root");
export const getDefaultModelLanguages = () => callCommand("get_default_model_languages");
export const onModelDownloadEvent = (handler: (event: ModelDownloadEvent) => void) => onEvent("model://download-event", handler);
export const onModelStateChanged = (handler: () => void) => onEvent("model://state-changed", () => handler());
