import { callCommand, onEvent, type TaskEvent } from "../contract";

export const listActiveTasks = () => callCommand("list_active_tasks");
export const importMedia = (paths: string[]) => callCommand("import_media", { paths });
export const retryTask = (taskId: string) => callCommand("retry_task", { taskId });
export const discardTask = (taskId: string) => callCommand("discard_task", { taskId });
export const onTaskEvent = (handler: (event: TaskEvent) => void) => onEvent("transcription://task-event", handler);
