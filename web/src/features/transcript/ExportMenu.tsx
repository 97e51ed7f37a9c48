import { Download, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import { useFocusBack } from "../../lib/focus";
import { EXPORT_FORMATS, type ExportFormat } from "./exportContent";
import { FORMAT_LABEL_KEYS } from "./exportFiles";

export interface ExportMenuProps {
  disabled?: boolean;
  status?: "idle" | "exporting";
  iconOnly?: boolean;
  label?: string;
  onSelect(format: ExportFormat): void;
}

// A button with the three formats; closes on outside press, focus leaving,
// Escape, and whenever it is disabled or starts exporting.
export function ExportMenu({ disabled = false, status = "idle", iconOnly = false, label, onSelect }: ExportMenuProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const exporting = status === "exporting";
  const title = exporting ? t("history:exporting") : (label ?? t("history:export"));
  // A format chosen: the button keeps the focus through the export.
  useFocusBack(button, disabled || exporting);

  useEffect(() => {
    if (disabled || exporting) setOpen(false);
  }, [disabled, exporting]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open]);

  const choose = (format: ExportFormat) => {
    setOpen(false);
    button.current?.focus();
    onSelect(format);
  };

  return (
    <div
      ref={root}
      className="relative"
      onBlur={(e) => {
        if (!root.current?.contains(e.relatedTarget as Node | null)) setOpen(false);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setOpen(false);
          button.current?.focus();
        }
      }}
    >
      <button
        ref={button}
        type="button"
        title={title}
        aria-label={title}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled || exporting}
        onClick={() => setOpen((o) => !o)}
        className={cn(
          "inline-flex h-8 items-center justify-center gap-1.5 rounded-md text-sm text-gray-700 hover:bg-gray-200/70 disabled:cursor-not-allowed disabled:opacity-50",
          iconOnly ? "w-8" : "px-2.5",
        )}
      >
        {exporting ? <Loader2 className="h-4 w-4 animate-spin" /> : <Download className="h-4 w-4" />}
        {!iconOnly && <span>{title}</span>}
      </button>
      {open && (
        <div
          role="menu"
          className={cn(
            "absolute right-0 z-30 min-w-[144px] rounded-lg border border-gray-200 bg-overlay py-1 shadow-lg",
            iconOnly ? "top-full mt-1" : "bottom-full mb-1",
          )}
        >
          {EXPORT_FORMATS.map((format, i) => (
            <button
              key={format}
              type="button"
              role="menuitem"
              autoFocus={i === 0}
              data-format={format}
              onClick={() => choose(format)}
              onKeyDown={(e) => {
                const items = Array.from(root.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? []);
                const at = items.indexOf(e.currentTarget);
                if (e.key === "ArrowDown") items[(at + 1) % items.length]?.focus();
                else if (e.key === "ArrowUp") items[(at - 1 + items.length) % items.length]?.focus();
                else return;
                e.preventDefault();
              }}
              className="block w-full px-3 py-1.5 text-left text-sm text-gray-800 hover:bg-gray-100 focus:bg-gray-100 focus:outline-none"
            >
              {t(FORMAT_LABEL_KEYS[format])}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
