// The history list and the result page in Chromium, against the mock bridge
// built from the interface's command table.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { buildDir, launchChromium, root, serveInterface } from "./driver.mjs";
import { mockBridgeScript } from "./mock_bridge.mjs";

const shots = path.join(buildDir, "e2e-screenshots");

const record = (n) => ({
  task_id: `t${n}`,
  file_path: `/media/rec-${n}.wav`,
  file_name: `rec-${n}.wav`,
  file_kind: n % 5 === 0 ? "video" : "audio",
  file_size: 1000,
  created_at_ms: 1_700_000_000_000 - n * 60_000,
  completed_at_ms: 1_700_000_000_000 - n * 60_000,
  preview: "",
});

const segment = (id, start, end, speaker, text, speaker_name = null) => ({ id, start_ms: start, end_ms: end, speaker, speaker_name, text });
const TRANSCRIPT = {
  task_id: "t1",
  file_path: "/media/meeting.final.m4a",
  file_name: "meeting.final.m4a",
  file_kind: "audio",
  file_size: 1000,
  created_at_ms: 1,
  completed_at_ms: 2,
  segments: [
    segment("s0", 0, 1500, 1, "Hello"),
    segment("s1", 1600, 3000, 1, "world."),
    segment("s2", 9000, 11_000, 2, "The budget is fine."),
    segment("s3", 12_000, 14_000, 1, "Good, the budget."),
    segment("s4", 15_000, 16_000, 1, "   "),
  ],
};

