import { Check, ChevronLeft, ChevronRight, FileAudio, FileVideo, History, Loader2, Pencil, Search, Trash2, X } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import type { HistoryItem } from "../../features/contract";
import { deleteHistoryRecord, renameHistoryRecord, searchHistory } from "../../features/history/commands";
import { toast, useToastClearance } from "../../features/shell/stores";
import { useTaskStore } from "../../features/tasks/store";
import { ExportMenu } from "../../features/transcript/ExportMenu";
import type { ExportFormat } from "../../features/transcript/exportContent";
import { exportHistoryRecords } from "../../features/transcript/exportFiles";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { focusLost, useFocusBack } from "../../lib/focus";
import { errorMessage } from "../../lib/errors";
import { dateTimeFormat } from "../../locales/format";
import { currentLocale } from "../../locales/i18n";
import { HiddenPageHeading } from "../../components/PageHeading";
import {
  committedPage,
  deleteRecords,
  historyReturnPosition,
  pageCount,
  pageRows,
  setHistoryReturnPosition,
  shownRecords,
  type SearchResult,
} from "./historyView";

const SEARCH_DELAY_MS = 200;

const PREVIEW_ROWS: HistoryItem[] = [1, 2, 3].map((n) => ({
  task_id: `preview-${n}`,
  file_path: "",
  file_name: `Sample recording ${n}.m4a`,
  file_kind: n === 2 ? "video" : "audio",
  file_size: null,
  created_at_ms: 0,
  completed_at_ms: Date.UTC(2026, 0, n, 9, 30),
  preview: "",
}));

const iconButton =
  "inline-flex h-8 w-8 items-center justify-center rounded-md text-gray-600 hover:bg-gray-200/70 disabled:cursor-not-allowed disabled:opacity-40";

function Pagination({
  page,
  count,
  disabled,
  onPage,
}: {
  page: number;
  count: number;
  disabled: boolean;
  onPage(page: number): void;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState(String(page));
  useEffect(() => setText(String(page)), [page]);
  const commit = () => {
    const target = committedPage(text, page, count);
    if (target === null) setText(String(page));
    else onPage(target);
  };
  return (
    <div className="mt-3 flex items-center justify-end gap-1 text-sm text-gray-600" data-testid="pager">
      <button type="button" className={iconButton} disabled={disabled || page <= 1} title={t("history:previousPage")} aria-label={t("history:previousPage")} onClick={() => onPage(page - 1)}>
        <ChevronLeft className="h-4 w-4" />
      </button>
      <input
        value={text}
        inputMode="numeric"
        disabled={disabled}
        aria-label={t("history:pageNumber")}
        onFocus={(e) => e.currentTarget.select()}
        onChange={(e) => setText(e.target.value.replace(/\D/g, ""))}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
          else if (e.key === "Escape") setText(String(page));
        }}
        className="h-8 w-12 rounded-md border border-gray-200 bg-surface text-center tabular-nums text-gray-900 focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary"
      />
      <div className="px-1 tabular-nums">/ {count}</div>
      <button type="button" className={iconButton} disabled={disabled || page >= count} title={t("history:nextPage")} aria-label={t("history:nextPage")} onClick={() => onPage(page + 1)}>
        <ChevronRight className="h-4 w-4" />
      </button>
    </div>
  );
}

// What a row asks of the page. The page hands every row one object whose
// functions always reach its latest state, so that a row re-renders only when
// its own props change: typing in the search box then leaves the rows alone.
interface RowActions {
  open(item: HistoryItem): void;
  toggle(id: string): void;
  startRename(item: HistoryItem): void;
  saveRename(item: HistoryItem): void;
  saveRenameOnBlur(item: HistoryItem): void;
  cancelRename(item: HistoryItem): void;
  editName(name: string): void;
  remove(ids: string[]): void;
}

