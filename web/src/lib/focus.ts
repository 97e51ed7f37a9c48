import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

// The focus is nowhere a user put it: on the page body (where a disabled or
// removed control leaves it, so that the next Tab starts over at the top of
// the window) or on an element no longer in the page.
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

// Focuses the first candidate in the page, as a keyboard user's next stop; an
// element that is not focusable by itself (a heading, a list) is made so for
// this once. Answers whether one took the focus.
export function focusFirst(...candidates: Array<HTMLElement | null | undefined>): boolean {
  for (const el of candidates) {
    if (!el || !el.isConnected || (el as HTMLButtonElement).disabled) continue;
    if (el.tabIndex < 0 && !el.hasAttribute("tabindex")) {
      el.tabIndex = -1;
      el.addEventListener("blur", () => el.removeAttribute("tabindex"), { once: true });
    }
    el.focus();
    if (document.activeElement === el) return true;
  }
  return false;
}

// A control that holds the focus while it is disabled for a moment (saving,
// exporting) loses it to the page body: it takes it back once enabled again,
// unless the user put the focus somewhere else meanwhile. Answers whether it
// still holds the focus that way.
export function useFocusBack(ref: RefObject<HTMLElement>, disabled: boolean) {
  const held = useRef(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onIn = () => {
      held.current = true;
    };
    // Lost to nowhere because it was disabled: still held.
    const onOut = (e: FocusEvent) => {
      held.current = e.relatedTarget === null && (el as HTMLButtonElement).disabled === true;
    };
    el.addEventListener("focusin", onIn);
    el.addEventListener("focusout", onOut);
    return () => {
      el.removeEventListener("focusin", onIn);
      el.removeEventListener("focusout", onOut);
    };
  }, [ref]);
  useLayoutEffect(() => {
    if (disabled || !held.current) return;
    if (document.activeElement === ref.current) return;
    held.current = false;
    if (focusLost()) ref.current?.focus();
  }, [disabled, ref]);
  return held;
}
