import { useRef, useState, type ReactNode } from "react";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { cn } from "../../lib/cn";
import { toast } from "../shell/stores";

export interface EditableParagraphProps {
  groupIndex: number;
  // What a screen reader calls the paragraph (its speaker and time, say).
  label: string;
  text: string;
  onSave(newText: string): Promise<void>;
  // Where the focus goes when Enter or Escape ends the edit (else nowhere).
  leaveTo?: () => HTMLElement | null;
  readOnly?: boolean;
  className?: string;
  children?: ReactNode;
}

// One paragraph edited in place as plain text. Leaving it saves; Escape
// throws the typed text away; a failed save keeps the typed text on screen so
// that leaving again retries.
export function EditableParagraph({ groupIndex, label, text, onSave, leaveTo, readOnly = false, className, children }: EditableParagraphProps) {
  const [saving, setSaving] = useState(false);
  // Bumped to rebuild the element from the saved text: the browser, not
  // React, owns its content while the user types.
  const [version, setVersion] = useState(0);
  const cancelled = useRef(false);
  const element = useRef<HTMLParagraphElement>(null);

  const onBlur = async () => {
    const typed = element.current?.textContent ?? "";
    const wasCancelled = cancelled.current;
    cancelled.current = false;
    if (wasCancelled || typed === text || !hasScriptBridge()) {
      if (typed !== text) setVersion((v) => v + 1);
      return;
    }
    setSaving(true);
    try {
      await onSave(typed);
      setVersion((v) => v + 1);
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const editable = !readOnly && !saving;
  return (
    <p
      key={`${version}|${text}`}
      ref={element}
      data-group-index={groupIndex}
      // plain text only: pasted rich text arrives as text
      contentEditable={editable ? ("plaintext-only" as unknown as boolean) : false}
      suppressContentEditableWarning
      spellCheck={false}
      // An edited text to assistive technology, which then also takes a name.
      role="textbox"
      aria-multiline
      aria-label={label}
      aria-readonly={!editable || undefined}
      onBlur={() => void onBlur()}
      onKeyDown={(e) => {
        if (e.nativeEvent.isComposing || e.keyCode === 229) return;
        if (e.key === "Enter" || e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          if (e.key === "Escape") cancelled.current = true;
          const next = leaveTo?.();
          if (next) next.focus();
          if (document.activeElement === e.currentTarget) e.currentTarget.blur();
        }
      }}
      // Being edited: a ring and a tint that read in both themes.
      className={cn("whitespace-pre-wrap break-words rounded outline-none focus:bg-blue-50 focus:ring-2 focus:ring-primary", className)}
    >
      {children ?? text}
    </p>
  );
}
