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

export const useTaskStore = create<TaskState>()((set) => ({
  activeTasks: [],
  history: [],
  setActiveTasks: (activeTasks) => set({ activeTasks }),
  upsertTask: (task) =>
    set((s) => ({
      activeTasks: [...s.activeTasks.filter((t) => t.id !== task.id), task].sort((a, b) => a.created_at_ms - b.created_at_ms),
    })),
  removeTask: (id) => set((s) => ({ activeTasks: s.activeTasks.filter((t) => t.id !== id) })),
  setHistory: (history) => set({ history }),
  renameHistoryRecord: (id, name) =>
    set((s) => ({ history: s.history.map((h) => (h.task_id === id ? { ...h, file_name: name } : h)) })),
  removeHistoryRecord: (id) => set((s) => ({ history: s.history.filter((h) => h.task_id !== id) })),
}));
