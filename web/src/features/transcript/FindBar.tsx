import { ChevronDown, ChevronRight, ChevronUp, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import type { FindReplace } from "./useFindReplace";

const iconButton =
  "inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-gray-600 hover:bg-gray-100 disabled:cursor-not-allowed disabled:opacity-40";

export function FindBar({ find, className }: { find: FindReplace; className?: string }) {
  const { t } = useTranslation();
  if (!find.isOpen) return null;
  const counter = find.query === "" ? null : find.current === null ? "0/0" : `${find.current + 1}/${find.matches.length}`;
  const onKeys = (e: React.KeyboardEvent<HTMLInputElement>, enter: () => void) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Escape") {
      e.preventDefault();
      find.close();
    } else if (e.key === "Enter") {
      e.preventDefault();
      enter();
    }
  };
  return (
    <div
      role="search"
      data-testid="find-bar"
      className={cn("rounded-lg border border-gray-200 bg-overlay p-2 shadow-lg", className)}
    >
      <div className="flex items-center gap-1">
        <button
          type="button"
          className={iconButton}
          title={t("history:replace")}
          aria-label={t("history:replace")}
          aria-expanded={find.replaceOpen}
          onClick={find.toggleReplace}
        >
          {find.replaceOpen ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
        </button>
        <input
          ref={find.inputRef}
          value={find.query}
          placeholder={t("history:findPlaceholder")}
          aria-label={t("history:find")}
          onChange={(e) => find.setQuery(e.target.value)}
          onKeyDown={(e) => onKeys(e, e.shiftKey ? find.previous : find.next)}
          className="h-7 min-w-0 flex-1 rounded-md border border-gray-200 bg-surface px-2 text-sm text-gray-900 outline-none focus:border-primary"
        />
        {counter !== null && (
          <div data-testid="find-counter" className="shrink-0 px-1 text-xs tabular-nums text-gray-500">
            {counter}
          </div>
        )}
        <button type="button" className={iconButton} title={t("history:previousMatch")} aria-label={t("history:previousMatch")} disabled={find.matches.length === 0} onClick={find.previous}>
          <ChevronUp className="h-4 w-4" />
        </button>
        <button type="button" className={iconButton} title={t("history:nextMatch")} aria-label={t("history:nextMatch")} disabled={find.matches.length === 0} onClick={find.next}>
          <ChevronDown className="h-4 w-4" />
        </button>
        <button type="button" className={iconButton} title={t("history:closeFind")} aria-label={t("history:closeFind")} onClick={find.close}>
          <X className="h-4 w-4" />
        </button>
      </div>
      {find.replaceOpen && (
        <div className="mt-1.5 flex items-center gap-1 pl-8">
          <input
            value={find.replacement}
            placeholder={t("history:replacePlaceholder")}
            aria-label={t("history:replaceWith")}
            onChange={(e) => find.setReplacement(e.target.value)}
            onKeyDown={(e) => onKeys(e, () => void find.replace())}
            className="h-7 min-w-0 flex-1 rounded-md border border-gray-200 bg-surface px-2 text-sm text-gray-900 outline-none focus:border-primary"
          />
          <button
            type="button"
            disabled={!find.canReplace}
            onClick={() => void find.replace()}
            className="h-7 shrink-0 rounded-md border border-gray-200 px-2 text-xs text-gray-700 hover:bg-gray-100 disabled:opacity-40"
          >
            {t("history:replace")}
          </button>
          <button
            type="button"
            disabled={!find.canReplace}
            onClick={() => void find.replaceAll()}
            className="h-7 shrink-0 rounded-md border border-gray-200 px-2 text-xs text-gray-700 hover:bg-gray-100 disabled:opacity-40"
          >
            {t("history:replaceAll")}
          </button>
        </div>
      )}
    </div>
  );
}
