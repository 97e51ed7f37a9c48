import { Clock, List, Mic, Pause, Plus, Settings, User } from "lucide-react";
import { memo, useLayoutEffect, useRef, type ComponentType, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, useLocation } from "react-router-dom";
import { useLiveRecordingStore } from "../../features/recording/store";
import { SIDEBAR_COLLAPSED_WIDTH, SIDEBAR_EXPANDED_WIDTH, useLayoutStore } from "../../features/shell/stores";
import { useTaskStore } from "../../features/tasks/store";
import { clsx } from "clsx";
import { McpMark } from "./McpMark";
import { ModelDownloadIndicator } from "./ModelDownloadIndicator";

interface NavItemProps {
  to: string;
  end?: boolean;
  icon: ComponentType<{ className?: string }>;
  label: string;
  badge?: ReactNode;
  // Set while a badge with text is shown: the link is then named by what it
  // shows, its label and the badge, not by the label alone.
  badgeText?: string;
  hidden?: boolean;
}

// An unfolded label that does not fit (a window zoomed far out draws text at
// the engine's smallest font size, larger than the sidebar's share of it)
// shows itself whole as its tooltip. Zoom changes the page's width, hence the
// window's resize.
function useCutLabelTooltip(expanded: boolean, label: string) {
  const box = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const span = box.current;
    if (!span || !expanded) return undefined;
    const mark = () => {
      if (span.scrollWidth > span.clientWidth) span.title = label;
      else span.removeAttribute("title");
    };
    mark();
    const resized = new ResizeObserver(mark);
    resized.observe(span);
    window.addEventListener("resize", mark);
    return () => {
      resized.disconnect();
      window.removeEventListener("resize", mark);
      span.removeAttribute("title");
    };
  }, [expanded, label]);
  return box;
}

// Memoised: a change of the task count redraws the tasks entry only.
const NavItem = memo(function NavItem({ to, end, icon: Icon, label, badge, badgeText, hidden }: NavItemProps) {
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const labelBox = useCutLabelTooltip(expanded, label);
  return (
    <div
      className="overflow-hidden transition-[height] duration-200"
      style={{ height: hidden ? 0 : 40 }}
      aria-hidden={hidden || undefined}
    >
      <NavLink
        to={to}
        end={end}
        tabIndex={hidden ? -1 : undefined}
        title={expanded ? undefined : label}
        aria-label={badgeText ? undefined : label}
        className={({ isActive }) =>
          clsx(
            "relative mx-2 flex h-9 items-center gap-3 rounded-lg px-2.5 text-sm transition-colors hover:bg-gray-200/70",
            isActive ? "bg-surface font-medium text-gray-900 shadow-sm" : "text-gray-700",
          )
        }
      >
        {({ isActive }) => (
          <>
            {isActive && expanded && <span className="absolute left-0 top-2 h-5 w-[3px] rounded-full bg-primary" />}
            <span className="relative">
              <Icon className="h-[18px] w-[18px] shrink-0" />
              {!expanded && badge && <span className="absolute -right-1.5 -top-1.5 scale-75">{badge}</span>}
            </span>
            <span ref={labelBox} className={clsx("truncate transition-opacity duration-200", expanded ? "opacity-100" : "w-0 opacity-0")}>
              {label}
            </span>
            {expanded && badge && <span className="ml-auto"> {badge}</span>}
          </>
        )}
      </NavLink>
    </div>
  );
});

export function Sidebar() {
  const { t } = useTranslation();
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const taskCount = useTaskStore((s) => s.activeTasks.length);
  const recordingStatus = useLiveRecordingStore((s) => s.session?.status);
  const { pathname } = useLocation();
  const showTasks = taskCount > 0 || pathname === "/tasks";
  const animated = useLayoutStore((s) => s.sidebarAnimated) && !pathname.startsWith("/history/");
  const nav = useRef<HTMLElement>(null);
  // Dropping the transition class does not stop an unfolding already under
  // way (History left for a record within its 300 ms): the engine keeps
  // running it to the old width. Stopped here, before the page is drawn, and
  // so is a toggle still sliding when another page is chosen.
  const shownPath = useRef(pathname);
  useLayoutEffect(() => {
    const newPage = shownPath.current !== pathname;
    shownPath.current = pathname;
    if (!animated || newPage) for (const running of nav.current?.getAnimations() ?? []) running.cancel();
  }, [animated, expanded, pathname]);

  const recordingBadge =
    recordingStatus === "recording" ? (
      <span data-testid="recording-dot" className="block h-2 w-2 rounded-full bg-red-600" />
    ) : recordingStatus === "paused" ? (
      <Pause data-testid="recording-paused" className="h-3.5 w-3.5 text-gray-600" />
    ) : undefined;

  return (
    <nav
      ref={nav}
      aria-label="Navigation"
      // Only a toggle by hand slides: a page sliding under the pointer as it
      // is shown would turn its first click (Play, a switch) into a miss.
      className={clsx("flex shrink-0 flex-col pb-4 pt-11", animated && "transition-[width] duration-300")}
      style={{ width: expanded ? SIDEBAR_EXPANDED_WIDTH : SIDEBAR_COLLAPSED_WIDTH }}
    >
      <div className="flex flex-col gap-1">
        <NavItem to="/" end icon={Plus} label={t("common:nav.newTranscription")} />
        <NavItem
          to="/tasks"
          icon={List}
          label={t("common:nav.tasks")}
          hidden={!showTasks}
          badgeText={taskCount > 0 ? String(taskCount) : undefined}
          badge={
            taskCount > 0 ? (
              <span data-testid="tasks-badge" className="rounded-full bg-primary px-1.5 text-xs leading-5 text-white">
                {taskCount}
              </span>
            ) : undefined
          }
        />
        <NavItem to="/history" icon={Clock} label={t("common:nav.history")} />
        <NavItem to="/recording" icon={Mic} label={t("common:nav.recording")} badge={recordingBadge} />
        <NavItem to="/mcp" icon={McpMark} label={t("common:nav.mcp")} />
        <NavItem to="/settings" icon={Settings} label={t("common:nav.settings")} />
      </div>
      <div className="mt-auto flex flex-col gap-1">
        <ModelDownloadIndicator />
        <NavItem to="/profile" icon={User} label={t("common:nav.profile")} />
      </div>
    </nav>
  );
}
