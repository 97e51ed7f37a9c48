import { getTranscriptionResult, listHistory } from "../history/commands";
import { AppCommandError } from "../../lib/errors";
import { discardTask } from "./commands";
import { useTaskStore } from "./store";

const TASK_NOT_FOUND = "408003";

// Discards a task. One that completed in the moment before leaves the store
// with its transcript already in the history: that is told as "finished" and
// the history shown again, not as a task that does not exist.
export async function discardOrFinished(taskId: string): Promise<"discarded" | "finished"> {
  try {
    await discardTask(taskId);
  } catch (error) {
    if (!(error instanceof AppCommandError && error.code === TASK_NOT_FOUND)) throw error;
    const stored = await getTranscriptionResult(taskId).then(
      () => true,
      () => false,
    );
    if (!stored) throw error;
    useTaskStore.getState().removeTask(taskId);
    useTaskStore.getState().setHistory(await listHistory());
    return "finished";
  }
  useTaskStore.getState().removeTask(taskId);
  return "discarded";
}
