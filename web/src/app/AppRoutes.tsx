import { lazy, useEffect } from "react";
import { Navigate, Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { hasScriptBridge } from "../lib/bridge";
import { ImportPage } from "../pages/import/ImportPage";
import { DesktopLayout } from "./shell/DesktopLayout";

// Pages off the start path load on first visit and stay out of the entry chunk.
const McpPage = lazy(() => import("../pages/mcp/McpPage"));
const TasksPage = lazy(() => import("../pages/tasks/TasksPage"));
const RecordingPage = lazy(() => import("../pages/recording/RecordingPage"));
const HistoryPage = lazy(() => import("../pages/history/HistoryPage"));
const ResultDetail = lazy(() => import("../pages/result/ResultDetail"));
const AccountPage = lazy(() => import("../pages/account/AccountPage"));
const SettingsPage = lazy(() => import("../pages/settings/SettingsPage"));

// Under automation (a WebDriver session or a test browser) the tests reach
// every page directly instead of clicking their way there.
function AutomationNavigation() {
  const navigate = useNavigate();
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    Object.assign(window, { __PMX_NAVIGATE__: (path: string) => navigate(path) });
  }, [navigate]);
  return null;
}

// The in-memory route is mirrored into the page's address (its fragment):
// should the page's web process end, the program loads it again there.
function RouteMirror() {
  const { pathname, search } = useLocation();
  useEffect(() => {
    if (!hasScriptBridge()) return;
    history.replaceState(history.state, "", `#${pathname}${search}`);
  }, [pathname, search]);
  return null;
}

export function AppRoutes() {
  return (
    <>
      <AutomationNavigation />
      <RouteMirror />
      <Routes>
        <Route element={<DesktopLayout />}>
          <Route index element={<ImportPage />} />
          <Route path="tasks" element={<TasksPage />} />
          <Route path="recording" element={<RecordingPage />} />
          <Route path="mcp" element={<McpPage />} />
          <Route path="history" element={<HistoryPage />} />
          <Route path="history/:taskId" element={<ResultDetail />} />
          <Route path="profile" element={<AccountPage />} />
          <Route path="ai" element={<Navigate to="/mcp" replace />} />
          <Route path="settings/*" element={<SettingsPage />} />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Route>
      </Routes>
    </>
  );
}