const HistoryRow = memo(function HistoryRow({
  item,
  checked,
  selectDisabled,
  editing,
  editedName,
  saving,
  showActions,
  renameDisabled,
  deleteDisabled,
  dateFormat,
  renameInput,
  actions,
}: {
  item: HistoryItem;
  checked: boolean;
  selectDisabled: boolean;
  editing: boolean;
  editedName: string;
  saving: boolean;
  showActions: boolean;
  renameDisabled: boolean;
  deleteDisabled: boolean;
  dateFormat: Intl.DateTimeFormat;
  renameInput: RefObject<HTMLInputElement>;
  actions: RowActions;
}) {
  const { t } = useTranslation();
  const Icon = item.file_kind === "video" ? FileVideo : FileAudio;
  return (
    <tr
      data-task-id={item.task_id}
      className="group h-11 cursor-pointer border-b border-gray-100 hover:bg-gray-50"
      onClick={() => actions.open(item)}
    >
      <td onClick={(e) => e.stopPropagation()}>
        <input
          type="checkbox"
          aria-label={t("history:selectRecord", { name: item.file_name })}
          checked={checked}
          disabled={selectDisabled}
          onChange={() => actions.toggle(item.task_id)}
        />
      </td>
      <td className="pl-2 text-gray-500">
        <Icon className="h-4 w-4" />
      </td>
      <td className="min-w-0 pr-2">
        {editing ? (
          <div
            className="flex items-center gap-1"
            onClick={(e) => e.stopPropagation()}
            onBlur={(e) => {
              if (!e.currentTarget.contains(e.relatedTarget as Node | null)) actions.saveRenameOnBlur(item);
            }}
          >
            {/* While the name is saved the field refuses keys by itself and
                only says so (aria-disabled): it is neither disabled nor made
                read-only. Under a screen reader WebKit's web process aborts
                when the focused field of a table row is disabled, or is made
                read-only and then removed a moment later, as a save does. */}
            <input
              ref={renameInput}
              value={editedName}
              aria-disabled={saving || undefined}
              aria-label={t("history:rename")}
              onChange={(e) => {
                if (!saving) actions.editName(e.target.value);
              }}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing) return;
                // The key goes no further: the record's name, focused as the
                // editor closes, must not take it as a press.
                if (e.key === "Enter" || e.key === "Escape") e.preventDefault();
                if (e.key === "Enter") actions.saveRename(item);
                else if (e.key === "Escape" && !saving) actions.cancelRename(item);
              }}
              className="h-7 min-w-0 flex-1 rounded-md border border-gray-200 bg-surface px-2 text-sm text-gray-900 aria-disabled:opacity-60 focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary"
            />
            <button type="button" className={iconButton} disabled={saving} title={t("history:saveRename")} aria-label={t("history:saveRename")} onClick={() => actions.saveRename(item)}>
              {saving ? <Loader2 className="h-4 w-4 animate-spin" /> : <Check className="h-4 w-4" />}
            </button>
            <button
              type="button"
              className={iconButton}
              disabled={saving}
              title={t("history:cancelRename")}
              aria-label={t("history:cancelRename")}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => actions.cancelRename(item)}
            >
              <X className="h-4 w-4" />
            </button>
          </div>
        ) : (
          // The name is the row's keyboard stop: Enter and Space open the
          // record as a click on the row does.
          <button
            type="button"
            data-testid="history-open"
            className="block w-full truncate rounded-sm text-left text-gray-900 outline-none focus-visible:ring-2 focus-visible:ring-primary"
            title={item.file_name}
            onClick={(e) => {
              e.stopPropagation();
              actions.open(item);
            }}
          >
            {item.file_name}
          </button>
        )}
      </td>
      <td className="truncate tabular-nums text-gray-600" title={dateFormat.format(new Date(item.completed_at_ms))}>
        {dateFormat.format(new Date(item.completed_at_ms))}
      </td>
      <td className="text-right" onClick={(e) => e.stopPropagation()}>
        {showActions && (
          <div className="inline-flex items-center gap-1">
            <button
              type="button"
              className={cn(iconButton, "opacity-0 focus:opacity-100 group-hover:opacity-100")}
              title={t("history:rename")}
              aria-label={t("history:rename")}
              disabled={renameDisabled}
              onClick={() => actions.startRename(item)}
            >
              <Pencil className="h-4 w-4" />
            </button>
            <button
              type="button"
              className={iconButton}
              title={t("history:delete")}
              aria-label={t("history:delete")}
              disabled={deleteDisabled}
              onClick={() => actions.remove([item.task_id])}
            >
              <Trash2 className="h-4 w-4" />
            </button>
          </div>
        )}
      </td>
    </tr>
  );
});

