/*
 * Checks the repository's calls one by one against a real SQLite database. Most tests save
 * transcripts built by the fixture, make a change through the repository and read the outcome back
 * through it. Where that would not prove enough, they count rows over a separate connection or use
 * one to age a timestamp, drop a table or store a bad value. Refusals are told apart by error
 * code, storage failures also by the prefix of their field text, and captured logs show which of
 * them are logged as failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "history/repository_fixture.hpp"
#include "support/log_capture.hpp"

namespace pmx::history {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using test::RepositoryTest;
using test::transcript;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Lets the search test compare ids without relying on the order in which search returns them.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Compares the complete record, so a field that is lost or changed on the way through the database
// shows up. The segments differ in speaker and name to cover set and unset values.
TEST_F(RepositoryTest, SavedTranscriptReadsBackWholeInGivenOrder) {
  auto result = transcript("t1", {"first", "second", "third"});
  // Out of time order on purpose: the list order is the stored order.
  result.segments[0].start_ms = 5000;
  // The first segment now runs from 5000 to 6000 while the second still starts at 1000, so sorting
  // by time would break the comparison below.
  result.segments[0].end_ms = 6000;
  result.segments[1].speaker = 2;
  result.segments[2].speaker_name = "Ann";
  result.segments[2].speaker = 15;
  result.file_kind = FileKind::Video;
  // The optional size must come back as absent, not as zero.
  result.file_size.reset();
  save_ok(result);

  auto got = repo_->get("t1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, result);
  EXPECT_EQ(repo_->file_path("t1").value(), std::optional<std::string>("/media/meeting.wav"));

  // A transcript without segments is a valid record and must differ from an unknown id, which
  // gives no record at all.
  auto empty = transcript("t2", {});
  save_ok(empty);
  auto got_empty = repo_->get("t2");
  ASSERT_TRUE(got_empty && *got_empty);
  EXPECT_TRUE((*got_empty)->segments.empty());

  // An unknown id is not an error for these reads: each succeeds with an empty optional or a
  // default summary.
  EXPECT_EQ(repo_->get("never").value(), std::nullopt);
  EXPECT_EQ(repo_->file_path("never").value(), std::nullopt);
  EXPECT_EQ(repo_->summary("never").value(), TranscriptSummary{});
}

// The third of four segments is invalid, so the record and two segments come before it in the
// save. The empty tables at the end show that none of this is kept.
TEST_F(RepositoryTest, SaveStoresNothingWhenASegmentIsRefused) {
  pmx::test::LogCapture logs;
  auto result = transcript("bad", {"a", "b", "c", "d"});
  result.segments[2].start_ms = 9000;
  result.segments[2].end_ms = 8000;  // ends before it starts
  auto saved = repo_->save(result);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "410900");
  EXPECT_EQ(saved.error().message(), "历史记录操作失败");
  // Segments are counted from zero in the message, so the third one is "segment 2".
  EXPECT_THAT(saved.error().field(), StartsWith("insert segment 2 failed: "));
  EXPECT_TRUE(logs.contains("[history][repository] failed error=insert segment 2 failed: "));
  // Counted over a separate connection, which would also see rows that the repository's own reads
  // might pass over.
  EXPECT_EQ(scalar("SELECT count(*) FROM transcription_results"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcription_segments"), 0);
}

// Saving is insert only: a known task id is refused, not replaced, and the first record keeps its
// segments, name and times.
TEST_F(RepositoryTest, RepeatedTaskIdLeavesTheFirstRecordWhole) {
  const auto first = transcript("same", {"one", "two"}, "first.wav");
  save_ok(first);
  pmx::test::LogCapture logs;
  auto second = transcript("same", {"three"}, "second.wav");
  auto saved = repo_->save(second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "410900");
  EXPECT_THAT(saved.error().field(), StartsWith("insert result failed: "));
  const auto lines = logs.records();
  // The failure must be logged exactly once on its way up to the caller.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& r) { return r.message.starts_with("[history][repository] failed error="); }),
            1);
  EXPECT_EQ(repo_->get("same").value(), std::optional(first));

  // A segment id used by another transcript is refused the same way.
  auto clash = transcript("other", {"x"});
  // Segment ids must be unique across transcripts, not just within one. The clash shows up after
  // the record itself was accepted, so get must confirm that the record is gone too.
  clash.segments[0].id = first.segments[0].id;
  EXPECT_THAT(repo_->save(clash).error().field(), StartsWith("insert segment 0 failed: "));
  EXPECT_EQ(repo_->get("other").value(), std::nullopt);
}

TEST_F(RepositoryTest, ListGivesNewestFirstWithA120CharacterPreview) {
  // Eleven segments of 20 CJK characters: ten would give 209 characters.
  std::vector<std::string> texts;
  // Ten texts of 20 characters and nine spaces make 209, well past the limit of 120, so the
  // eleventh text cannot appear here.
  for (int i = 0; i < 10; ++i) texts.push_back(repeat("汉", 20));
  texts.push_back("ELEVENTH");
  auto older = transcript("older", texts);
  // Completion times are 1000, 2000 and 1500 while the saves run older, newer, bare. The expected
  // order newer, bare, older therefore follows from the times and not from the order of saving.
  older.completed_at_ms = 1000;
  auto newer = transcript("newer", {"hello", "world"});
  newer.completed_at_ms = 2000;
  auto bare = transcript("bare", {});
  bare.completed_at_ms = 1500;
  save_ok(older);
  save_ok(newer);
  save_ok(bare);

  pmx::test::LogCapture logs;
  auto items = repo_->list();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].task_id, "newer");
  EXPECT_EQ((*items)[0].preview, "hello world");
  EXPECT_EQ((*items)[1].task_id, "bare");
  EXPECT_EQ((*items)[1].preview, "");
  EXPECT_EQ((*items)[2].task_id, "older");
  // 20 + 1 space per segment: 5 full segments and 15 characters of the sixth.
  const auto preview = (*items)[2].preview;
  // Five segments with their spaces take 5 * 21 = 105 characters, which leaves 15 for the sixth.
  EXPECT_EQ(preview, repeat(repeat("汉", 20) + " ", 5) + repeat("汉", 15));
  // The limit counts characters, not bytes: 115 * 3 + 5 = 350 bytes, the same as 360 - 10.
  EXPECT_EQ(preview.size(), 120u * 3 - 5 * 2);  // 115 CJK characters of 3 bytes and 5 spaces
  EXPECT_THAT(preview, ::testing::Not(HasSubstr("ELEVENTH")));
  EXPECT_TRUE(logs.contains("[history][repository] list count=3"));

  // Short segments: the eleventh never joins the preview.
  std::vector<std::string> short_texts(10, "a");
  // Ten letters and nine spaces are only 19 characters, so it is the limit of ten segments and not
  // the length that keeps "z" out.
  short_texts.push_back("z");
  save_ok(transcript("short", short_texts));
  const auto all = repo_->list().value();
  for (const auto& item : all) {
    if (item.task_id == "short") {
      EXPECT_EQ(item.preview, "a a a a a a a a a a");
    }
  }
}

// Covers how a query is matched, then how the results follow an edit and a rename. The four
// records have little in common, so each query points to one of them, to none or to all.
TEST_F(RepositoryTest, SearchFoldsAsciiOnlyTrimsAndReadsCurrentTexts) {
  save_ok(transcript("abc-name", {"nothing here"}, "notes abc.wav"));
  save_ok(transcript("umlaut", {"grüße ä"}, "x.wav"));
  save_ok(transcript("chinese", {"今天开会讨论预算", "第二段"}, "y.wav"));
  save_ok(transcript("empty", {}, "z.wav"));

  auto search = [&](const std::string& q) { return sorted(repo_->search(q).value()); };
  EXPECT_THAT(search("ABC"), ElementsAre("abc-name"));
  // Only ASCII letters are folded: "ABC" finds "abc", but "Ä" does not find the stored "ä".
  EXPECT_THAT(search("Ä"), ElementsAre());
  EXPECT_THAT(search("ä"), ElementsAre("umlaut"));
  EXPECT_THAT(search("预算"), ElementsAre("chinese"));
  // Trimming covers the tab and the ideographic space U+3000 as well as the plain space.
  EXPECT_THAT(search(" \t预算\u3000"), ElementsAre("chinese"));
  EXPECT_THAT(search(""), ElementsAre("abc-name", "chinese", "empty", "umlaut"));
  // A query of blanks alone trims to nothing and returns all records, the one without segments
  // included.
  EXPECT_THAT(search(" \u3000 "), ElementsAre("abc-name", "chinese", "empty", "umlaut"));
  // Percent and underscore stand for themselves. No stored text or name has them yet, so as LIKE
  // wildcards they would wrongly match records here.
  EXPECT_THAT(search("%"), ElementsAre());
  EXPECT_THAT(search("_"), ElementsAre());

  // Edited texts and new names are found; the old ones no longer.
  const auto chinese = repo_->get("chinese").value().value();
  // Replaces 第二段, so the old text must stop matching as soon as the new one is found.
  ASSERT_TRUE(repo_->update_segment_texts("chinese", {{chinese.segments[1].id, "Quarterly 50% plan"}}));
  ASSERT_TRUE(repo_->rename("umlaut", "Renamed_File"));
  // Now that a percent sign is stored, the literal match can be shown to succeed as well.
  EXPECT_THAT(search("50%"), ElementsAre("chinese"));
  EXPECT_THAT(search("quarterly"), ElementsAre("chinese"));
  EXPECT_THAT(search("第二段"), ElementsAre());
  EXPECT_THAT(search("renamed_"), ElementsAre("umlaut"));
  EXPECT_THAT(search("x.wav"), ElementsAre());
  // Speaker names are not searched.
  auto named = transcript("named", {"plain"});
  named.segments[0].speaker = 1;
  named.segments[0].speaker_name = "Zelda";
  save_ok(named);
  EXPECT_THAT(search("zelda"), ElementsAre());
}

TEST_F(RepositoryTest, SummaryCountsDurationSpeakersAndNames) {
  auto result = transcript("s", {"a", "b", "c", "d"});
  // The largest end, 4200, belongs to the third segment and not the last, so the duration has to
  // be a maximum.
  const std::uint64_t ends[] = {1500, 2600, 4200, 3900};
  // Speaker 2 appears twice and one segment has no speaker, which leaves two distinct speakers.
  const std::optional<std::uint8_t> speakers[] = {1, 2, 2, std::nullopt};
  for (std::size_t i = 0; i < 4; ++i) {
    result.segments[i].start_ms = 0;
    result.segments[i].end_ms = ends[i];
    result.segments[i].speaker = speakers[i];
  }
  save_ok(result);
  EXPECT_EQ(repo_->summary("s").value(), (TranscriptSummary{4200, 2, false}));
  // One named segment is enough to turn the last field of the summary to true.
  ASSERT_TRUE(repo_->rename_speaker("s", {result.segments[0].id}, "Host", false));
  EXPECT_EQ(repo_->summary("s").value(), (TranscriptSummary{4200, 2, true}));
}

TEST_F(RepositoryTest, RenameChangesTheNameAndMovesTheChangeTime) {
  save_ok(transcript("r", {"x"}, "old.wav"));
  auto db = raw();
  // Sets the change time far into the past, so that the check does not depend on the clock having
  // moved since the save.
  db.exec("UPDATE transcription_results SET updated_at_ms = 5");
  ASSERT_TRUE(repo_->rename("r", "old.wav"));  // same name still counts as a change
  EXPECT_GT(scalar("SELECT updated_at_ms FROM transcription_results WHERE task_id = 'r'"), 5);
  ASSERT_TRUE(repo_->rename("r", "new name"));
  EXPECT_EQ(repo_->get("r").value()->file_name, "new name");

  pmx::test::LogCapture logs;
  auto missing = repo_->rename("nobody", "x");
  // An unknown record is a normal answer with its own code, so it does not appear in the log as a
  // storage failure.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "410004");
  EXPECT_EQ(missing.error().message(), "转录结果不存在");
  EXPECT_EQ(missing.error().debug(), "ResultNotFound { task_id: \"nobody\" }");
  EXPECT_FALSE(logs.contains("failed error="));
}

// Speaker 1 on a, b and c, where only c is named Host.
class HostScenario : public RepositoryTest {
 protected:
  // The base SetUp has to run first, since it creates the repository that save_ok uses. Segment d
  // belongs to speaker 2 and has no name, so it shows whether a change spreads to another speaker.
  // The generated ids are kept for the tests to refer to.
  void SetUp() override {
    RepositoryTest::SetUp();
    auto result = transcript("host", {"a", "b", "c", "d"});
    for (int i = 0; i < 3; ++i) result.segments[i].speaker = 1;
    result.segments[2].speaker_name = "Host";
    result.segments[3].speaker = 2;
    save_ok(result);
    a = result.segments[0].id;
    b = result.segments[1].id;
    c = result.segments[2].id;
    d = result.segments[3].id;
  }
  // Reads the names afresh from the database, in segment order a, b, c, d.
  std::vector<std::optional<std::string>> names() {
    std::vector<std::optional<std::string>> out;
    const auto record = repo_->get("host").value().value();
    for (const auto& s : record.segments) out.push_back(s.speaker_name);
    return out;
  }
  std::string a, b, c, d;
};

// Without the apply-to-all flag, a keeps its missing name although it has the same speaker and the
// same lack of a name as b.
TEST_F(HostScenario, NamingOneSegmentAnswersOnlyIt) {
  EXPECT_THAT(repo_->rename_speaker("host", {b}, "Guest", false).value(), ElementsAre(b));
  EXPECT_THAT(names(), ElementsAre(std::nullopt, "Guest", "Host", std::nullopt));
}

TEST_F(HostScenario, ApplyToAllFollowsTheCurrentName) {
  // The change reaches segments that share both speaker and current name with the chosen one. From
  // a that is a and b, both unnamed; c has speaker 1 too but is called Host. The returned ids are
  // compared in any order.
  EXPECT_THAT(repo_->rename_speaker("host", {a}, "Guest", true).value(), UnorderedElementsAre(a, b));
  EXPECT_THAT(names(), ElementsAre("Guest", "Guest", "Host", std::nullopt));
}

TEST_F(HostScenario, ApplyToAllOnTheNamedSegmentChangesOnlyIt) {
  // No other segment is called Host, so even with the flag set only c changes.
  EXPECT_THAT(repo_->rename_speaker("host", {c}, "Chair", true).value(), ElementsAre(c));
  EXPECT_THAT(names(), ElementsAre(std::nullopt, std::nullopt, "Chair", std::nullopt));
}

// A selection must consist of distinct segments of the given record that share one speaker and one
// current name. Each row breaks one part of this rule, and all get the same code.
TEST_F(HostScenario, RefusedSelectionsChangeNothing) {
  save_ok(transcript("other", {"o"}));
  const auto other = repo_->get("other").value()->segments[0].id;
  auto plain = transcript("plain", {"p"});
  save_ok(plain);
  const struct {
    const char* why;
    std::string task;
    std::vector<std::string> ids;
  } cases[] = {
      {"names differ", "host", {a, c}},
      {"no ids", "host", {}},
      {"id of another transcript", "host", {other}},
      {"one id twice", "host", {a, a}},
      {"two speakers", "host", {a, d}},
      {"unknown id beside a good one", "host", {a, "missing"}},
      {"segment without speaker", "plain", {plain.segments[0].id}},
  };
  for (const auto& row : cases) {
    pmx::test::LogCapture logs;
    // Checked without the flag first and with it below, because applying to all must not widen a
    // selection that is itself invalid.
    auto renamed = repo_->rename_speaker(row.task, row.ids, "X", false);
    ASSERT_FALSE(renamed) << row.why;
    EXPECT_EQ(renamed.error().code(), "410008") << row.why;
    EXPECT_EQ(renamed.error().message(), "该说话人不存在");
    EXPECT_FALSE(logs.contains("failed error=")) << row.why;
    auto all = repo_->rename_speaker(row.task, row.ids, "X", true);
    EXPECT_FALSE(all) << row.why;
  }
  // One look at the end covers all rows: a single rename that slipped through would show up as
  // "X".
  EXPECT_THAT(names(), ElementsAre(std::nullopt, std::nullopt, "Host", std::nullopt));
}

TEST_F(HostScenario, ANameTheTableRefusesFailsAtTheRename) {
  // The selection is valid, so the refusal comes from the table, which does not take a name of 33
  // characters. It is therefore reported as storage error 410900 and not as the unknown speaker
  // 410008.
  auto renamed = repo_->rename_speaker("host", {a}, std::string(33, 'x'), false);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code(), "410900");
  EXPECT_THAT(renamed.error().field(), StartsWith("rename speaker failed: "));
  EXPECT_THAT(names(), ElementsAre(std::nullopt, std::nullopt, "Host", std::nullopt));
}

TEST_F(RepositoryTest, TextUpdateIsAllOrNothing) {
  save_ok(transcript("u", {"one", "two", "three"}));
  const auto before = repo_->get("u").value().value();
  const auto& s = before.segments;

  // The unknown id stands between two good ones, so the edit of the first segment has to be undone
  // and the third must not be applied.
  auto failed = repo_->update_segment_texts("u", {{s[0].id, "ONE"}, {"missing", "x"}, {s[2].id, "THREE"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "410004");
  // Comparing the complete record also covers its other fields, not just the three texts.
  EXPECT_EQ(repo_->get("u").value(), std::optional(before));

  // A segment of another record does not count as one of this record.
  save_ok(transcript("v", {"v"}));
  // The id exists in the database, so looking a segment up by its id alone would wrongly accept
  // it.
  const auto foreign = repo_->get("v").value()->segments[0].id;
  EXPECT_EQ(repo_->update_segment_texts("u", {{foreign, "x"}}).error().code(), "410004");

  // Twice the same id: the later text stays; empty texts are stored as given.
  ASSERT_TRUE(repo_->update_segment_texts("u", {{s[0].id, "first"}, {s[0].id, "second"}, {s[1].id, ""}}));
  const auto after = repo_->get("u").value().value();
  EXPECT_EQ(after.segments[0].text, "second");
  EXPECT_EQ(after.segments[1].text, "");
  EXPECT_EQ(after.segments[2].text, "three");

  auto db = raw();
  db.exec("UPDATE transcription_results SET updated_at_ms = 5");
  // An update without edits succeeds and still counts as a change to the record.
  ASSERT_TRUE(repo_->update_segment_texts("u", {}));
  EXPECT_GT(scalar("SELECT updated_at_ms FROM transcription_results WHERE task_id = 'u'"), 5);
}

// Deleting a transcript takes its segments and AI results along, while usage totals stand for work
// done and stay. The record "kept" shows that nothing else is removed.
TEST_F(RepositoryTest, DeleteCascadesButKeepsTheUsageTotals) {
  save_ok(transcript("gone", {"a", "b"}));
  save_ok(transcript("kept", {"c"}));
  repo_->record_usage(UsageSource::File, 1000);
  {
    auto db = raw();
    // SQLite sets this per connection, so it has to be switched on here for the inserts below to
    // be checked against their transcripts.
    db.exec("PRAGMA foreign_keys = ON");
    db.exec(
        "INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) "
        "VALUES ('gone', 'md', 'official', 'm', 1), ('kept', 'md', 'official', 'm', 1)");
    db.exec(
        "INSERT INTO ai_scene_results (task_id, scene, markdown, provider, model, generated_at_ms, "
        "source_generated_at_ms) VALUES ('gone', 's', 'md', 'byok', 'm', 1, 1)");
  }
  ASSERT_TRUE(repo_->delete_result("gone"));
  EXPECT_EQ(repo_->get("gone").value(), std::nullopt);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcription_segments WHERE task_id = 'gone'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_results WHERE task_id = 'gone'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_scene_results WHERE task_id = 'gone'"), 0);
  // Its AI result was inserted by the same statement as the deleted one, so the removal must go by
  // task id.
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_results WHERE task_id = 'kept'"), 1);
  EXPECT_EQ(repo_->get("kept").value()->segments.size(), 1u);
  // One use of 1000 ms from a file remains; the last two numbers belong to recordings. Saving with
  // plain save added nothing to them.
  EXPECT_EQ(repo_->usage_stats().value(), (UsageStats{1, 1000, 0, 0}));
  EXPECT_TRUE(repo_->delete_result("gone"));  // nothing left to delete is no failure
}

TEST_F(RepositoryTest, UsageTotalsAddUpAndNeverFailTheCaller) {
  EXPECT_EQ(repo_->usage_stats().value(), UsageStats{});
  // Two uses of 90000 ms give a count of 2 and 180000 ms, kept apart from the single recording of
  // 5 ms.
  repo_->record_usage(UsageSource::File, 90000);
  repo_->record_usage(UsageSource::File, 90000);
  repo_->record_usage(UsageSource::Recording, 5);
  EXPECT_EQ(repo_->usage_stats().value(), (UsageStats{2, 180000, 1, 5}));

  // Removes the rows but keeps the table: reading then gives zeros, and recording does not create
  // the missing row.
  raw().exec("DELETE FROM usage_stats");
  EXPECT_EQ(repo_->usage_stats().value(), UsageStats{});
  repo_->record_usage(UsageSource::File, 1);  // a missing row is ignored silently
  EXPECT_EQ(repo_->usage_stats().value(), UsageStats{});

  raw().exec("DROP TABLE usage_stats");
  pmx::test::LogCapture logs;
  // With the table gone the update itself fails. The caller gets no error; the single warning is
  // the only trace.
  repo_->record_usage(UsageSource::File, 1);
  const auto lines = logs.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_THAT(lines[0].message, StartsWith("[history][repository] usage_stats_update_failed source=file error="));
  EXPECT_THAT(lines[0].message, HasSubstr("no such table"));
  // Reading the totals, unlike recording them, does return the failure to the caller.
  auto stats = repo_->usage_stats();
  ASSERT_FALSE(stats);
  EXPECT_THAT(stats.error().field(), StartsWith("query usage stats failed: "));
}

TEST_F(RepositoryTest, AStoredSpeakerOutsideTheRangeFailsTheRead) {
  save_ok(transcript("odd", {"a"}));
  auto db = raw();
  // Only a foreign writer can do this: recreate the table without its check.
  db.exec("PRAGMA writable_schema = ON");
  // Edits the stored table definition itself, since SQLite cannot drop a CHECK from an existing
  // table with ALTER TABLE in this form.
  db.exec(
      "UPDATE sqlite_schema SET sql = replace(sql, 'CHECK (speaker BETWEEN 1 AND 15)', '') "
      "WHERE name = 'transcription_segments'");
  db.exec("PRAGMA writable_schema = OFF");
  // A new connection reads the definition from the file, while the one above may still work with
  // the definition it loaded earlier.
  SQLite::Database fresh(database_file().string(), SQLite::OPEN_READWRITE);
  // 16 is one above the largest speaker number that the removed check allowed.
  fresh.exec("UPDATE transcription_segments SET speaker = 16");
  // A new pool and repository likewise start from the changed definition. The read must then fail
  // as a whole instead of passing on a number outside the range.
  auto pool = db::DatabasePool(database_file());
  SqliteResultRepository repo(pool);
  auto got = repo.get("odd");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "410900");
  EXPECT_EQ(got.error().field(), "invalid speaker number");
}

// Each call puts its own prefix before the database's message, so a field text tells which step
// failed. The tables are dropped in two stages because some calls touch only the results table.
TEST_F(RepositoryTest, ReadsOnABrokenDatabaseCarryTheirContext) {
  save_ok(transcript("x", {"a"}));
  // The results table is still there, so get finds the record and fails at its second step, the
  // segments.
  raw().exec("DROP TABLE transcription_segments");
  EXPECT_THAT(repo_->get("x").error().field(), StartsWith("query segments failed: "));
  EXPECT_THAT(repo_->search("a").error().field(), StartsWith("search history failed: "));
  EXPECT_THAT(repo_->summary("x").error().field(), StartsWith("query summary failed: "));
  EXPECT_THAT(repo_->update_segment_texts("x", {{"a", "b"}}).error().field(),
              StartsWith("update segment text failed: "));
  EXPECT_THAT(repo_->rename_speaker("x", {"a"}, "n", false).error().field(),
              StartsWith("query speaker segments failed: "));
  // From here on get already fails at its first step, and its prefix changes from "query segments"
  // to "query result".
  raw().exec("DROP TABLE transcription_results");
  EXPECT_THAT(repo_->get("x").error().field(), StartsWith("query result failed: "));
  EXPECT_THAT(repo_->file_path("x").error().field(), StartsWith("query file path failed: "));
  // The list reads the records' own rows only (their previews are kept there).
  EXPECT_THAT(repo_->list().error().field(), StartsWith("query history failed: "));
  // A missing table must not be mistaken for a missing record, which rename would answer with
  // 410004 and delete with success.
  EXPECT_THAT(repo_->rename("x", "y").error().field(), StartsWith("rename failed: "));
  EXPECT_THAT(repo_->delete_result("x").error().field(), StartsWith("delete failed: "));
}

}  // namespace
}  // namespace pmx::history
