import { AlertTriangle, CheckCircle2, X } from "lucide-react";
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useLocation } from "react-router-dom";
import { useToastStore } from "../../features/shell/stores";
import { cn } from "../../lib/cn";

export function ToastViewport() {
  const { t } = useTranslation();
  const current = useToastStore((s) => s.current);
  const dismiss = useToastStore((s) => s.dismiss);

  // A toast belongs to the page shown two frames after it appeared and ends
  // when the user leaves that page. Two frames let a navigation that was
  // under way as the toast came (an action that reports and moves on) draw
  // first: such a toast belongs to the page it leads to.
  const { pathname } = useLocation();
  const latestPath = useRef(pathname);
  latestPath.current = pathname;
  const owner = useRef<{ id: number; path: string | null } | null>(null);
  useEffect(() => {
    if (!current) return;
    const mine = { id: current.id, path: null as string | null };
    owner.current = mine;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => (mine.path = latestPath.current));
    });
    return () => cancelAnimationFrame(frame);
  }, [current]);
  useEffect(() => {
    const mine = owner.current;
    if (mine?.path != null && mine.path !== pathname && useToastStore.getState().current?.id === mine.id) dismiss();
  }, [pathname, dismiss]);

  // A new toast, even with the same text, starts its own timer.
  useEffect(() => {
    if (!current) return;
    const timer = setTimeout(() => {
      if (useToastStore.getState().current?.id === current.id) dismiss();
    }, current.duration);
    return () => clearTimeout(timer);
  }, [current, dismiss]);

  if (!current) return null;
  const error = current.kind === "error";
  return (
    // At the foot of the window, centred: the pages keep their headers'
    // controls (toolbars, search, headings) at the top, where a toast would
    // cover them and take their clicks.
    <div
      data-testid="toast-viewport"
      className="pointer-events-none fixed bottom-6 left-1/2 z-40 flex w-max -translate-x-1/2 justify-center"
      style={{ maxWidth: "min(460px, calc(100vw - 48px))" }}
    >
      <div
        key={current.id}
        role={error ? "alert" : "status"}
        aria-live={error ? "assertive" : "polite"}
        data-toast-kind={current.kind}
        className={cn(
          "pointer-events-auto flex items-start gap-2 rounded-xl border px-4 py-3 text-sm shadow-lg",
          error ? "border-red-200 bg-red-50 text-red-700" : "border-green-200 bg-green-50 text-green-700",
        )}
      >
        {error ? <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" /> : <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0" />}
        <span className="min-w-0 break-words">{current.message}</span>
        <button type="button" aria-label={t("common:toast.close")} onClick={dismiss} className="ml-1 shrink-0 opacity-70 hover:opacity-100">
          <X className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
}
