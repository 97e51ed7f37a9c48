import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { focusFirst, focusLost } from "../lib/focus";

interface ModalProps {
  open: boolean;
  title: ReactNode;
  closeLabel: string;
  onClose(): void;
  children: ReactNode;
  footer?: ReactNode;
}

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "a[href]",
  '[tabindex="0"]',
].join(",");

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if (el instanceof HTMLInputElement && (el.type === "radio" || el.type === "checkbox")) return el.checked || el.type === "checkbox";
    return true;
  });
}

// A centred dialog over a darkened backdrop: focus moves in when it opens,
// Tab cycles inside, Escape or a press on the backdrop closes it, and focus
// returns to where it was.
export function Modal({ open, title, closeLabel, onClose, children, footer }: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const root = card.current!;
    const first = root.querySelector<HTMLElement>("button:not([disabled])");
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key !== "Tab") return;
      const items = focusables(root);
      if (items.length === 0) return e.preventDefault();
      const index = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : index === items.length - 1 ? 0 : index + 1;
      e.preventDefault();
      items[next].focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      // Back to the control that opened it; a dialog the page opened by itself
      // (or whose opener has gone) hands the focus to the page's heading, so
      // the next Tab goes on from the page instead of the top of the window.
      if (previous && previous !== document.body && previous.isConnected) previous.focus?.();
      if (focusLost()) focusFirst(document.querySelector<HTMLElement>("main h1"));
    };
  }, [open]);

  if (!open) return null;
  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/25 p-6"
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div ref={card} role="dialog" aria-modal="true" aria-labelledby={titleId} className="w-full max-w-[520px] rounded-2xl border border-gray-200 bg-overlay shadow-xl">
        <div className="flex items-center justify-between pl-5">
          <h2 id={titleId} className="text-base font-semibold text-gray-900">
            {title}
          </h2>
          <button
            type="button"
            aria-label={closeLabel}
            title={closeLabel}
            onClick={onClose}
            className="flex h-11 w-11 items-center justify-center rounded-tr-2xl text-gray-500 outline-none hover:text-gray-800 focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-primary"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
        <div className="px-5 pb-5">{children}</div>
        {footer && <div className="border-t border-gray-200 px-5 py-3">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
