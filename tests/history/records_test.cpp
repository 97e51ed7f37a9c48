/*
 * Pins the exact text that history records, errors and names turn into, and which input is
 * accepted on the way in. Nothing here touches a database: each test calls plain functions and
 * compares whole strings or error kinds, so a changed key order, code or message fails at once.
 * The name tests rest on two helpers, trimming and character counting, which are checked on their
 * own at the end. Most tests walk a table of cases and print the failing input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/json_reader.hpp"
#include "history/records.hpp"
#include "history/text_rules.hpp"
#include "support/log_capture.hpp"

namespace pmx::history {
namespace {

using K = HistoryError::Kind;

// The dumps are compared as whole strings, so order and nulls both count. The first segment has no
// speaker and the second has both speaker fields, which shows that absent values keep their key
// instead of dropping it.
TEST(HistoryRecords, JsonFormsKeepKeyOrderAndWriteAbsentValuesAsNull) {
  TranscriptionResult result;
  result.task_id = "t";
  result.file_path = "/a/b.mp4";
  result.file_name = "b.mp4";
  result.file_kind = FileKind::Video;
  result.created_at_ms = 1;
  result.completed_at_ms = 2;
  result.segments.push_back({"s1", 0, 10, std::nullopt, std::nullopt, "hi"});
  result.segments.push_back({"s2", 10, 20, 3, "Ann", "yo"});
  EXPECT_EQ(to_json(result).dump(),
            R"({"task_id":"t","file_path":"/a/b.mp4","file_name":"b.mp4","file_kind":"video","file_size":null,)"
            R"("segments":[{"id":"s1","start_ms":0,"end_ms":10,"speaker":null,"speaker_name":null,"text":"hi"},)"
            R"({"id":"s2","start_ms":10,"end_ms":20,"speaker":3,"speaker_name":"Ann","text":"yo"}],)"
            R"("created_at_ms":1,"completed_at_ms":2})");

  // The values are given by position, and size and times are all plain numbers. Distinct ones (42,
  // 1, 2) make a swapped pair of fields show up in the text.
  const HistoryItem item{"t", "p", "n", FileKind::Audio, 42, 1, 2, "pre"};
  EXPECT_EQ(to_json(item).dump(),
            R"({"task_id":"t","file_path":"p","file_name":"n","file_kind":"audio","file_size":42,)"
            R"("created_at_ms":1,"completed_at_ms":2,"preview":"pre"})");
  EXPECT_EQ(to_json(UsageStats{1, 2, 3, 4}).dump(),
            R"({"file_count":1,"file_duration_ms":2,"recording_count":3,"recording_duration_ms":4})");
  // Matching is case-sensitive, and a stored word that is not recognised becomes audio without an
  // error: "VIDEO" reads as Audio.
  EXPECT_EQ(file_kind_from_stored("video"), FileKind::Video);
  EXPECT_EQ(file_kind_from_stored("VIDEO"), FileKind::Audio);
}

// The list text must match, byte for byte, what dumping the single items in an array gives. The
// cases cover an empty list, quotes, backslashes, control characters, a missing size beside a size
// of 0, and the largest unsigned 64-bit time, which a signed or floating-point path would alter.
TEST(HistoryRecords, HistoryListTextIsTheArrayOfTheItemsJsonForms) {
  const std::vector<std::vector<HistoryItem>> cases = {
      {},
      {{"t", "p", "n", FileKind::Audio, 42, 1, 2, "pre"}},
      {{"a", "/x/\"quoted\" \\ name.wav", "tab\there\nline", FileKind::Video, std::nullopt, 0, 18446744073709551615u,
        ""},
       {"b", "/会议/记录.m4a", "\x01\x1f\x7f control", FileKind::Audio, 0, 5, 6, "今天 straße 😀"}},
  };
  for (const auto& items : cases) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(to_json(item));
    EXPECT_EQ(history_items_json(items), array.dump());
  }
  // A path that is not UTF-8 costs its bad bytes, not the whole list.
  const std::vector<HistoryItem> bad = {{"t", "/a/\xff\xfe.wav", "n", FileKind::Audio, 1, 1, 2, "p"}};
  // Each of the two bad bytes becomes one U+FFFD, and the result must still parse as JSON.
  const auto text = history_items_json(bad);
  EXPECT_EQ(Json::parse(text)[0]["file_path"], "/a/\uFFFD\uFFFD.wav") << text;
}

// All arguments are the same on each pass, so the id cannot come from the content alone. The set
// drops repeats: one collision would leave 999.
TEST(HistoryRecords, NewSegmentsNeverShareAnId) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const auto s = TranscriptionSegment::make(5, 6, std::nullopt, "same");
    EXPECT_EQ(s.speaker_name, std::nullopt);
    ids.insert(s.id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// Key order and unknown keys do not matter in an object, but a pair must have exactly two
// elements. A repeated key is refused rather than letting the later "c" replace "a".
TEST(HistoryRecords, TextEditsReadFromObjectsOrPairs) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"id":"a","text":"b"})", true},
      {R"({"text":"b","id":"a","extra":1})", true},
      {R"(["a","b"])", true},
      {R"(["a","b","c"])", false},
      {R"(["a"])", false},
      {R"({"id":"a"})", false},
      {R"({"id":"a","text":5})", false},
      {R"({"id":"a","text":"b","id":"c"})", false},
      {R"("a")", false},
  };
  for (const auto& c : cases) {
    auto edit = json::read_text<SegmentTextEdit>(c.text);
    EXPECT_EQ(edit.has_value(), c.ok) << c.text;
    if (edit) {
      // The extra parentheses keep the macro from splitting the braces at their comma.
      EXPECT_EQ(*edit, (SegmentTextEdit{"a", "b"})) << c.text;
    }
  }
}

TEST(HistoryErrors, CodesMessagesAndDebugForms) {
  const struct {
    K kind;
    const char* code;
    const char* message;
  } table[] = {
      {K::FileNameEmpty, "410001", "文件名不能为空"},
      {K::FileNameTooLong, "410002", "文件名过长"},
      {K::FileNameInvalid, "410003", "文件名包含不支持的字符"},
      {K::SpeakerNameEmpty, "410005", "说话人名称不能为空"},
      {K::SpeakerNameTooLong, "410006", "说话人名称最多 32 个字符"},
      {K::SpeakerNameInvalid, "410007", "说话人名称包含不支持的字符"},
      {K::SpeakerNotFound, "410008", "该说话人不存在"},
      {K::SourceFileMissing, "410009", "原文件不存在"},
      {K::SourceAccessDenied, "410010", "原文件授权已失效"},
  };
  for (const auto& row : table) {
    const HistoryError e(row.kind);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
  }
  // The task id appears in the debug form only; the message stays general.
  const auto missing = HistoryError::result_not_found("t-1");
  EXPECT_EQ(missing.code(), "410004");
  EXPECT_EQ(missing.message(), "转录结果不存在");
  EXPECT_EQ(missing.debug(), "ResultNotFound { task_id: \"t-1\" }");

  // Must exist before the error is built, because building a repository error is what writes the
  // warning. The records are read after the code, message, debug and JSON calls, so a single line
  // also shows that none of those logs again. The detail reaches the log and the debug form but
  // not the JSON.
  pmx::test::LogCapture logs;
  const auto failed = HistoryError::repository("insert result failed: disk I/O error");
  EXPECT_EQ(failed.code(), "410900");
  EXPECT_EQ(failed.message(), "历史记录操作失败");
  EXPECT_EQ(failed.debug(), "RepositoryFailed { detail: \"insert result failed: disk I/O error\" }");
  EXPECT_EQ(AppError(failed).to_json().dump(), R"({"code":"410900","message":"历史记录操作失败"})");
  const auto lines = logs.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "[history][repository] failed error=insert result failed: disk I/O error");
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Trimming comes first, then the empty, length and character tests. The limit is 255 characters,
// not bytes: 255 of "文" take 765 bytes and pass. The name of 150 + 1 + 149 = 300 characters also
// holds a slash, yet reports its length. U+2028 is kept inside a name but trimmed at its end.
TEST(HistoryNameRules, FileNames) {
  const struct {
    std::string name;
    std::optional<K> error;
    std::string stored;
  } cases[] = {
      {"   ", K::FileNameEmpty, ""},
      {"\u3000\u3000", K::FileNameEmpty, ""},
      {"", K::FileNameEmpty, ""},
      {"  my notes \u00a0", std::nullopt, "my notes"},
      {repeat("文", 255), std::nullopt, repeat("文", 255)},
      {repeat("文", 256), K::FileNameTooLong, ""},
      {repeat("a", 150) + "/" + repeat("b", 149), K::FileNameTooLong, ""},
      {"a\tb", K::FileNameInvalid, ""},
      {"a\nb", K::FileNameInvalid, ""},
      {"a|b", K::FileNameInvalid, ""},
      {"c:", K::FileNameInvalid, ""},
      {"x\u0085y", K::FileNameInvalid, ""},  // White_Space inside is a C1 control
      {"a\u2028b", std::nullopt, "a\u2028b"},
      {"ab\u2028", std::nullopt, "ab"},
      {"\x7f", K::FileNameInvalid, ""},
      {"emoji 😀 ok", std::nullopt, "emoji 😀 ok"},
  };
  for (const auto& c : cases) {
    auto got = normalize_file_name(c.name);
    // ASSERT leaves the test on a mismatch, so neither the error nor the value is read from a
    // result that holds the other.
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.stored);
    }
  }
  // Every listed character is refused, and only those.
  for (const char* refused : {"\"", "*", "/", ":", "<", ">", "?", "\\", "|"})
    EXPECT_FALSE(normalize_file_name(std::string("a") + refused + "b")) << refused;
  for (const char* allowed : {"'", "!", "#", "%", "&", "(", "[", "{", ";", "=", ",", "~", "`"})
    EXPECT_TRUE(normalize_file_name(std::string("a") + allowed + "b")) << allowed;
}

// The limit is 32 characters: 31 letters and an emoji make 32 and pass, though that is 33 UTF-16
// units. Unlike file names, speaker names may contain a slash, colon or question mark, but not
// U+2028.
TEST(HistoryNameRules, SpeakerNames) {
  const std::string emoji = "😀";  // outside the BMP: one character, two UTF-16 units
  const struct {
    std::string name;
    std::optional<K> error;
    std::string stored;
  } cases[] = {
      {" \t ", K::SpeakerNameEmpty, ""},
      {repeat("a", 31) + emoji, std::nullopt, repeat("a", 31) + emoji},
      {repeat("a", 32) + emoji, K::SpeakerNameTooLong, ""},
      {repeat(emoji, 32), std::nullopt, repeat(emoji, 32)},
      {repeat(emoji, 33), K::SpeakerNameTooLong, ""},
      {"A/B: who?", std::nullopt, "A/B: who?"},
      {"a\u2029b", K::SpeakerNameInvalid, ""},
      {"a\u2028b", K::SpeakerNameInvalid, ""},
      {"a\u0085b", K::SpeakerNameInvalid, ""},
      {"a\x01", K::SpeakerNameInvalid, ""},
      {"  Host  ", std::nullopt, "Host"},
      // The length test comes before the character test.
      {repeat("a", 40) + "\x01", K::SpeakerNameTooLong, ""},
  };
  for (const auto& c : cases) {
    auto got = normalize_speaker_name(c.name);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.stored);
    }
  }
}

TEST(HistoryNameRules, TrimmingUsesTheWhiteSpaceSetOnly) {
  EXPECT_EQ(trim_white_space("\u2000\u200a x y \u205f\u202f\u1680"), "x y");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
  // Counts code points: these are 1 + 3 + 4 = 8 bytes but three characters.
  EXPECT_EQ(scalar_count("a文😀"), 3u);
  // Bytes that are not UTF-8 count one each, so malformed text still has a length.
  EXPECT_EQ(scalar_count("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace pmx::history