// Every stored transcript, newest first: search, rename, delete, export a
// selection, and open one.
export default function HistoryPage() {
  const { t } = useTranslation();
  const toastClearance = useToastClearance();
  const navigate = useNavigate();
  const bridge = hasScriptBridge();
  const storeHistory = useTaskStore((s) => s.history);
  const history = bridge ? storeHistory : PREVIEW_ROWS;

  const [searchText, setSearchText] = useState("");
  const query = searchText.trim();
  const [searchResult, setSearchResult] = useState<SearchResult | null>(null);
  const [page, setPage] = useState(() => historyReturnPosition?.page ?? 1);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [editedName, setEditedName] = useState("");
  const [savingRenameId, setSavingRenameId] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const busyRef = useRef(false);
  const scroller = useRef<HTMLDivElement>(null);
  const renameInput = useRef<HTMLInputElement>(null);
  // Clicked while a rename is saved (which disables it), it keeps the focus.
  const search = useRef<HTMLInputElement>(null);
  // The list's own element (the table, or the empty state once nothing is left).
  const list = useRef<HTMLElement>(null);
  const [refocus, setRefocus] = useState<{ index: number; from: Element | null } | null>(null);
  const busy = exporting || deleting;
  useFocusBack(search, !bridge || busy || savingRenameId !== null);

  const searching = query !== "" && searchResult?.query !== query;
  const shown = useMemo(() => shownRecords(history, query, searchResult), [history, query, searchResult]);
  const count = pageCount(shown.length);
  const { effectivePage, rows } = pageRows(shown, page);
  const selected = useMemo(() => shown.filter((h) => selection.has(h.task_id)), [shown, selection]);
  const pageSelected = rows.filter((r) => selection.has(r.task_id)).length;

  // Search 200 ms after the query or the history last changed; a newer change
  // drops the pending timer and any answer still outstanding.
  useEffect(() => {
    if (query === "" || !bridge) return;
    let dropped = false;
    const timer = setTimeout(() => {
      searchHistory(query).then(
        (ids) => !dropped && setSearchResult({ query, ids: new Set(ids) }),
        (error) => {
          if (dropped) return;
          setSearchResult({ query, ids: new Set() });
          toast.error(errorMessage(error));
        },
      );
    }, SEARCH_DELAY_MS);
    return () => {
      dropped = true;
      clearTimeout(timer);
    };
  }, [query, history, bridge]);

  // Back from a record: its page and scroll position, once.
  useLayoutEffect(() => {
    const saved = historyReturnPosition;
    if (!saved) return;
    setHistoryReturnPosition(null);
    requestAnimationFrame(() => {
      if (scroller.current) scroller.current.scrollTop = saved.scroll;
    });
  }, []);

  // After a delete the focus goes to the row that took the first deleted
  // one's place (the last row when the page's end was deleted), or to the
  // list when no row is left: the deleted row and the disabled delete button
  // would leave it on the page's body, and the next Tab would start over at
  // the window's first control. A focus the user moved meanwhile stays.
  useLayoutEffect(() => {
    if (!refocus) return;
    setRefocus(null);
    const active = document.activeElement;
    if (active && active !== document.body && active !== refocus.from && active.isConnected) return;
    const shownRows = list.current?.querySelectorAll<HTMLElement>("tbody tr[data-task-id]") ?? [];
    const row = shownRows[Math.min(refocus.index, shownRows.length - 1)];
    // The row's name, its keyboard stop; its tick box while the name is edited.
    const target = row?.querySelector<HTMLElement>('[data-testid="history-open"]') ?? row?.querySelector<HTMLElement>("input");
    if (target) target.focus();
    else if (list.current) {
      // Focusable only for this: a click into the table must not focus it.
      const element = list.current;
      element.tabIndex = -1;
      element.addEventListener("blur", () => element.removeAttribute("tabindex"), { once: true });
      element.focus();
    }
  }, [refocus]);

  const goToPage = (next: number) => {
    setPage(next);
    if (scroller.current) scroller.current.scrollTop = 0;
  };

  const toggle = (id: string) =>
    setSelection((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const open = (item: HistoryItem) => {
    if (!bridge || busy || renamingId === item.task_id) return;
    if (selection.size > 0) {
      if (!searching) toggle(item.task_id);
      return;
    }
    setHistoryReturnPosition({ page: effectivePage, scroll: scroller.current?.scrollTop ?? 0 });
    navigate(`/history/${encodeURIComponent(item.task_id)}`, { state: { from: "/history" } });
  };

  const startRename = (item: HistoryItem) => {
    setRenamingId(item.task_id);
    setEditedName(item.file_name);
    requestAnimationFrame(() => {
      renameInput.current?.focus();
      renameInput.current?.select();
    });
  };

  // Leaves the name editor with the focus on the record's name. The focus
  // leaves the field before the field goes: WebKit's web process aborts when
  // a focused field inside the table is removed while a screen reader is on.
  const leavingRename = useRef(false);
  const leaveRename = (item: HistoryItem) => {
    const field = renameInput.current;
    if (field && field === document.activeElement) {
      leavingRename.current = true;
      field.blur();
      leavingRename.current = false;
    }
    setRenamingId(null);
    nameToFocus.current = item.task_id;
  };
  // The record's name, once drawn again in the editor's place (after a save
  // that render comes later than the next frame).
  const nameToFocus = useRef<string | null>(null);
  useLayoutEffect(() => {
    const id = nameToFocus.current;
    if (id === null) return;
    const name = scroller.current?.querySelector<HTMLElement>(`tr[data-task-id="${CSS.escape(id)}"] [data-testid="history-open"]`);
    if (!name && renamingId !== null) return;
    nameToFocus.current = null;
    if (name && focusLost()) name.focus();
  });

  const saveRename = async (item: HistoryItem) => {
    if (savingRenameId || leavingRename.current) return;
    const name = editedName.trim();
    if (name === "") {
      toast.error(t("history:fileNameEmpty"));
      return;
    }
    if (name === item.file_name) {
      leaveRename(item);
      return;
    }
    setSavingRenameId(item.task_id);
    try {
      await renameHistoryRecord(item.task_id, name);
      useTaskStore.getState().renameHistoryRecord(item.task_id, name);
      leaveRename(item);
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      setSavingRenameId(null);
    }
  };

  const remove = async (ids: string[]) => {
    if (!bridge || busyRef.current || savingRenameId || ids.length === 0) return;
    busyRef.current = true;
    const from = document.activeElement;
    const index = Math.max(0, rows.findIndex((r) => ids.includes(r.task_id)));
    setDeleting(true);
    try {
      const outcome = await deleteRecords(ids, deleteHistoryRecord, (id) => useTaskStore.getState().removeHistoryRecord(id), errorMessage);
      setSelection((s) => {
        const next = new Set(s);
        for (const id of outcome.deleted) next.delete(id);
        return next;
      });
      if (outcome.failed > 0) {
        toast.error(
          ids.length === 1
            ? outcome.reason!
            : t("history:batchDeletePartial", { deleted: outcome.deleted.length, failed: outcome.failed, reason: outcome.reason }),
        );
      } else if (ids.length > 1) {
        toast.success(t("history:batchDeleteSuccess", { count: outcome.deleted.length }));
      }
    } finally {
      busyRef.current = false;
      setDeleting(false);
      setRefocus({ index, from });
    }
  };

  const batchExport = async (format: ExportFormat) => {
    if (!bridge || busyRef.current || savingRenameId || selected.length === 0) return;
    busyRef.current = true;
    setExporting(true);
    try {
      const folders = await platform.openDialog({ directory: true, multiple: false, title: t("history:batchExportDirectory") });
      const folder = Array.isArray(folders) ? folders[0] : folders;
      if (!folder) return;
      const outcome = await exportHistoryRecords(selected, folder, t("history:defaultFileName"), format);
      setSelection((s) => {
        const next = new Set(s);
        for (const id of outcome.exportedIds) next.delete(id);
        return next;
      });
      if (outcome.emptyCount > 0 || outcome.failedCount > 0) {
        toast.error(t("history:batchExportPartial", { exported: outcome.exportedIds.length, empty: outcome.emptyCount, failed: outcome.failedCount }));
      } else {
        toast.success(t("history:batchExportSuccess", { count: outcome.exportedIds.length }));
      }
    } catch {
      toast.error(t("history:exportFailed"));
    } finally {
      busyRef.current = false;
      setExporting(false);
    }
  };

  const dateFormat = useMemo(
    () => dateTimeFormat(currentLocale(), { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" }),
    // the language can change while the page is open
    [t],
  );

  const latest = useRef<RowActions>(null!);
  latest.current = {
    open,
    toggle,
    startRename,
    saveRename: (item) => void saveRename(item),
    // Saved once the focus has landed where it went: the save disables the
    // search field, which would otherwise refuse a click's focus.
    saveRenameOnBlur: (item) => {
      if (leavingRename.current) return;
      const save = saveRename;
      setTimeout(() => void save(item), 0);
    },
    cancelRename: (item) => leaveRename(item),
    editName: setEditedName,
    remove: (ids) => void remove(ids),
  };
  const rowActions = useMemo<RowActions>(
    () => ({
      open: (item) => latest.current.open(item),
      toggle: (id) => latest.current.toggle(id),
      startRename: (item) => latest.current.startRename(item),
      saveRename: (item) => latest.current.saveRename(item),
      saveRenameOnBlur: (item) => latest.current.saveRenameOnBlur(item),
      cancelRename: (item) => latest.current.cancelRename(item),
      editName: (name) => latest.current.editName(name),
      remove: (ids) => latest.current.remove(ids),
    }),
    [],
  );

  if (history.length === 0) {
    return (
      <div
        ref={list as RefObject<HTMLDivElement>}
        className="flex h-full flex-col items-center justify-center gap-3 text-gray-500 outline-none"
        data-testid="history-empty"
      >
        <HiddenPageHeading>{t("common:nav.history")}</HiddenPageHeading>
        <History className="h-10 w-10" />
        <p className="text-sm">{t("history:empty")}</p>
      </div>
    );
  }

  const selectBoxesDisabled = busy || searching || !bridge;
  const allOnPage = rows.length > 0 && pageSelected === rows.length;

  return (
    <div ref={scroller} className="h-full overflow-y-auto px-8" style={toastClearance} data-testid="history-page">
      <HiddenPageHeading>{t("common:nav.history")}</HiddenPageHeading>
      <div className="flex min-h-[40px] items-center gap-2 py-2">
        <div className="min-w-0 flex-1 text-sm text-gray-700" data-testid="selected-count">
          {selected.length > 0 && t("history:selectedCount", { count: selected.length })}
        </div>
        {/* 288 px at its 14 px text, in its text's own unit: a window zoomed out
            until the engine's smallest font size applies widens it with its hint. */}
        <label className="relative block w-[calc(288em/14)] text-sm">
          <Search className="pointer-events-none absolute left-2.5 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
          <input
            ref={search}
            type="search"
            value={searchText}
            placeholder={t("history:searchHistory")}
            aria-label={t("history:searchHistory")}
            disabled={!bridge || busy || savingRenameId !== null}
            onChange={(e) => {
              setSearchText(e.target.value);
              setSelection((s) => (s.size === 0 ? s : new Set()));
              setPage(1);
            }}
            className="h-8 w-full rounded-md border border-gray-200 bg-surface pl-8 pr-2 text-sm text-gray-900 focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-0 focus-visible:outline-primary"
          />
        </label>
        <ExportMenu
          iconOnly
          label={t("history:batchExport")}
          disabled={selected.length === 0 || busy || savingRenameId !== null}
          status={exporting ? "exporting" : "idle"}
          onSelect={(f) => void batchExport(f)}
        />
        <button
          type="button"
          className={iconButton}
          title={deleting ? t("history:deleting") : t("history:batchDelete")}
          aria-label={deleting ? t("history:deleting") : t("history:batchDelete")}
          disabled={selected.length === 0 || busy || savingRenameId !== null}
          onClick={() => void remove(selected.map((h) => h.task_id))}
        >
          {deleting ? <Loader2 className="h-4 w-4 animate-spin" /> : <Trash2 className="h-4 w-4" />}
        </button>
      </div>
      <table ref={list as RefObject<HTMLTableElement>} className="w-full table-fixed border-collapse text-sm">
        <colgroup>
          <col style={{ width: 24 }} />
          <col style={{ width: 40 }} />
          <col />
          {/* wide enough for a whole time in every language, even in the smallest window */}
          <col style={{ width: "max(25%, 11rem)" }} />
          <col style={{ width: 112 }} />
        </colgroup>
        <thead>
          <tr className="border-b border-gray-200 text-left text-xs font-medium text-gray-500">
            <th className="py-2">
              <input
                type="checkbox"
                aria-label={t("history:selectAll")}
                checked={allOnPage}
                ref={(el) => {
                  if (el) el.indeterminate = pageSelected > 0 && !allOnPage;
                }}
                disabled={selectBoxesDisabled || rows.length === 0}
                onChange={() =>
                  setSelection((s) => {
                    const next = new Set(s);
                    for (const r of rows) {
                      if (allOnPage) next.delete(r.task_id);
                      else next.add(r.task_id);
                    }
                    return next;
                  })
                }
              />
            </th>
            <th colSpan={2} className="py-2 pl-2 font-medium">
              {t("history:column.name")}
            </th>
            <th className="py-2 font-medium">{t("history:column.completedAt")}</th>
            <th className="py-2 text-right font-medium">{t("history:column.actions")}</th>
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && (
            <tr>
              <td colSpan={5} className="py-8 text-center text-gray-500" data-testid="history-no-rows">
                {searching ? t("history:loading") : t("history:noSearchResults")}
              </td>
            </tr>
          )}
          {rows.map((item) => {
            const editing = renamingId === item.task_id;
            return (
              <HistoryRow
                key={item.task_id}
                item={item}
                checked={selection.has(item.task_id)}
                selectDisabled={selectBoxesDisabled}
                editing={editing}
                editedName={editing ? editedName : ""}
                saving={savingRenameId === item.task_id}
                showActions={selection.size === 0 && !editing}
                renameDisabled={!bridge || busy}
                deleteDisabled={!bridge || busy || savingRenameId !== null}
                dateFormat={dateFormat}
                renameInput={renameInput}
                actions={rowActions}
              />
            );
          })}
        </tbody>
      </table>
      {count > 1 && <Pagination page={effectivePage} count={count} disabled={busy || searching} onPage={goToPage} />}
    </div>
  );
}
