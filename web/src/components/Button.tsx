import { forwardRef, useCallback, useRef, type ButtonHTMLAttributes } from "react";
import { cn } from "../lib/cn";
import { useFocusBack } from "../lib/focus";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary";
  size?: "md" | "sm";
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", className, type = "button", ...rest },
  ref,
) {
  // Disabled while its work runs, it keeps the focus it had.
  const own = useRef<HTMLButtonElement | null>(null);
  useFocusBack(own, rest.disabled === true);
  const setRef = useCallback(
    (el: HTMLButtonElement | null) => {
      own.current = el;
      if (typeof ref === "function") ref(el);
      else if (ref) ref.current = el;
    },
    [ref],
  );
  return (
    <button
      ref={setRef}
      type={type}
      className={cn(
        "inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-lg text-sm font-medium transition-colors focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-primary disabled:cursor-not-allowed",
        size === "md" ? "h-10 min-w-[72px] px-4" : "h-8 px-3",
        variant === "primary"
          ? "bg-primary text-white hover:bg-blue-700 disabled:opacity-70"
          : "border border-gray-200 bg-surface text-gray-800 hover:bg-gray-50 disabled:opacity-60",
        className,
      )}
      {...rest}
    />
  );
});
