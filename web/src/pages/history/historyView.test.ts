import { describe, expect, it } from "vitest";
import type { HistoryItem } from "../../features/contract";
import { committedPage, deleteRecords, pageCount, pageRows, shownRecords } from "./historyView";

const item = (n: number): HistoryItem => ({
  task_id: `t${n}`,
  file_path: `/m/${n}.wav`,
  file_name: `${n}.wav`,
  file_kind: "audio",
  file_size: null,
  created_at_ms: n,
  completed_at_ms: n,
  preview: "",
});

describe("history page arithmetic", () => {
  const records = Array.from({ length: 250 }, (_, i) => item(i));

  it("splits 250 records into pages of 100, 100 and 50, and clamps a page past the end", () => {
    expect(pageCount(250)).toBe(3);
    expect(pageCount(0)).toBe(1);
    expect([1, 2, 3].map((p) => pageRows(records, p).rows.length)).toEqual([100, 100, 50]);
    expect(pageRows(records, 3).rows[0].task_id).toBe("t200");
    expect(pageRows(records.slice(0, 120), 3)).toMatchObject({ effectivePage: 2 });
  });

  it.each([
    ["7", 1, 3],
    ["2", 1, 2],
    ["1", 1, null],
    ["0", 2, null],
    ["", 2, null],
    ["x", 2, null],
    ["99999999999999999999", 1, null],
  ])("page field %j on page %s commits to %s", (text, current, target) => {
    expect(committedPage(text, current, 3)).toBe(target);
  });

  it("shows the search result's records in history order, and everything without a query", () => {
    const search = { query: "x", ids: new Set(["t5", "t1"]) };
    expect(shownRecords(records, "x", search).map((h) => h.task_id)).toEqual(["t1", "t5"]);
    expect(shownRecords(records, "", search)).toHaveLength(250);
    expect(shownRecords(records, "x", null)).toHaveLength(250);
  });

  it("deletes one after another, keeps going after a failure and reports the first reason", async () => {
    const removed: string[] = [];
    const outcome = await deleteRecords(
      ["a", "b", "c", "d"],
      async (id) => {
        if (id === "b") throw new Error("locked");
        if (id === "d") throw new Error("second reason");
      },
      (id) => removed.push(id),
      (e) => (e as Error).message,
    );
    expect(outcome).toEqual({ deleted: ["a", "c"], failed: 2, reason: "locked" });
    expect(removed).toEqual(["a", "c"]);
  });
});
