import { create } from "zustand";

interface LayoutState {
  isSidebarExpanded: boolean;
  // The sidebar was folded because the window had no room for it beside the
  // page: it comes back by itself once there is room. Folding or unfolding by
  // hand clears it, so a sidebar the user folded stays folded.
  foldedForRoom: boolean;
  // Only the user's own toggle is animated. A fold or unfold that goes with a
  // page change or a new window width is drawn at once, in the same frame as
  // the page it makes room for: a page never slides under the pointer.
  sidebarAnimated: boolean;
  setSidebarExpanded(expanded: boolean): void;
  // Puts back both the fold and whether it was for room (a result page left).
  restoreSidebar(expanded: boolean, foldedForRoom: boolean): void;
  toggleSidebar(): void;
  // `roomy`: whether the window holds the unfolded sidebar and a page at its
  // narrowest comfortable width.
  fitSidebar(roomy: boolean): void;
}

export const useLayoutStore = create<LayoutState>()((set) => ({
  isSidebarExpanded: true,
  foldedForRoom: false,
  sidebarAnimated: false,
  setSidebarExpanded: (isSidebarExpanded) => set({ isSidebarExpanded, sidebarAnimated: false }),
  restoreSidebar: (isSidebarExpanded, foldedForRoom) => set({ isSidebarExpanded, foldedForRoom, sidebarAnimated: false }),
  toggleSidebar: () => set((s) => ({ isSidebarExpanded: !s.isSidebarExpanded, foldedForRoom: false, sidebarAnimated: true })),
  fitSidebar: (roomy) =>
    set((s) => {
      if (!roomy && s.isSidebarExpanded) return { isSidebarExpanded: false, foldedForRoom: true, sidebarAnimated: false };
      if (roomy && s.foldedForRoom) return { isSidebarExpanded: true, foldedForRoom: false, sidebarAnimated: false };
      return s;
    }),
}));

// The narrowest page every page is laid out for, in CSS pixels, and the
// widths of the sidebar: below the sum the sidebar folds by itself.
export const PAGE_MIN_WIDTH = 468;
export const SIDEBAR_EXPANDED_WIDTH = 192;
export const SIDEBAR_COLLAPSED_WIDTH = 56;
export const SIDEBAR_ROOM = SIDEBAR_EXPANDED_WIDTH + PAGE_MIN_WIDTH;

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

// How far the toast shown reaches up from the window's foot, in CSS pixels
// (0 without one), set by the toast viewport.
export const useToastClearanceStore = create<{ clearance: number }>()(() => ({ clearance: 0 }));

// For a scrolling list: its last rows can be scrolled clear of a toast at the
// window's foot, and a row scrolled into view (by the focus, say) stops above
// it. Padding set on the list itself, which its rows do not inherit: a value
// set on the document (a custom property, say) restyles every element of the
// page at each toast, and the engine keeps much of the memory that takes.
export function useToastClearance(base = "2rem"): { paddingBottom: string; scrollPaddingBottom: string } {
  const clearance = useToastClearanceStore((s) => s.clearance);
  return { paddingBottom: `calc(${base} + ${clearance}px)`, scrollPaddingBottom: `${clearance}px` };
}

export const TOAST_SUCCESS_MS = 2600;
export const TOAST_ERROR_MS = 5000;

export const toast = {
  success: (message: string) => useToastStore.getState().show("success", message, TOAST_SUCCESS_MS),
  error: (message: string) => useToastStore.getState().show("error", message, TOAST_ERROR_MS),
  dismiss: () => useToastStore.getState().dismiss(),
};

// Texts told to screen readers alone, politely, through the layout's log
// region (`Announcements`). The last few stay in it: a burst of them is
// added as separate lines, each heard, rather than each replacing the last
// before it was said.
export interface Announcement {
  id: number;
  text: string;
}

export const ANNOUNCEMENTS_KEPT = 3;

interface AnnouncementState {
  recent: Announcement[];
  announce(text: string): void;
}

let nextAnnouncementId = 1;

export const useAnnouncementStore = create<AnnouncementState>()((set) => ({
  recent: [],
  announce: (text) => set((s) => ({ recent: [...s.recent, { id: nextAnnouncementId++, text }].slice(-ANNOUNCEMENTS_KEPT) })),
}));

export const announce = (text: string) => useAnnouncementStore.getState().announce(text);
