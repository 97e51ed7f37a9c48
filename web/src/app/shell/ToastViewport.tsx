import { AlertTriangle, CheckCircle2, X } from "lucide-react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { useToastStore } from "../../features/shell/stores";
import { cn } from "../../lib/cn";

export function ToastViewport() {
  const { t } = useTranslation();
  const current = useToastStore((s) => s.current);
  const dismiss = useToastStore((s) => s.dismiss);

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
    <div className="pointer-events-none fixed right-6 top-16 z-40 flex justify-end" style={{ maxWidth: "min(460px, calc(100vw - 48px))" }}>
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
