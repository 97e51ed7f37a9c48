import { callCommand } from "../contract";

export const getTranscribeRuntimeState = () => callCommand("get_transcribe_runtime_state");
