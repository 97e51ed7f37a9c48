import { useAnnouncementStore } from "../../features/shell/stores";

// In the page from the first render, empty, like the toasts' regions: screen
// readers speak what comes into a region they already know. Each text is a
// line of its own (a block, not a flex item, so that the tree keeps it).
export function Announcements() {
  const recent = useAnnouncementStore((s) => s.recent);
  return (
    <div role="log" aria-live="polite" data-testid="announcements" className="sr-only">
      {recent.map((a) => (
        <div key={a.id}>{a.text}</div>
      ))}
    </div>
  );
}
