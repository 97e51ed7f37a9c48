import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { Button } from "../../components/Button";

interface Props {
  anchor: HTMLElement;
  label: string;
  onSubmit(name: string, applyToAll: boolean): Promise<void>;
  onClose(): void;
}

const WIDTH = 280;

function place(anchor: HTMLElement, box: HTMLElement | null): { left: number; top: number; width: number } {
  const rect = anchor.getBoundingClientRect();
  const width = Math.min(WIDTH, window.innerWidth - 32);
  const height = box?.offsetHeight ?? 140;
  let top = rect.bottom + 8;
  if (top + height > window.innerHeight - 16) top = rect.top - 8 - height;
  const left = Math.min(Math.max(rect.left, 16), window.innerWidth - width - 16);
  return { left, top: Math.max(16, top), width };
}

// Renames a speaker run, or every segment of that speaker with the same name.
export function SpeakerRenamePopover({ anchor, label, onSubmit, onClose }: Props) {
  const { t } = useTranslation();
  const [name, setName] = useState(label);
  const [all, setAll] = useState(true);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const [position, setPosition] = useState(() => place(anchor, null));

  useLayoutEffect(() => {
    setPosition(place(anchor, box.current));
    input.current?.focus();
    input.current?.select();
  }, [anchor]);

  useEffect(() => {
    const close = (returnFocus: boolean) => {
      if (busyRef.current) return;
      onClose();
      if (returnFocus) anchor.focus();
    };
    const outside = (target: EventTarget | null) => !box.current?.contains(target as Node) && !anchor.contains(target as Node);
    const onDown = (e: PointerEvent) => outside(e.target) && close(false);
    const onFocus = (e: FocusEvent) => outside(e.target) && close(false);
    const onScroll = (e: Event) => outside(e.target) && close(false);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close(box.current?.contains(document.activeElement) ?? false);
      }
    };
    const onResize = () => setPosition(place(anchor, box.current));
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("focusin", onFocus, true);
    document.addEventListener("scroll", onScroll, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("focusin", onFocus, true);
      document.removeEventListener("scroll", onScroll, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", onResize);
    };
  }, [anchor, onClose]);

  const submit = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await onSubmit(name.trim(), all);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <div
      ref={box}
      role="dialog"
      aria-label={t("history:renameSpeakerLabel", { name: label })}
      data-testid="speaker-rename"
      className="fixed z-40 rounded-lg border border-gray-200 bg-overlay p-3 shadow-xl"
      style={position}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="mb-2 flex items-center gap-2 text-sm text-gray-700">
          <input type="checkbox" checked={all} disabled={busy} onChange={(e) => setAll(e.target.checked)} />
          <span className="min-w-0 truncate">
            <Trans i18nKey="history:speakerRenameAll" values={{ name: label }} components={{ name: <span className="font-medium text-gray-900" /> }} />
          </span>
        </label>
        {/* While the name is sent the field refuses keys by itself and only
            says so (aria-disabled): the focus stays in it until it goes back
            to the label, and its editable state never changes just before
            it goes, which WebKit's web process cannot bear under a screen
            reader. */}
        <input
          ref={input}
          value={name}
          aria-disabled={busy || undefined}
          onChange={(e) => {
            if (!busyRef.current) setName(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && e.nativeEvent.isComposing) e.preventDefault();
          }}
          className="mb-2 h-8 w-full rounded-md border border-gray-200 bg-surface px-2 text-sm text-gray-900 outline-none focus:border-primary"
        />
        <div className="flex justify-end">
          <Button type="submit" variant="primary" size="sm" disabled={busy}>
            {t("history:confirmSpeakerRename")}
          </Button>
        </div>
      </form>
    </div>
  );
}
