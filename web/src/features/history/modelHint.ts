import { callCommand } from "../contract";

// The two model answers the result page's hint reads, narrowed to its fields.
export const checkDefaultModel = () => callCommand("check_default_model") as Promise<{ default_asr_model_id: string }>;
export const getModelState = () =>
  callCommand("get_model_state") as Promise<{ models: Array<{ id: string; download_available: boolean }> }>;
