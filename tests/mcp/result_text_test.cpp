/*
 * Checks how transcripts and history turn into text: speaker turns, SRT cues, result files,
 * history pages, local times and character counts. The transcript tests build their input with
 * transcript() from short Seg rows and compare whole strings, so separators and line ends are
 * pinned exactly. The file tests work in a scratch directory and check both the returned value and
 * what is left on disk. Refusals are compared by message, so rewording an error means changing it
 * here too.
 */
#include "mcp/result_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::mcp {
namespace {

namespace fs = std::filesystem;
using history::HistoryItem;
using history::TranscriptionResult;
using history::TranscriptionSegment;

// The field order serves the brace lists below: {1, {}, "a"} is speaker 1 without a name saying
// "a" from 0 to 0 ms. Empty braces stand for an absent speaker or name.
struct Seg {
  std::optional<std::uint8_t> speaker;
  std::optional<std::string> name;
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// All segments share the id "s", so no expectation here can depend on distinct ids.
TranscriptionResult transcript(const std::vector<Seg>& segs) {
  TranscriptionResult out;
  out.task_id = "t";
  for (const auto& s : segs) {
    TranscriptionSegment segment;
    segment.id = "s";
    segment.start_ms = s.start;
    segment.end_ms = s.end;
    segment.speaker = s.speaker;
    segment.speaker_name = s.name;
    segment.text = s.text;
    out.segments.push_back(segment);
  }
  return out;
}

TEST(ResultText, ToolTextKeepsKeysInByteOrder) {
  EXPECT_EQ(compact(tool_text("hi", true)), R"({"content":[{"text":"hi","type":"text"}],"isError":true})");
}

TEST(ResultText, SpeakerTurns) {
  struct Case {
    const char* what;
    std::vector<Seg> segments;
    std::string expected;
  };
  // A turn ends when its label changes: speaker 2 without a name and speaker 2 named Host make two
  // turns with an empty line between them. Blank segments, also those holding only the wide space
  // U+3000, are dropped before turns are compared, so speaker 1, a blank from speaker 2 and
  // speaker 1 again stay one turn.
  const Case cases[] = {
      {"turns by number and name",
       {{1, {}, "a"}, {1, {}, "b"}, {2, {}, "c"}, {2, "Host", "d"}},
       "Speaker 1:\na\nb\n\nSpeaker 2:\nc\n\nHost:\nd"},
      {"a segment without speaker breaks the turn",
       {{1, {}, "a"}, {{}, {}, "b"}, {1, {}, "c"}},
       "Speaker 1:\na\n\nb\n\nSpeaker 1:\nc"},
      {"a name differs from no name", {{1, "Host", "a"}, {1, {}, "b"}}, "Host:\na\n\nSpeaker 1:\nb"},
      {"no speakers: one line each", {{{}, {}, " a "}, {{}, {}, "b\t"}}, "a\nb"},
      {"a name without number gets no label", {{{}, "Host", "a"}}, "a"},
      {"blank segments are skipped", {{1, {}, "a"}, {2, {}, "  \u3000"}, {1, {}, "b"}}, "Speaker 1:\na\nb"},
      {"nothing but blanks", {{{}, {}, " "}, {{}, {}, ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_transcription_result(transcript(c.segments)), c.expected) << c.what;
}

TEST(ResultText, SrtCues) {
  const auto one = srt_text(transcript({{1, "Host", "  hello  ", 1234, 61000}}));
  // The literal is split after the byte-order mark because a hex escape takes in every hex digit
  // that follows, and the cue number 1 would become part of it. The speaker name does not appear
  // in the cue.
  EXPECT_EQ(one, "\xEF\xBB\xBF" "1\r\n00:00:01,234 --> 00:01:01,000\r\nhello\r\n\r\n");

  // Hours are not wrapped; blank segments use no number; line ends become CR LF;
  // an empty line inside a text would end the cue, so it is dropped.
  const auto many = srt_text(transcript({{{}, {}, "first", 0, 360'000'000},
                                         {{}, {}, "   ", 1, 2},
                                         {{}, {}, "two\r\nlines\n\n \nend", 3'723'004, 3'723'005}}));
  // 360,000,000 ms is exactly 100 hours. 3,723,004 ms is 1 h, 2 min, 3 s and 4 ms, giving
  // 01:02:03,004. The blank second segment uses no number, so the third one becomes cue 2.
  EXPECT_EQ(many, "\xEF\xBB\xBF"
                  "1\r\n00:00:00,000 --> 100:00:00,000\r\nfirst\r\n\r\n"
                  "2\r\n01:02:03,004 --> 01:02:03,005\r\ntwo\r\nlines\r\nend\r\n\r\n");
  // Without a single cue the byte-order mark is left out as well.
  EXPECT_EQ(srt_text(transcript({{{}, {}, " "}})), "");
}

// An edited text may hold any line end; a bare CR left in a cue splits it
// for strict readers, so every kind comes out as CR LF.
TEST(ResultText, SrtCueLineEndsAreCrLf) {
  struct Case {
    const char* what;
    std::string text;
    std::string cue;
  };
  // In "d\n\re" the LF and the CR are separate breaks with an empty line between them; that line
  // is dropped, so d and e end up next to each other. Lines holding only blanks go the same way.
  const Case cases[] = {
      {"LF", "a\nb", "a\r\nb"},
      {"lone CR", "a\rb", "a\r\nb"},
      {"CR LF", "a\r\nb", "a\r\nb"},
      {"mixed, with LF CR read as two breaks", "a\rb\nc\r\nd\n\re", "a\r\nb\r\nc\r\nd\r\ne"},
      {"CRs only make empty lines", "a\r\r\rb", "a\r\nb"},
      {"trailing CR", "a\r", "a"},
      {"trailing CR LF", "a\r\n", "a"},
      {"a blank line between CRs", "a\r \u3000\rb", "a\r\nb"},
      {"a CR-only line among lines", "a\n\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(srt_text(transcript({{{}, {}, c.text, 0, 1000}})),
              "\xEF\xBB\xBF" "1\r\n00:00:00,000 --> 00:00:01,000\r\n" + c.cue + "\r\n\r\n")
        << c.what;
  }
}

// GoogleTest makes a new object for each test, so every test starts with an empty directory of its
// own.
class ResultFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // "<missing>" matches no expected content, so an absent file shows up as a failed comparison.
  static std::string read(const std::string& p) { return pmx::fs::read_file(p).value_or("<missing>"); }
  pmx::test::ScratchDir dir_{"mcp-files"};
  TranscriptionResult two_ = transcript({{1, {}, "a", 0, 1000}, {1, {}, "b", 1000, 2000}});
};

TEST_F(ResultFiles, FormatFollowsTheExtension) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The extension is matched without regard to case. "a.txt" and "a.TXT" both get written only
  // because the file system keeps them apart; otherwise the second would be refused as already
  // existing.
  const Case cases[] = {
      {"a.txt", "Speaker 1:\na\nb\n"},
      {"a.TXT", "Speaker 1:\na\nb\n"},
      {"a.md", "Speaker 1:\na\nb\n"},
      {"a.Srt", "\xEF\xBB\xBF" "1\r\n00:00:00,000 --> 00:00:01,000\r\na\r\n\r\n2\r\n00:00:01,000 --> 00:00:02,000\r\nb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto written = write_result_file(path(c.name), two_);
    ASSERT_TRUE(written) << c.name << ": " << written.error();
    EXPECT_EQ(*written, c.content) << c.name;
    EXPECT_EQ(read(path(c.name)), c.content) << c.name;
  }
  const auto empty = transcript({{{}, {}, " "}});
  // The text formats end with one line break even when there is nothing to say, while an empty SRT
  // result still creates a file, of 0 bytes.
  EXPECT_EQ(write_result_file(path("e.md"), empty).value(), "\n");
  EXPECT_EQ(write_result_file(path("e.srt"), empty).value(), "");
  EXPECT_EQ(fs::file_size(dir_ / "e.srt"), 0u);
}

TEST_F(ResultFiles, RefusedPaths) {
  const auto missing = dir_ / "no-such-dir" / "a.txt";
  struct Case {
    std::string path;
    std::string error;
  };
  // Only the last extension counts, so "a.srt.bak" is refused. A bare ".srt" is a file name with
  // no extension to std::filesystem. A missing parent directory is reported, not created.
  const Case cases[] = {
      {"relative/a.txt", "output_path must be absolute: relative/a.txt"},
      {path("a.srt.bak"), "output_path must end with .txt, .md or .srt: " + path("a.srt.bak")},
      {path(".srt"), "output_path must end with .txt, .md or .srt: " + path(".srt")},
      {path("noext"), "output_path must end with .txt, .md or .srt: " + path("noext")},
      {path("a.docx"), "output_path must end with .txt, .md or .srt: " + path("a.docx")},
      {missing.string(), "cannot create file " + missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto written = write_result_file(c.path, two_);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ResultFiles, NothingExistingIsEverReplaced) {
  ASSERT_TRUE(write_result_file(path("a.txt"), two_));
  fs::create_directory(dir_ / "d.txt");
  // This link points at nothing, so a check that follows links would find no file and the write
  // would create nowhere.txt. The link itself has to count as existing.
  fs::create_symlink(dir_ / "nowhere.txt", dir_ / "dangling.txt");
  fs::create_symlink(dir_ / "a.txt", dir_ / "link.txt");
  for (const auto* name : {"a.txt", "d.txt", "dangling.txt", "link.txt"}) {
    auto again = write_result_file(path(name), transcript({{{}, {}, "other"}}));
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), "file already exists, choose another output_path: " + path(name));
  }
  EXPECT_EQ(read(path("a.txt")), "Speaker 1:\na\nb\n");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
}

// A write that fails part way (a file size limit, in a child) leaves no file,
// so a retry with the same path can succeed.
TEST_F(ResultFiles, AFailedWriteLeavesNoFile) {
  std::string long_text(100'000, 'x');
  const auto big = transcript({{{}, {}, long_text}});
  const auto target = path("big.txt");
  // The size limit applies to a whole process and a lowered hard limit cannot normally be raised
  // again, so it is set in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write fail with
    // an error that write_result_file can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The text is 100,000 bytes, so the write gets past opening the file and fails only after 4096
    // bytes.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_result_file(target, big);
    const bool ok = !written && written.error().starts_with("cannot write file " + target + ": ") &&
                    !fs::exists(target);
    // Ends the child without destructors or exit handlers, so the parent's scratch directory and
    // test report are untouched. The exit code is all the parent learns.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(write_result_file(target, big));
}

TEST_F(ResultFiles, LocalFileSize) {
  { std::ofstream(dir_ / "f.wav") << "12345"; }
  fs::create_symlink(dir_ / "f.wav", dir_ / "link.wav");
  fs::create_symlink(dir_, dir_ / "dirlink");
  EXPECT_EQ(local_file_size(path("f.wav")).value(), 5u);
  EXPECT_EQ(local_file_size(path("link.wav")).value(), 5u);
  EXPECT_EQ(local_file_size("f.wav").error(), "file path must be absolute: f.wav");
  // Links are followed, but the target must be a regular file: a link to a directory and /dev/null
  // are refused just like a missing path.
  for (const auto& p : {path("dirlink"), dir_.string(), path("missing.wav"), std::string("/dev/null")}) {
    EXPECT_EQ(local_file_size(p).error(), "file not found or not accessible: " + p);
  }
}

std::vector<HistoryItem> items(std::size_t n) {
  std::vector<HistoryItem> out;
  for (std::size_t i = 0; i < n; ++i) {
    HistoryItem item;
    item.task_id = "t" + std::to_string(i);
    item.file_name = "f" + std::to_string(i);
    item.file_path = "/m/f" + std::to_string(i);
    // Odd items have no size, which gives the page test an entry whose file_size must appear as
    // null.
    if (i % 2 == 0) item.file_size = i * 10;
    item.completed_at_ms = 1'700'000'000'000;
    item.preview = "p";
    out.push_back(item);
  }
  return out;
}

TEST(ResultText, HistoryPages) {
  struct Case {
    std::uint64_t offset, limit;
    std::size_t count;
    std::optional<std::uint64_t> next;
  };
  // There are 25 items. Offset 20 with limit 10 gives the last 5 and no next_offset, while limit 0
  // is treated as 1 and so points on to 1. The UINT64_MAX pair would wrap around if offset and
  // limit were simply added; it must give an empty page.
  const Case cases[] = {
      {20, 10, 5, {}}, {0, 10, 10, 10}, {0, 0, 1, 1}, {0, 100, 25, {}}, {25, 10, 0, {}},
      {UINT64_MAX, UINT64_MAX, 0, {}}, {24, 1, 1, {}}, {3, 50, 22, {}},
  };
  const auto all = items(25);
  for (const auto& c : cases) {
    const auto page = history_page(all, c.offset, c.limit);
    EXPECT_EQ(page["total"], 25) << c.offset << "/" << c.limit;
    EXPECT_EQ(page["items"].size(), c.count) << c.offset << "/" << c.limit;
    if (c.next) EXPECT_EQ(page["next_offset"], *c.next) << c.offset << "/" << c.limit;
    else EXPECT_FALSE(page.contains("next_offset")) << c.offset << "/" << c.limit;
  }
  const auto page = history_page(all, 1, 1);
  // The expected time comes from local_time, because the text depends on the time zone of the
  // machine.
  EXPECT_EQ(compact(page["items"][0]),
            R"({"completed_at":")" + local_time(1'700'000'000'000) +
                R"(","file_name":"f1","file_path":"/m/f1","file_size":null,"preview":"p","task_id":"t1"})");
  EXPECT_EQ(compact(history_page({}, 0, 10)), R"({"items":[],"total":0})");
}

TEST(ResultText, LocalTime) {
  // The C library caches the zone, so tzset has to run after TZ is changed.
  pmx::test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(local_time(0), "1970-01-01 00:00");
  // One millisecond before the epoch belongs to the minute before it. Dividing with truncation
  // toward zero would give 1970-01-01 00:00.
  EXPECT_EQ(local_time(-1), "1969-12-31 23:59");
  EXPECT_EQ(local_time(1'772'701'620'000), "2026-03-05 09:07");
  EXPECT_EQ(local_time(INT64_MAX), "");
}

TEST(ResultText, CharCountCountsScalars) {
  EXPECT_EQ(char_count(""), 0u);
  // The characters take 1, 2, 3 and 4 bytes in UTF-8, so the string has 10 bytes but counts as 4.
  EXPECT_EQ(char_count("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace pmx::mcp
