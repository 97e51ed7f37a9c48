import { useEffect, type RefObject } from "react";

// Where Space already means something: typing, pressing a control, a menu,
// or an open dialog.
const OWN_SPACE = "input, textarea, select, button, a[href], summary, [contenteditable]:not([contenteditable=false]), [role=button], [role=menu], [role=menuitem], [role=option], [role=listbox], [role=slider], [role=checkbox], [role=switch], [role=tab]";

export function spaceIsFree(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "repeat" | "isComposing" | "target">): boolean {
  if (event.key !== " " || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.repeat || event.isComposing) return false;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(OWN_SPACE)) return false;
  return document.querySelector("[aria-modal=true]") === null;
}

// Space plays and pauses the source on the result page whenever no field or
// control takes the key itself. It presses the player's own play button, so
// the player decides what a press means (not ready yet, unusable source).
export function useSpacePlayPause(playButton: RefObject<HTMLElement>) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!spaceIsFree(event)) return;
      const button = playButton.current;
      if (!button || (button instanceof HTMLButtonElement && button.disabled)) return;
      event.preventDefault();
      button.click();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [playButton]);
}
