import { cn } from "../lib/cn";

interface SwitchProps {
  checked: boolean;
  label: string;
  disabled?: boolean;
  busy?: boolean;
  onToggle(): void;
}

// A button with the look of a switch; its pressed state is the value.
export function Switch({ checked, label, disabled, busy, onToggle }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-busy={busy || undefined}
      disabled={disabled}
      onClick={onToggle}
      className={cn(
        "relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-primary disabled:opacity-60",
        checked ? "bg-primary" : "bg-gray-300",
        busy ? "cursor-wait" : disabled ? "cursor-not-allowed" : "cursor-pointer",
      )}
    >
      <span className={cn("inline-block h-5 w-5 rounded-full bg-white shadow transition-transform", checked ? "translate-x-[22px]" : "translate-x-0.5")} />
    </button>
  );
}
