import { create } from "zustand";
import type { HistoryItem, TaskSnapshot } from "../contract";

// The back end's task list and history list as the interface last saw them.
interface TaskState {
  activeTasks: TaskSnapshot[];
  history: HistoryItem[];
  setActiveTasks(list: TaskSnapshot[]): void;
  upsertTask(task: TaskSnapshot): void;
  removeTask(id: string): void;
  setHistory(list: HistoryItem[]): void;
  renameHistoryRecord(id: string, name: string): void;
  removeHistoryRecord(id: string): void;
}

// The list stays in creation order. A known task keeps its place, so tasks
// created in the same millisecond never swap as they progress; a new one goes
// after every task created at or before it. Linear, not a sort per event: an
// import of hundreds of files sends an event per file.
export function upserted(list: readonly TaskSnapshot[], task: TaskSnapshot): TaskSnapshot[] {
  const at = list.findIndex((t) => t.id === task.id);
  if (at >= 0 && list[at].created_at_ms === task.created_at_ms) {
    const next = list.slice();
    next[at] = task;
    return next;
  }
  const rest = at >= 0 ? [...list.slice(0, at), ...list.slice(at + 1)] : list;
  let i = rest.length;
  while (i > 0 && rest[i - 1].created_at_ms > task.created_at_ms) i--;
  return [...rest.slice(0, i), task, ...rest.slice(i)];
}

export const useTaskStore = create<TaskState>()((set) => ({
  activeTasks: [],
  history: [],
  setActiveTasks: (activeTasks) => set({ activeTasks }),
  upsertTask: (task) => set((s) => ({ activeTasks: upserted(s.activeTasks, task) })),
  removeTask: (id) => set((s) => ({ activeTasks: s.activeTasks.filter((t) => t.id !== id) })),
  setHistory: (history) => set({ history }),
  renameHistoryRecord: (id, name) =>
    set((s) => ({ history: s.history.map((h) => (h.task_id === id ? { ...h, file_name: name } : h)) })),
  removeHistoryRecord: (id) => set((s) => ({ history: s.history.filter((h) => h.task_id !== id) })),
}));
