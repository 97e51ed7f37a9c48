import { clsx } from "clsx";
import { ChevronDown } from "lucide-react";
import { useThemeStore } from "../features/theme/theme";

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
export function SelectMenu({ value, options, label, placeholder, disabled, className, onChange }: SelectMenuProps) {
  const theme = useThemeStore((s) => s.resolvedTheme);
  return (
    <div className={clsx("relative", className)}>
      <select
        aria-label={label}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
        style={{ colorScheme: theme }}
        className="h-9 w-full appearance-none rounded-lg border border-gray-200 bg-surface pl-3 pr-8 text-sm text-gray-800 focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary disabled:opacity-60"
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
      </select>
      <ChevronDown aria-hidden className="pointer-events-none absolute right-2.5 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-500" />
    </div>
  );
}
