import { clsx } from "clsx";
import { ChevronDown } from "lucide-react";
import { useLayoutEffect, useRef, type SelectHTMLAttributes } from "react";
import { useThemeStore } from "../features/theme/theme";
import { focusLost, useFocusBack } from "../lib/focus";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

interface SelectMenuProps {
  value: string;
  options: SelectOption[];
  label: string;
  placeholder?: string;
  disabled?: boolean;
  className?: string;
  onChange(value: string): void;
}

// A native select, so the platform draws the list; its colour scheme follows
// the resolved theme so that the drop-down list is dark in the dark theme.
// Callers only size it, so their classes are joined, not merged (see lib/cn).
// Every label also sits, invisible, in the select's grid cell: with a `w-max`
// caller the box is as wide as its longest label in the current language.
// A sizer is clipped to its cell: in a narrower box the longest label would
// otherwise stick out and make the page scroll sideways.
export function SelectMenu({ value, options, label, placeholder, disabled, className, onChange }: SelectMenuProps) {
  const theme = useThemeStore((s) => s.resolvedTheme);
  const focus = useRef(false);
  return (
    <div className={clsx("relative grid max-w-full grid-cols-[minmax(0,1fr)]", className)}>
      {/* A sizer's end padding is a little wider than the select's: a zoomed page
          rounds text widths, and a label must not lose its last letter to it. */}
      {[placeholder, ...options.map((o) => o.label)].map(
        (text, i) =>
          text !== undefined && (
            <span
              key={i}
              aria-hidden
              data-select-sizer=""
              className="invisible h-0 overflow-hidden whitespace-nowrap border border-transparent pl-3 pr-9 text-sm [grid-area:1/1]"
            >
              {text}
            </span>
          ),
      )}
      {/* A native select may keep drawing its old text when only the selected
          option's label changes (a switch of the interface language): a new
          label gives a new element, which keeps the focus. */}
      <NativeSelect
        key={options.find((o) => o.value === value)?.label ?? placeholder ?? ""}
        focus={focus}
        aria-label={label}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
        style={{ colorScheme: theme }}
        className="h-9 w-full min-w-0 appearance-none truncate rounded-lg border border-gray-200 bg-surface pl-3 pr-8 text-sm text-gray-800 [grid-area:1/1] focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary disabled:opacity-60"
      >
        {placeholder !== undefined && (
          <option value="" disabled>
            {placeholder}
          </option>
        )}
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </NativeSelect>
      <ChevronDown aria-hidden className="pointer-events-none absolute right-2.5 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-500" />
    </div>
  );
}

function NativeSelect({ focus, ...props }: SelectHTMLAttributes<HTMLSelectElement> & { focus: { current: boolean } }) {
  const ref = useRef<HTMLSelectElement>(null);
  // A choice that is being stored disables the new element: it takes the
  // focus once enabled, not the page body meanwhile.
  const pending = useRef(false);
  const disabled = props.disabled === true;
  const held = useFocusBack(ref, disabled);
  useLayoutEffect(() => {
    const select = ref.current;
    if (focus.current) {
      if (select?.disabled) pending.current = true;
      else select?.focus();
    }
    focus.current = false;
    return () => {
      focus.current = select !== null && (document.activeElement === select || pending.current || held.current);
    };
  }, [focus]);
  useLayoutEffect(() => {
    if (disabled || !pending.current) return;
    pending.current = false;
    if (focusLost()) ref.current?.focus();
  }, [disabled]);
  return <select ref={ref} {...props} />;
}
