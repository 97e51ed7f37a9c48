import { Copy, Minus, PanelLeft, Square, X } from "lucide-react";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useLayoutStore } from "../../features/shell/stores";
import { appWindow, hasScriptBridge } from "../../lib/bridge";
import { errorCause } from "../../lib/errors";
import { logWarn } from "../../lib/log";
import { clsx } from "clsx";

async function windowAction<T>(action: () => Promise<T>): Promise<T | undefined> {
  if (!hasScriptBridge()) return undefined;
  try {
    return await action();
  } catch (error) {
    logWarn("[app][ui] window_action_failed", { error: errorCause(error) });
    return undefined;
  }
}

function WindowButton({ label, onClick, danger, children }: { label: string; onClick(): void; danger?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className={clsx(
        "flex h-full w-12 items-center justify-center text-gray-600 transition-colors",
        // The close button sits in the window's top right corner.
        danger ? "window-corner-tr hover:bg-red-600 hover:text-white" : "hover:bg-gray-200",
      )}
    >
      {children}
    </button>
  );
}

// The frameless window's own title bar: drag region, sidebar toggle and the
// window buttons. Close only hides the window; the program stays in the tray.
export function TitleBar() {
  const { t } = useTranslation();
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const toggleSidebar = useLayoutStore((s) => s.toggleSidebar);
  const [maximized, setMaximized] = useState(false);

  const readMaximized = useCallback(async () => {
    const value = await windowAction(() => appWindow.isMaximized());
    if (typeof value === "boolean") setMaximized(value);
  }, []);

  useEffect(() => {
    void readMaximized();
    // The page resizes with the window, so its resize stands for the window's.
    window.addEventListener("resize", readMaximized);
    return () => window.removeEventListener("resize", readMaximized);
  }, [readMaximized]);

  useEffect(() => {
    document.documentElement.setAttribute("data-window-corners", maximized ? "square" : "rounded");
  }, [maximized]);

  const onDragStart = (e: React.MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) void windowAction(() => appWindow.toggleMaximize()).then(readMaximized);
    else void windowAction(() => appWindow.startDragging());
  };

  const sidebarLabel = expanded ? t("common:window.collapseNavigation") : t("common:window.expandNavigation");
  return (
    <div data-testid="title-bar" className="absolute inset-x-0 top-0 z-30 flex h-[38px] select-none items-stretch" onMouseDown={onDragStart}>
      <button
        type="button"
        aria-label={sidebarLabel}
        title={sidebarLabel}
        onClick={toggleSidebar}
        className="absolute left-2 top-2 flex h-10 w-10 items-center justify-center rounded-lg text-gray-600 hover:bg-gray-200"
        style={{ height: 30 }}
      >
        <PanelLeft className="h-4 w-4" />
      </button>
      <div className="ml-auto flex h-full">
        <WindowButton label={t("common:window.minimize")} onClick={() => void windowAction(() => appWindow.minimize())}>
          <Minus className="h-4 w-4" />
        </WindowButton>
        <WindowButton
          label={maximized ? t("common:window.restore") : t("common:window.maximize")}
          onClick={() => void windowAction(() => appWindow.toggleMaximize()).then(readMaximized)}
        >
          {maximized ? <Copy className="h-3.5 w-3.5" /> : <Square className="h-3.5 w-3.5" />}
        </WindowButton>
        <WindowButton danger label={t("common:window.close")} onClick={() => void windowAction(() => appWindow.hide())}>
          <X className="h-4 w-4" />
        </WindowButton>
      </div>
    </div>
  );
}
