import { lazy, Suspense, useEffect, useLayoutEffect, useRef } from "react";
import { Outlet, useLocation } from "react-router-dom";
import { openExternalUrl } from "../../features/shell/dialogs";
import { SIDEBAR_ROOM, useLayoutStore } from "../../features/shell/stores";
import { bootstrapTheme, useThemeStore } from "../../features/theme/theme";
import { hasScriptBridge } from "../../lib/bridge";
import { showWindowOnce } from "../../features/shell/window";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { ToastViewport } from "./ToastViewport";
import { Announcements } from "./Announcements";
import { ReadOnlyDataNotice } from "./ReadOnlyDataNotice";
import { RecoveredRecordingNotice } from "./RecoveredRecordingNotice";
import { DropOverlay, useFileDrop } from "./useFileDrop";
import { useGlobalSync } from "./useGlobalSync";
import { usePageReloadedNotice } from "./usePageReloadedNotice";
import { installZoomKeys } from "../../features/shell/zoom";

const AppUpdateGuard = lazy(() => import("../../features/update/AppUpdateGuard"));

// A result page takes the whole width: the sidebar folds while one is shown
// and comes back as it was. Folded in the commit that shows the page, so no
// frame of it is drawn beside the wider sidebar; given back the same way when
// the page is left, so the next page is drawn where it stays.
function useResultPageCollapse(onResult: boolean): void {
  const saved = useRef<{ expanded: boolean; foldedForRoom: boolean } | null>(null);
  useLayoutEffect(() => {
    const layout = useLayoutStore.getState();
    if (onResult && saved.current === null) {
      saved.current = { expanded: layout.isSidebarExpanded, foldedForRoom: layout.foldedForRoom };
      layout.setSidebarExpanded(false);
    } else if (!onResult && saved.current !== null) {
      layout.restoreSidebar(saved.current.expanded, saved.current.foldedForRoom);
      saved.current = null;
    }
  }, [onResult]);
}

// A window too narrow (or zoomed too far) for the sidebar beside a page folds
// it; it unfolds again once there is room, unless the user folded it. Result
// pages keep theirs folded and are fitted when left (after the collapse above
// has put the sidebar back).
function useSidebarFit(onResult: boolean): void {
  useLayoutEffect(() => {
    if (onResult) return undefined;
    const room = window.matchMedia(`(min-width: ${SIDEBAR_ROOM}px)`);
    const fit = () => useLayoutStore.getState().fitSidebar(room.matches);
    fit();
    room.addEventListener("change", fit);
    return () => room.removeEventListener("change", fit);
  }, [onResult]);
}

// Links that leave the program open in the system browser, never in the window.
function useExternalLinks(): void {
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      const anchor = (e.target as HTMLElement | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!anchor || !/^https?:/i.test(anchor.href)) return;
      e.preventDefault();
      if (hasScriptBridge()) void openExternalUrl(anchor.href).catch(() => undefined);
    };
    document.addEventListener("click", onClick);
    return () => document.removeEventListener("click", onClick);
  }, []);
}

export function DesktopLayout() {
  const ready = useThemeStore((s) => s.ready);
  useLayoutEffect(() => bootstrapTheme(), []);
  // Asked for in the commit itself: the window is not drawn before it is
  // mapped, and the pages' own effects need not run first.
  useLayoutEffect(() => {
    if (ready) void showWindowOnce();
  }, [ready]);
  useGlobalSync();
  usePageReloadedNotice();
  const onResult = useLocation().pathname.startsWith("/history/");
  useResultPageCollapse(onResult);
  useSidebarFit(onResult);
  useExternalLinks();
  useEffect(() => (hasScriptBridge() ? installZoomKeys() : undefined), []);
  const dropHover = useFileDrop();

  return (
    <div className="window-shape relative flex h-full flex-col bg-canvas text-gray-900">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        {/* The panel paints its rounded corners; the scrolling box inside it
            is not clipped to them (see index.css), and the pages keep their
            content clear of the corners by their padding. */}
        <div className="window-corner-br min-w-0 flex-1 rounded-tl-xl border-l border-t border-gray-200 bg-surface" style={{ marginTop: 38 }}>
          <main className="h-full overflow-auto pt-[31px]">
            <Suspense fallback={null}>
              <Outlet />
            </Suspense>
          </main>
        </div>
      </div>
      {dropHover && <DropOverlay />}
      <Suspense fallback={null}>
        <AppUpdateGuard />
      </Suspense>
      <RecoveredRecordingNotice />
      <ReadOnlyDataNotice />
      <ToastViewport />
      <Announcements />
    </div>
  );
}
