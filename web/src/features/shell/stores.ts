import { create } from "zustand";

interface LayoutState {
  isSidebarExpanded: boolean;
  setSidebarExpanded(expanded: boolean): void;
  toggleSidebar(): void;
}

export const useLayoutStore = create<LayoutState>()((set) => ({
  isSidebarExpanded: true,
  setSidebarExpanded: (isSidebarExpanded) => set({ isSidebarExpanded }),
  toggleSidebar: () => set((s) => ({ isSidebarExpanded: !s.isSidebarExpanded })),
}));

export type ToastKind = "success" | "error";
export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  duration: number;
}

interface ToastState {
  current: Toast | null;
  show(kind: ToastKind, message: string, duration: number): void;
  dismiss(): void;
}

let nextToastId = 1;

// At most one toast: a new one replaces the old at once.
export const useToastStore = create<ToastState>()((set) => ({
  current: null,
  show: (kind, message, duration) => set({ current: { id: nextToastId++, kind, message, duration } }),
  dismiss: () => set({ current: null }),
}));

// For a scrolling list: its last rows can be scrolled clear of a toast at the
// window's foot, and a row scrolled into view (by the focus, say) stops above
// it. The toast viewport sets the variable while a toast shows.
export const TOAST_CLEARANCE = "pb-[calc(2rem_+_var(--toast-clearance,0px))] scroll-pb-[var(--toast-clearance,0px)]";

export const TOAST_SUCCESS_MS = 2600;
export const TOAST_ERROR_MS = 5000;

export const toast = {
  success: (message: string) => useToastStore.getState().show("success", message, TOAST_SUCCESS_MS),
  error: (message: string) => useToastStore.getState().show("error", message, TOAST_ERROR_MS),
  dismiss: () => useToastStore.getState().dismiss(),
};
