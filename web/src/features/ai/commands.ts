import { callCommand, type ListModelsInput, type ModelSelection, type SaveProviderInput, type TestConnectionInput } from "../contract";

export const getAiSettings = () => callCommand("get_ai_settings");
export const setDefaultAiModel = (selection: ModelSelection) => callCommand("set_default_ai_model", { selection });
export const saveByokProvider = (input: SaveProviderInput) => callCommand("save_byok_provider", { input });
export const deleteByokApiKey = (providerId: string) => callCommand("delete_byok_api_key", { providerId });
export const deleteByokProvider = (providerId: string) => callCommand("delete_byok_provider", { providerId });
export const revealByokApiKey = (providerId: string) => callCommand("reveal_byok_api_key", { providerId });
export const testByokConnection = (input: TestConnectionInput) => callCommand("test_byok_connection", { input });
export const listByokModels = (input: ListModelsInput) => callCommand("list_byok_models", { input });
export const getAiContentState = (taskId: string) => callCommand("get_ai_content_state", { taskId });
export const startAiGeneration = (taskId: string, selection: ModelSelection, speakerLabel: string) =>
  callCommand("start_ai_generation", { taskId, selection, speakerLabel });
export const getAiSceneState = (taskId: string) => callCommand("get_ai_scene_state", { taskId });
export const startAiSceneGeneration = (taskId: string, selection: ModelSelection) =>
  callCommand("start_ai_scene_generation", { taskId, selection });
