import { useCallback, useEffect, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";

interface Entry {
  element: HTMLElement;
  text: string;
}

// The headings of the first level (h1, h2, h3) that has at least two.
function collectHeadings(area: HTMLElement): Entry[] {
  for (const level of ["h1", "h2", "h3"]) {
    const found = [...area.querySelectorAll<HTMLElement>(`.ai-markdown ${level}`)]
      .map((element) => ({ element, text: (element.textContent ?? "").trim() }))
      .filter((e) => e.text !== "");
    if (found.length >= 2) return found;
  }
  return [];
}

// The last heading at most 24 px below the area's top; the last heading once
// the area is scrolled to its end; -1 before the first.
function currentIndex(area: HTMLElement, entries: Entry[]): number {
  if (entries.length === 0) return -1;
  if (area.scrollTop > 0 && area.scrollTop + area.clientHeight >= area.scrollHeight - 1) return entries.length - 1;
  const top = area.getBoundingClientRect().top;
  let current = -1;
  entries.forEach((e, i) => {
    if (e.element.getBoundingClientRect().top - top <= 24) current = i;
  });
  return current;
}

interface Props {
  // The panel's scrolling area, which holds the rendered Markdown.
  area: RefObject<HTMLElement>;
  // The Markdown shown; the headings are collected again when it changes.
  markdown: string;
}

// A jump list of the shown text's headings at the right edge of the panel.
export function AiOutline({ area, markdown }: Props) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<Entry[]>([]);
  const [current, setCurrent] = useState(-1);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const found = collectHeadings(el);
    setEntries(found);
    setCurrent(currentIndex(el, found));
  }, [area, markdown]);

  useEffect(() => {
    const el = area.current;
    if (!el || entries.length === 0) return;
    const onScroll = () => setCurrent(currentIndex(el, entries));
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [area, entries]);

  const jump = useCallback(
    (entry: Entry) => {
      const el = area.current;
      if (!el) return;
      const offset = entry.element.getBoundingClientRect().top - el.getBoundingClientRect().top;
      el.scrollTo({ top: el.scrollTop + offset - 20, behavior: "smooth" });
      setOpen(false);
    },
    [area],
  );

  if (entries.length < 2) return null;
  return (
    <nav
      aria-label={t("ai:outline")}
      className="absolute right-2 top-4 z-10 flex flex-col items-end"
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => setOpen(false)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        aria-label={t("ai:outline")}
        title={t("ai:outline")}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-6 flex-col items-end gap-1.5 rounded-md px-1 py-2 hover:bg-gray-100"
      >
        {entries.map((e, i) => (
          <span key={i} aria-hidden data-current={i === current || undefined} className={cn("block h-0.5 w-3 rounded-full", i === current ? "bg-gray-700" : "bg-gray-300")} />
        ))}
      </button>
      {open && (
        <ul className="mt-1 max-h-[60vh] w-64 overflow-y-auto rounded-xl border border-gray-200 bg-overlay p-1 shadow-lg">
          {entries.map((e, i) => (
            <li key={i}>
              <button
                type="button"
                title={e.text}
                aria-current={i === current ? "location" : undefined}
                onClick={() => jump(e)}
                className={cn("block w-full truncate rounded-lg px-3 py-1.5 text-left text-sm hover:bg-gray-100", i === current ? "text-blue-600" : "text-gray-700")}
              >
                {e.text}
              </button>
            </li>
          ))}
        </ul>
      )}
    </nav>
  );
}
