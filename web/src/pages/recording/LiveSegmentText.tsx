import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";

interface Props {
  text: string;
  readOnly?: boolean;
  onSave(text: string): Promise<void>;
}

// A segment's text, edited in place as plain text: saved when focus leaves
// and the text changed; Enter ends editing, Escape ends it and discards. A
// failed save keeps the typed text on screen, so leaving again retries.
export function LiveSegmentText({ text, readOnly = false, onSave }: Props) {
  const ref = useRef<HTMLParagraphElement>(null);
  const cancelled = useRef(false);
  const [saving, setSaving] = useState(false);

  // The shown text follows the saved one unless the user is typing.
  useEffect(() => {
    const el = ref.current;
    if (el && document.activeElement !== el) el.textContent = text;
  }, [text]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter" || e.key === "Escape") {
      e.preventDefault();
      cancelled.current = e.key === "Escape";
      ref.current?.blur();
    }
  };

  const onBlur = async () => {
    const el = ref.current;
    if (!el) return;
    const typed = el.textContent ?? "";
    const discard = cancelled.current;
    cancelled.current = false;
    if (discard || typed === text || !hasScriptBridge()) {
      el.textContent = text;
      return;
    }
    setSaving(true);
    try {
      await onSave(typed);
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const editable = !readOnly && !saving;
  return (
    <p
      ref={ref}
      data-testid="live-segment-text"
      contentEditable={editable ? "plaintext-only" : false}
      suppressContentEditableWarning
      spellCheck={false}
      tabIndex={editable ? 0 : -1}
      onKeyDown={onKeyDown}
      onBlur={() => void onBlur()}
      className="min-w-0 flex-1 whitespace-pre-wrap break-words rounded px-1 text-sm leading-6 text-gray-900 outline-none focus:bg-blue-50/60 focus:ring-1 focus:ring-primary"
    />
  );
}
