import { AlertTriangle, CheckCircle2, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useLocation } from "react-router-dom";
import { useToastClearanceStore, useToastStore } from "../../features/shell/stores";
import { focusFirst } from "../../lib/focus";
import { cn } from "../../lib/cn";

export function ToastViewport() {
  const { t } = useTranslation();
  const current = useToastStore((s) => s.current);
  const dismissNow = useToastStore((s) => s.dismiss);
  // A toast that goes with the focus in it (its close button) first gives the
  // focus back to where it came from.
  const viewport = useRef<HTMLDivElement>(null);
  const focusFrom = useRef<HTMLElement | null>(null);
  const dismiss = useCallback(() => {
    if (viewport.current?.contains(document.activeElement)) {
      if (!focusFirst(focusFrom.current)) (document.activeElement as HTMLElement | null)?.blur();
    }
    dismissNow();
  }, [dismissNow]);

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

  // How far the toast reaches up from the window's foot, for lists that keep
  // their last rows scrollable clear of it (see useToastClearance).
  const card = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = card.current;
    const set = (clearance: number) => {
      if (useToastClearanceStore.getState().clearance !== clearance) useToastClearanceStore.setState({ clearance });
    };
    if (!el) {
      set(0);
      return;
    }
    const measure = () => set(Math.ceil(window.innerHeight - el.getBoundingClientRect().top + 8));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
      set(0);
    };
  }, [current]);

  const error = current?.kind === "error";
  const shown = current && (
    <div
      ref={card}
      key={current.id}
      data-toast-kind={current.kind}
      className={cn(
        "pointer-events-auto flex items-start gap-2 rounded-xl border px-4 py-3 text-sm shadow-lg",
        error ? "border-red-200 bg-red-50 text-red-700" : "border-green-200 bg-green-50 text-green-700",
      )}
    >
      {error ? <AlertTriangle aria-hidden className="mt-0.5 h-4 w-4 shrink-0" /> : <CheckCircle2 aria-hidden className="mt-0.5 h-4 w-4 shrink-0" />}
      <div className="min-w-0 break-words">{current.message}</div>
      <button type="button" aria-label={t("common:toast.close")} onClick={dismiss} className="ml-1 shrink-0 opacity-70 hover:opacity-100">
        <X className="h-4 w-4" />
      </button>
    </div>
  );
  return (
    // At the foot of the window, centred: the pages keep their headers'
    // controls (toolbars, search, headings) at the top, where a toast would
    // cover them and take their clicks. Both live regions stay in the page
    // with or without a toast: screen readers speak what comes into a region
    // they already know, and a region that arrives with its text may go
    // unsaid.
    <div
      ref={viewport}
      data-testid="toast-viewport"
      onFocus={(e) => {
        const from = e.relatedTarget as HTMLElement | null;
        if (!from || !e.currentTarget.contains(from)) focusFrom.current = from;
      }}
      className="pointer-events-none fixed bottom-6 left-1/2 z-40 flex w-max -translate-x-1/2 justify-center"
      style={{ maxWidth: "min(460px, calc(100vw - 48px))" }}
    >
      <div role="status" aria-live="polite" aria-atomic="true">
        {!error && shown}
      </div>
      <div role="alert" aria-live="assertive" aria-atomic="true">
        {error && shown}
      </div>
    </div>
  );
}

