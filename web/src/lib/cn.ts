import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Class names composed from conditions, later utilities winning over earlier ones.
// The first page's components (title bar, sidebar, import page, select menu)
// use plain clsx instead, with classes that never conflict: the merger builds
// its tables on first use, which would otherwise fall before the first paint.
export function cn(...values: ClassValue[]): string {
  return twMerge(clsx(values));
}