describe("history and result pages in Chromium", { timeout: 300_000 }, () => {
  let server;
  let browser;
  let base;

  before(async () => {
    mkdirSync(shots, { recursive: true });
    server = await serveInterface();
    base = `http://127.0.0.1:${server.address().port}`;
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close().catch(() => undefined);
    server?.close();
  });

  async function open({ answers = {}, shell = {}, scheme = "light", path: start } = {}) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1100, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    await page.addInitScript(mockBridgeScript({ answers, shell }));
    await page.goto(`${base}/`);
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "shell:window.set_focus"));
    if (start) await go(page, start);
    return page;
  }
  const go = (page, to) => page.evaluate((p) => window.__PMX_NAVIGATE__(p), to);
  const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter(([c]) => c === n).map(([, a]) => a), name);
  const closeAll = async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__mock.refused), []);
    await page.context().close();
  };
  const shot = async (page, name, theme) => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(shots, `${name}-${theme}.png`) });
  };
  const rowNames = (page) => page.locator("tbody tr[data-task-id]").evaluateAll((rows) => rows.map((r) => r.dataset.taskId));

  it("pages 250 records as 100, 100 and 50; the page field clamps and restores", async () => {
    const history = Array.from({ length: 250 }, (_, i) => record(i));
    const page = await open({ answers: { list_history: history }, path: "/history" });
    await page.getByTestId("history-page").waitFor();
    assert.equal((await rowNames(page)).length, 100);
    const field = page.getByRole("textbox", { name: "Page number" });
    await page.getByRole("button", { name: "Next page" }).click();
    assert.equal((await rowNames(page))[0], "t100");
    await field.fill("7");
    await field.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("tbody tr[data-task-id]").length === 50);
    assert.equal(await field.inputValue(), "3");
    assert.ok(await page.getByRole("button", { name: "Next page" }).isDisabled());
    await field.fill("0");
    await field.press("Enter");
    assert.equal(await field.inputValue(), "3");
    await closeAll(page);
  });

  it("sends one search for fast typing and none for a cleared field; results keep history order", async () => {
    const history = Array.from({ length: 5 }, (_, i) => record(i));
    const page = await open({ answers: { list_history: history, search_history: ({ query }) => (query === "budget" ? ["t3", "t1"] : []) }, path: "/history" });
    const search = page.getByRole("searchbox", { name: "Search titles or transcript text" });
    await search.pressSequentially("budget", { delay: 30 });
    await page.waitForFunction(() => document.querySelectorAll("tbody tr[data-task-id]").length === 2);
    assert.deepEqual(await rowNames(page), ["t1", "t3"]);
    assert.deepEqual(await calls(page, "search_history"), [{ query: "budget" }]);
    await search.fill("nothing");
    await page.getByTestId("history-no-rows").filter({ hasText: "No matching records" }).waitFor();
    await search.fill("   ");
    await page.waitForTimeout(400);
    assert.equal((await calls(page, "search_history")).length, 2);
    assert.equal((await rowNames(page)).length, 5);
    await closeAll(page);
  });

  it("deletes a selection one by one, reports a partial failure and keeps the failed record selected", async () => {
    const history = Array.from({ length: 4 }, (_, i) => record(i));
    const page = await open({
      answers: {
        list_history: history,
        delete_history_record: ({ taskId }) => (taskId === "t1" ? Promise.reject({ code: "410900", message: "历史记录存储失败" }) : null),
      },
      path: "/history",
    });
    for (const n of [0, 1, 2]) await page.getByRole("checkbox", { name: `Select rec-${n}.wav` }).check();
    await page.getByTestId("selected-count").filter({ hasText: "3 selected" }).waitFor();
    await page.getByRole("button", { name: "Delete selected" }).click();
    await page.getByRole("alert").filter({ hasText: /^Deleted 2; 1 failed: / }).waitFor();
    assert.deepEqual(await rowNames(page), ["t1", "t3"]);
    assert.ok(await page.getByRole("checkbox", { name: "Select rec-1.wav" }).isChecked());
    assert.deepEqual((await calls(page, "delete_history_record")).map((a) => a.taskId), ["t0", "t1", "t2"]);
    await closeAll(page);
  });

  it("puts the focus after a delete on the row that took the deleted one's place, else on the list", async () => {
    const cases = [
      // what is deleted and how, what has the focus afterwards
      { what: "a selection in the middle", select: [1, 2], focused: "row t3" },
      { what: "a selection at the end", select: [2, 3], focused: "row t1" },
      { what: "a row by its own button", row: 0, focused: "row t1" },
      { what: "the last row by its own button", row: 3, focused: "row t2" },
      { what: "everything", select: [0, 1, 2, 3], focused: "the empty list" },
      { what: "every match of a search", search: "budget", select: [1, 3], focused: "the list" },
    ];
    for (const c of cases) {
      const page = await open({
        answers: { list_history: [0, 1, 2, 3].map(record), delete_history_record: null, search_history: () => ["t1", "t3"] },
        path: "/history",
      });
      await page.getByTestId("history-page").waitFor();
      if (c.search) {
        await page.getByRole("searchbox").fill(c.search);
        await page.waitForFunction(() => document.querySelectorAll("tbody tr[data-task-id]").length === 2);
      }
      for (const n of c.select ?? []) await page.getByRole("checkbox", { name: `Select rec-${n}.wav` }).check();
      // Pressed from the keyboard, as its user would.
      const button = c.select
        ? page.getByRole("button", { name: "Delete selected" })
        : page.locator(`tr[data-task-id="t${c.row}"]`).getByRole("button", { name: "Delete transcription" });
      await button.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction((n) => window.__mock.calls.filter(([cmd]) => cmd === "delete_history_record").length === n, c.select?.length ?? 1);
      const focused = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          if (el?.dataset.testid === "history-open") return `row ${el.closest("tr").dataset.taskId}`;
          if (el?.dataset.testid === "history-empty") return "the empty list";
          if (el?.tagName === "TABLE") return "the list";
          return el?.outerHTML.slice(0, 80) ?? "nothing";
        });
      // Done: the deleted rows gone and the delete button no longer busy.
      const gone = (c.select ?? [c.row]).map((n) => `t${n}`);
      await page.waitForFunction(
        (ids) => ids.every((id) => !document.querySelector(`tr[data-task-id="${id}"]`)) && !document.querySelector('[aria-label="Deleting..."]'),
        gone,
      );
      assert.equal(await focused(), c.focused, c.what);
      if (c.focused.startsWith("row")) {
        // The next Tab goes on from there, not from the window's first control.
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement.closest("tr")?.dataset.taskId), c.focused.slice(4), c.what);
      }
      await closeAll(page);
    }
  });

  it("draws the focus on the search, page and rename fields as a 2-px outline of 3:1 against the page, in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      const page = await open({ scheme, answers: { list_history: Array.from({ length: 150 }, (_, i) => record(i)) }, path: "/history" });
      await page.getByTestId("history-page").waitFor();
      const row = page.locator('tr[data-task-id="t0"]');
      const fields = {
        search: async () => page.getByRole("searchbox", { name: "Search titles or transcript text" }),
        page: async () => page.getByRole("textbox", { name: "Page number" }),
        rename: async () => {
          await row.hover();
          await row.getByRole("button", { name: "Rename" }).click();
          return row.getByRole("textbox", { name: "Rename" });
        },
      };
      for (const [what, find] of Object.entries(fields)) {
        const field = await find();
        await field.focus();
        const ring = await field.evaluate((el) => {
          const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
          const luminance = ([r, g, b]) =>
            [r, g, b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
          const style = getComputedStyle(el);
          // What the outline is drawn over: the first painted background outside the field.
          let under = el.parentElement;
          while (under && (rgb(getComputedStyle(under).backgroundColor)[3] === 0 || getComputedStyle(under).backgroundColor === "transparent")) under = under.parentElement;
          const colour = rgb(style.outlineColor);
          const behind = rgb(getComputedStyle(under ?? document.documentElement).backgroundColor);
          const [light, dark] = [luminance(colour), luminance(behind)].sort((a, b) => b - a);
          return {
            style: style.outlineStyle,
            width: parseFloat(style.outlineWidth),
            opaque: colour.length < 4 || colour[3] === 1,
            contrast: (light + 0.05) / (dark + 0.05),
          };
        });
        assert.notEqual(ring.style, "none", `${scheme} ${what}`);
        assert.ok(ring.width >= 2 && ring.opaque, `${scheme} ${what}: ${JSON.stringify(ring)}`);
        assert.ok(ring.contrast >= 3, `${scheme} ${what}: ${JSON.stringify(ring)}`);
      }
      await closeAll(page);
    }
  });

  it("renames inline: empty refused, unchanged sends nothing, a new name is stored", async () => {
    const page = await open({ answers: { list_history: [record(0), record(1)], rename_history_record: null }, path: "/history" });
    const row = page.locator('tr[data-task-id="t0"]');
    await row.hover();
    await row.getByRole("button", { name: "Rename" }).click();
    const field = row.getByRole("textbox", { name: "Rename" });
    assert.equal(await field.inputValue(), "rec-0.wav");
    await shot(page, "history-rename", "light");
    await field.fill("  ");
    await field.press("Enter");
    await page.getByRole("alert").filter({ hasText: "File name cannot be empty" }).waitFor();
    await field.fill("rec-0.wav");
    await field.press("Enter");
    await field.waitFor({ state: "detached" });
    assert.equal((await calls(page, "rename_history_record")).length, 0);
    await row.hover();
    await row.getByRole("button", { name: "Rename" }).click();
    await field.fill(" Board meeting ");
    await field.press("Enter");
    await row.getByText("Board meeting", { exact: true }).waitFor();
    assert.deepEqual(await calls(page, "rename_history_record"), [{ taskId: "t0", fileName: "Board meeting" }]);
    await closeAll(page);
  });

  it("keeps the name field focused while its name is saved, refusing keys, its editable state unchanged", async () => {
    const page = await open({
      answers: { list_history: [record(0)], rename_history_record: () => new Promise((resolve) => (window.__saveRename = resolve)) },
      path: "/history",
    });
    const row = page.locator('tr[data-task-id="t0"]');
    await row.hover();
    await row.getByRole("button", { name: "Rename" }).click();
    const field = row.getByRole("textbox", { name: "Rename" });
    await field.fill("Board meeting");
    await field.press("Enter");
    await page.waitForFunction(() => typeof window.__saveRename === "function");
    assert.equal(await field.getAttribute("aria-disabled"), "true");
    await page.keyboard.type("xyz");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Escape");
    const state = await field.evaluate((el) => ({ value: el.value, focused: el === document.activeElement, readOnly: el.readOnly, disabled: el.disabled }));
    assert.deepEqual(state, { value: "Board meeting", focused: true, readOnly: false, disabled: false });
    await page.evaluate(() => window.__saveRename(null));
    await row.getByText("Board meeting", { exact: true }).waitFor();
    assert.deepEqual(await calls(page, "rename_history_record"), [{ taskId: "t0", fileName: "Board meeting" }]);
    await closeAll(page);
  });

  it("opens a record and comes back to the same page and scroll position", async () => {
    const history = Array.from({ length: 250 }, (_, i) => record(i));
    const page = await open({ answers: { list_history: history, get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x" }, path: "/history" });
    await page.getByRole("button", { name: "Next page" }).click();
    // A row in view at that position, clicked without scrolling.
    await page.getByTestId("history-page").evaluate((el) => {
      el.scrollTop = 600;
      const box = el.getBoundingClientRect();
      [...el.querySelectorAll("tr[data-task-id]")].find((r) => r.getBoundingClientRect().top > box.top + 100).click();
    });
    await page.getByRole("region", { name: "Original transcript" }).waitFor();
    await page.getByRole("region", { name: "Original transcript" }).getByRole("button", { name: "Close" }).click();
    await page.getByTestId("history-page").waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="history-page"]')?.scrollTop === 600);
    assert.equal(await page.getByRole("textbox", { name: "Page number" }).inputValue(), "2");
    await closeAll(page);
  });

  it("opens a record from the keyboard: the row's name is a Tab stop that Enter and Space open", async () => {
    for (const key of ["Enter", "Space"]) {
      const page = await open({ answers: { list_history: [record(1), record(2)], get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x" }, path: "/history" });
      const name = page.locator('tr[data-task-id="t2"]').getByTestId("history-open");
      // Reached by Tab from the row's tick box, as a keyboard user would.
      await page.locator('tr[data-task-id="t2"] input[type=checkbox]').focus();
      await page.keyboard.press("Tab");
      assert.equal(await name.evaluate((el) => el === document.activeElement), true, key);
      assert.equal(await name.evaluate((el) => getComputedStyle(el).boxShadow !== "none"), true, `${key}: a visible focus ring`);
      await page.keyboard.press(key);
      await page.getByRole("region", { name: "Original transcript" }).waitFor();
      assert.equal((await calls(page, "get_transcription_result")).at(-1).taskId, "t2", key);
      await closeAll(page);
    }
  });

  it("edits a paragraph: the change goes to its segment; Escape keeps the stored text", async () => {
    const page = await open({
      answers: { list_history: [record(1)], get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x", update_transcription_segment_texts: null },
      path: "/history/t1",
    });
    const first = page.locator('[data-group-index="0"]');
    await first.waitFor();
    assert.equal(await first.textContent(), "Hello world.");
    await first.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Bye");
    await page.keyboard.press("Escape");
    assert.equal(await first.textContent(), "Hello world.");
    assert.equal((await calls(page, "update_transcription_segment_texts")).length, 0);
    await first.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Bye");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "update_transcription_segment_texts"));
    assert.deepEqual(await calls(page, "update_transcription_segment_texts"), [{ taskId: "t1", edits: [{ id: "s1", text: "world. Bye" }] }]);
    await page.waitForFunction(() => document.querySelector('[data-group-index="0"]')?.textContent === "Hello world. Bye");
    await closeAll(page);
  });

  it("names each paragraph's field by its speaker and time, in the interface's language", async () => {
    const transcript = { ...TRANSCRIPT, segments: [...TRANSCRIPT.segments, segment("s5", 20_000, 21_000, null, "No one speaks.")] };
    for (const locale of ["en", "zh-Hans", "ja"]) {
      const texts = JSON.parse(readFileSync(path.join(root, `web/src/locales/${locale}/history.json`), "utf8"));
      const text = (key, values) => texts[key].replace(/\{\{(\w+)\}\}/g, (_, k) => values[k]);
      const speaker = (n) => text("speakerNumber", { number: n });
      const page = await open({
        answers: { get_ui_locale: locale, list_history: [record(1)], get_transcription_result: transcript, allow_source_playback: "http://127.0.0.1:9/x" },
        path: "/history/t1",
      });
      await page.locator('[data-group-index="3"]').waitFor();
      const fields = await page.locator("[data-group-index]").evaluateAll((els) => els.map((el) => [el.getAttribute("role"), el.getAttribute("aria-label"), el.textContent]));
      assert.deepEqual(
        fields,
        [
          ["textbox", text("paragraphBySpeaker", { speaker: speaker(1), time: "00:00" }), "Hello world."],
          ["textbox", text("paragraphBySpeaker", { speaker: speaker(2), time: "00:09" }), "The budget is fine."],
          ["textbox", text("paragraphBySpeaker", { speaker: speaker(1), time: "00:12" }), "Good, the budget."],
          ["textbox", text("paragraphAt", { time: "00:20" }), "No one speaks."],
        ],
        locale,
      );
      await page.getByRole("textbox", { name: text("paragraphBySpeaker", { speaker: speaker(2), time: "00:09" }), exact: true }).waitFor();
      await closeAll(page);
    }
  });

  it("keeps typed text after a failed save and retries on the next blur", async () => {
    const page = await open({
      answers: {
        list_history: [record(1)],
        get_transcription_result: TRANSCRIPT,
        allow_source_playback: "http://127.0.0.1:9/x",
        update_transcription_segment_texts: () => (window.__fail-- > 0 ? Promise.reject({ code: "410900", message: "x" }) : null),
      },
      path: "/history/t1",
    });
    await page.evaluate(() => (window.__fail = 1));
    const second = page.locator('[data-group-index="1"]');
    await second.click();
    await page.keyboard.press("Home");
    await page.keyboard.type("Now ");
    await page.keyboard.press("Enter");
    await page.getByRole("alert").waitFor();
    assert.equal(await second.textContent(), "Now The budget is fine.");
    await second.click();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__mock.calls.filter(([c]) => c === "update_transcription_segment_texts").length === 2);
    assert.deepEqual((await calls(page, "update_transcription_segment_texts"))[1], { taskId: "t1", edits: [{ id: "s2", text: "Now The budget is fine." }] });
    await closeAll(page);
  });

  it("finds with Ctrl+F, steps with Enter and Shift+Enter, replaces all in one call", async () => {
    const page = await open({
      answers: { list_history: [record(1)], get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x", update_transcription_segment_texts: null },
      path: "/history/t1",
    });
    await page.locator('[data-group-index="0"]').waitFor();
    await page.keyboard.press("Control+f");
    const input = page.getByRole("textbox", { name: "Find" });
    await input.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Find");
    await page.keyboard.type("BUDGET");
    const counter = page.getByTestId("find-counter");
    await counter.filter({ hasText: "1/2" }).waitFor();
    await page.keyboard.press("Enter");
    await counter.filter({ hasText: "2/2" }).waitFor();
    await page.keyboard.press("Shift+Enter");
    await counter.filter({ hasText: "1/2" }).waitFor();
    await page.getByRole("button", { name: "Replace", exact: true }).first().click();
    await page.getByRole("textbox", { name: "Replace with" }).fill("plan");
    await shot(page, "result-find", "light");
    await page.getByRole("button", { name: "Replace all" }).click();
    await page.getByRole("status").filter({ hasText: "Replaced 2 matches" }).waitFor();
    assert.deepEqual(await calls(page, "update_transcription_segment_texts"), [
      { taskId: "t1", edits: [{ id: "s3", text: "Good, the plan." }, { id: "s2", text: "The plan is fine." }] },
    ]);
    await counter.filter({ hasText: "0/0" }).waitFor();
    await input.focus();
    await page.keyboard.press("Escape");
    await page.getByTestId("find-bar").waitFor({ state: "detached" });
    await closeAll(page);
  });

  it("draws a long transcript near the view; find and an edit reach a paragraph far below, scrolling reaches the end", async () => {
    // Speakers alternate, so every segment is a paragraph of its own.
    const segments = Array.from({ length: 1000 }, (_, i) => segment(`s${i}`, i * 1000, i * 1000 + 900, 1 + (i % 2), i === 900 ? "needle 900" : `line ${i}`));
    const page = await open({
      answers: { list_history: [record(2)], get_transcription_result: { ...TRANSCRIPT, task_id: "t2", segments }, update_transcription_segment_texts: null },
      path: "/history/t2",
    });
    await page.locator('[data-group-index="0"]').waitFor();
    const drawn = () => page.locator("[data-paragraph]").count();
    assert.ok((await drawn()) < 1000, `${await drawn()} paragraphs drawn`);
    assert.equal(await page.locator('[data-paragraph="900"]').count(), 0);
    await page.keyboard.press("Control+f");
    await page.getByRole("textbox", { name: "Find" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Find");
    await page.keyboard.type("needle");
    await page.getByTestId("find-counter").filter({ hasText: "1/1" }).waitFor();
    // The current match is drawn and scrolled into the list's view.
    await page.waitForFunction(() => {
      const mark = document.querySelector('[data-paragraph="900"] mark[data-current]');
      const list = document.querySelector('[data-testid="paragraph-list"]');
      if (!mark || !list) return false;
      const m = mark.getBoundingClientRect();
      const l = list.getBoundingClientRect();
      return m.top >= l.top && m.bottom <= l.bottom;
    });
    await page.keyboard.press("Escape");
    const paragraph = page.locator('[data-group-index="900"]');
    await paragraph.click();
    await page.keyboard.press("End");
    await page.keyboard.type("!");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__mock.calls.some(([c]) => c === "update_transcription_segment_texts"));
    assert.deepEqual(await calls(page, "update_transcription_segment_texts"), [{ taskId: "t2", edits: [{ id: "s900", text: "needle 900!" }] }]);
    // Scrolling draws the paragraphs it comes to, down to the last.
    await page.waitForFunction(() => {
      const list = document.querySelector('[data-testid="paragraph-list"]');
      list.scrollTop = list.scrollHeight;
      return document.querySelector('[data-paragraph="999"]') !== null;
    });
    await closeAll(page);
  });

  it("renames a speaker with apply-to-all; Escape returns focus to the label", async () => {
    const page = await open({
      answers: {
        list_history: [record(1)],
        get_transcription_result: TRANSCRIPT,
        allow_source_playback: "http://127.0.0.1:9/x",
        rename_transcription_speaker: () => ["s0", "s1", "s3"],
      },
      path: "/history/t1",
    });
    const label = page.getByRole("button", { name: "Rename speaker: Speaker 1" }).first();
    await label.click();
    const popover = page.getByTestId("speaker-rename");
    await popover.waitFor();
    await page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Rename speaker: Speaker 1");
    await label.click();
    await popover.getByRole("textbox").fill("  Ann ");
    await shot(page, "result-rename", "light");
    await page.keyboard.press("Enter");
    await popover.waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "rename_transcription_speaker"), [{ taskId: "t1", segmentIds: ["s0", "s1"], name: "Ann", applyToAll: true }]);
    assert.equal(await page.getByRole("button", { name: "Rename speaker: Ann" }).count(), 2);
    await closeAll(page);
  });

  it("copies with times and labels, exports SRT through the save dialog, by keys", async () => {
    const page = await open({
      answers: { list_history: [record(1)], get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x" },
      shell: { "dialog.save": "/home/user/out.srt" },
      path: "/history/t1",
    });
    await page.getByRole("button", { name: "Copy text" }).click();
    await page.getByRole("status").filter({ hasText: "Transcript copied" }).waitFor();
    assert.deepEqual(await calls(page, "shell:clipboard.write_text"), [
      { text: "[00:00] Speaker 1\nHello world.\n\n[00:09] Speaker 2\nThe budget is fine.\n\n[00:12] Speaker 1\nGood, the budget." },
    ]);
    const exportButton = page.getByRole("button", { name: "Export" });
    await exportButton.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "SRT subtitles" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Export");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "Exported" }).waitFor();
    const [dialog] = await calls(page, "shell:dialog.save");
    assert.deepEqual(dialog, { title: "Export", defaultPath: "meeting.final.srt", filters: [{ name: "SRT subtitles", extensions: ["srt"] }] });
    const [write] = await calls(page, "shell:fs.write_file");
    assert.equal(write.path, "/home/user/out.srt");
    assert.equal(Buffer.from(write.base64, "base64").toString("utf8").slice(0, 31), "\uFEFF1\r\n00:00:00,000 --> 00:00:01,5");
    assert.deepEqual(await calls(page, "track_event"), [{ name: "result_copy", props: {} }, { name: "result_export", props: { format: "srt" } }]);
    await closeAll(page);
  });

  it("shows a toast where it covers no control, and ends a page's toast when the user leaves the page", async () => {
    const page = await open({
      answers: { list_history: [record(1)], get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x" },
      shell: { "clipboard.write_text": { reject: "no clipboard" } },
      path: "/history/t1",
    });
    await page.getByRole("button", { name: "Copy text" }).click();
    const toast = page.getByRole("alert").filter({ has: page.getByRole("button", { name: "Dismiss notification" }) });
    await toast.waitFor();
    await shot(page, "result-toast", "light");
    // No control of the page under the toast: a second click on Copy or
    // Export reaches the button, not the toast.
    const covered = await toast.evaluate((box) => {
      const t = box.getBoundingClientRect();
      return [...document.querySelectorAll("button, input, select, textarea, a[href], [tabindex='0']")]
        .filter((el) => !box.contains(el))
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
        })
        .map((el) => el.getAttribute("aria-label") ?? el.textContent.trim());
    });
    assert.deepEqual(covered, []);
    // The toast is the page's once a navigation under way could have drawn (two frames).
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    await page.getByRole("region", { name: "Original transcript" }).getByRole("button", { name: "Close" }).click();
    await page.getByTestId("history-page").waitFor();
    await toast.waitFor({ state: "detached" });
    await closeAll(page);
  });

  it("without the source file shows the player error and keeps the transcript usable", async () => {
    for (const scheme of ["light", "dark"]) {
      const page = await open({
        scheme,
        answers: {
          list_history: [record(1)],
          get_transcription_result: TRANSCRIPT,
          allow_source_playback: { reject: { code: "410009", message: "原文件不存在" } },
          update_transcription_segment_texts: null,
        },
        path: "/history/t1",
      });
      await page.getByTestId("player-time").filter({ hasText: "Original file not found" }).waitFor();
      assert.ok(await page.getByRole("button", { name: "Play", exact: true }).isDisabled());
      await shot(page, "result-playback-error", scheme);
      assert.ok(await page.getByRole("button", { name: "Copy text" }).isEnabled());
      assert.ok(await page.getByRole("button", { name: "Find" }).isEnabled());
      await closeAll(page);
    }
  });

  it("shows a load failure with retry, and an empty transcript with nothing to find, copy or export", async () => {
    const page = await open({
      answers: {
        list_history: [record(1)],
        get_transcription_result: () => (window.__empty ? { ...window.__empty } : Promise.reject({ code: "410004", message: "转录结果不存在" })),
        allow_source_playback: "http://127.0.0.1:9/x",
      },
    });
    await go(page, "/history/t1");
    await page.getByRole("alert").filter({ hasText: "Transcription result does not exist" }).waitFor();
    await page.evaluate((t) => (window.__empty = t), { ...TRANSCRIPT, segments: [] });
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("No content to export").waitFor();
    for (const name of ["Find", "Copy text", "Export"]) assert.ok(await page.getByRole("button", { name, exact: true }).isDisabled(), name);
    await closeAll(page);
  });

  it("saves screenshots of the history page in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      let page = await open({ scheme, path: "/history" });
      await page.getByTestId("history-empty").waitFor();
      await shot(page, "history-empty", scheme);
      await closeAll(page);
      page = await open({ scheme, answers: { list_history: Array.from({ length: 12 }, (_, i) => record(i)) }, path: "/history" });
      await page.getByTestId("history-page").waitFor();
      await shot(page, "history-list", scheme);
      await page.getByRole("checkbox", { name: "Select rec-2.wav" }).check();
      await shot(page, "history-selection", scheme);
      await closeAll(page);
      page = await open({ scheme, answers: { list_history: [record(1)], get_transcription_result: TRANSCRIPT, allow_source_playback: "http://127.0.0.1:9/x" }, path: "/history/t1" });
      await page.locator('[data-group-index="0"]').waitFor();
      await shot(page, "result-speakers", scheme);
      await closeAll(page);
    }
  });
});
