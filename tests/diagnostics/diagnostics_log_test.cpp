/*
 * Checks the log facility from record text to folder upkeep: how a record is formatted, redacted,
 * cut and written, when the current file is rotated, and which old files are pruned. Some tests
 * install the facility with init_logging and log through the log:: functions, while others build a
 * LogFacility, call open_file and then write directly. The fixture gives each test a scratch
 * folder, a clock fixed at one instant and the zone UTC0, so that record stamps and rotated file
 * names can be compared as exact text. Tests that install the sink clear it before they read the
 * files back, and ScopedSink puts the earlier sink back at the end.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics_test_support.hpp"

namespace pmx::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::ScratchDir;
using test::slurp;
using test::spit;

constexpr std::uint64_t kMiB = 1024 * 1024;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  // The sum is taken on the UTC time line without asking the C library, so the result does not
  // change when a test switches TZ.
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// Sets TZ for the scope and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to an empty string. The tzset call
  // makes the C library take up the restored value.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Restores the program's log sink after a test installed the facility.
class ScopedSink {
 public:
  // Clearing the sink is also how the previous one is obtained: set_sink hands back what it
  // replaces.
  ScopedSink() : previous_(log::set_sink(nullptr)) {}
  ~ScopedSink() {
    // The sink comes back as it was, but the level is set to a fixed Info because no earlier level
    // is saved. As a local of the test body this runs before the fixture's members are destroyed,
    // so the installed sink is replaced while the scratch folder is still there.
    log::set_sink(std::move(previous_));
    log::set_min_level(log::Level::Info);
  }

 private:
  log::Sink previous_;
};

// Returns whatever is in the folder besides the current log, so files such as crash.log show up in
// the expected lists too. Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> rotated_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name != "pelmarotix.log") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Records carry a fixed offset of eight hours: 23:30 UTC on 31 December becomes 07:30 on 1
// January. The other cases cover a leap day, the epoch, milliseconds that are dropped and not
// rounded up, a line break written as a backslash and n, and an empty message that still leaves
// the blank after the target.
TEST(LogRecordFormat, StampsUtcPlusEightWhateverTheMachineZone) {
  struct Case {
    system_clock::time_point when;
    log::Level level;
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {utc(2024, 12, 31, 23, 30, 0), log::Level::Info, "[app][startup] stage=setup_started",
       "[2025-01-01][07:30:00][INFO][pelmarotix_lib] [app][startup] stage=setup_started"},
      {utc(2024, 2, 28, 16, 0, 0) + milliseconds(999), log::Level::Warn, "leap",
       "[2024-02-29][00:00:00][WARN][pelmarotix_lib] leap"},
      {system_clock::time_point{} + milliseconds(999), log::Level::Error, "epoch",
       "[1970-01-01][08:00:00][ERROR][pelmarotix_lib] epoch"},
      {utc(2025, 3, 7, 1, 2, 3), log::Level::Debug, "two\nlines", "[2025-03-07][09:02:03][DEBUG][pelmarotix_lib] two\\nlines"},
      {utc(2025, 3, 7, 15, 59, 59), log::Level::Trace, "", "[2025-03-07][23:59:59][TRACE][pelmarotix_lib] "},
  };
  // POSIX zone strings count hours west of UTC, so "<+1030>-10:30" is ten and a half hours ahead
  // and "<-12>12" is twelve behind. The same expected text must come out in all four zones.
  for (const char* zone : {"UTC0", "EST5EDT", "<+1030>-10:30", "<-12>12"}) {
    ScopedTimeZone tz(zone);
    for (const auto& c : cases)
      EXPECT_EQ(format_log_record(c.when, c.level, "pelmarotix_lib", c.message), c.expected) << "TZ=" << zone;
  }
}

// A page names its own location as the target of its records: that is
// bounded as the message is.
TEST(LogRecordFormat, ALongTargetIsCutOnACharacterBoundary) {
  // The prefix is 8 + 247 = 255 bytes and the next character takes three bytes in UTF-8. A cut
  // after 256 or 257 bytes would split it, so the expected target drops the character whole and
  // puts an ellipsis after the 255 bytes.
  const std::string location = "webview:" + std::string(247, 'p') + "页" + std::string(100'000, 'q');
  EXPECT_EQ(format_log_record(utc(2025, 3, 7, 1, 2, 3), log::Level::Info, location, "hi"),
            "[2025-03-07][09:02:03][INFO][webview:" + std::string(247, 'p') + "\u2026] hi");
}

// Unlike the stamps inside records, file names follow the machine's zone: 14:05:09 UTC is named
// 17-05-09 three hours ahead. Ten hours behind, 05:00 on 1 January falls back to 19-00-00 on 31
// December of the year before.
TEST(LogRecordFormat, RotatedNamesUseLocalTime) {
  const auto when = utc(2025, 3, 7, 14, 5, 9);
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(rotated_log_name(when), "pelmarotix_2025-03-07_14-05-09.log");
  }
  {
    ScopedTimeZone tz("<+03>-3");
    EXPECT_EQ(rotated_log_name(when), "pelmarotix_2025-03-07_17-05-09.log");
  }
  {
    ScopedTimeZone tz("<-10>10");
    EXPECT_EQ(rotated_log_name(utc(2025, 1, 1, 5, 0, 0)), "pelmarotix_2024-12-31_19-00-00.log");
  }
}

class LogFacilityTest : public ::testing::Test {
 protected:
  // The default instant shows up in two forms in the tests below: 22:05:09 in records, which add
  // eight hours, and 14-05-09 in rotated names, which use the fixture's UTC0. Tests that check
  // standard output replace the -1 with a descriptor they open and close themselves.
  LogConfig config(system_clock::time_point fixed = utc(2025, 3, 7, 14, 5, 9)) {
    LogConfig c;
    c.log_dir = dir / "logs";
    c.stdout_fd = -1;
    c.clock = [fixed] { return fixed; };
    return c;
  }
  // Rotation is shown with records larger than a record may be by default.
  LogConfig config_keeping(std::size_t record_bytes) {
    auto c = config();
    c.max_record_bytes = record_bytes;
    return c;
  }
  std::string current() const { return slurp(dir / "logs" / "pelmarotix.log"); }

  // Held for the whole test, since rotated names are built from local time and would otherwise
  // depend on the machine.
  ScopedTimeZone tz{"UTC0"};
  ScratchDir dir;
};

// One expected string is compared with both outputs, so the two must agree byte for byte. The
// debug line is absent from it even though the level was Trace before init_logging ran.
TEST_F(LogFacilityTest, SendsTheSameLinesToStandardOutputAndTheFileAndDropsDebug) {
  ScopedSink restore;
  const fs::path out_path = dir / "stdout.txt";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto c = config(utc(2024, 12, 31, 23, 30, 0));
  c.stdout_fd = out_fd;
  log::set_min_level(log::Level::Trace);  // the facility sets its own minimum
  ASSERT_TRUE(init_logging(c).has_value());

  log::info("pelmarotix_lib::tray", "[tray][menu] ready items={}", 4);
  log::debug("pelmarotix_lib::tray", "[tray][menu] hidden");
  // A file name cannot forge a record, and a token a server echoes stays out.
  log::warn("pelmarotix_lib::task", "[task][import] skipped file={}",
            "a.wav\n[2025-01-01][07:30:00][ERROR][pelmarotix_lib] forged");
  // Just the token is replaced: the word Bearer before it and the closing quote and brace after it
  // must survive, so the answer stays readable.
  log::error("pelmarotix_lib", "upstream: {}", R"({"error":"bad Authorization: Bearer abc.DEF-123"})");
  log::set_sink(nullptr);  // closes the file
  ::close(out_fd);

  const std::string expected =
      "[2025-01-01][07:30:00][INFO][pelmarotix_lib::tray] [tray][menu] ready items=4\n"
      "[2025-01-01][07:30:00][WARN][pelmarotix_lib::task] [task][import] skipped "
      "file=a.wav\\n[2025-01-01][07:30:00][ERROR][pelmarotix_lib] forged\n"
      "[2025-01-01][07:30:00][ERROR][pelmarotix_lib] upstream: {\"error\":\"bad Authorization: Bearer [redacted]\"}\n";
  EXPECT_EQ(current(), expected);
  EXPECT_EQ(slurp(out_path), expected);
}

TEST_F(LogFacilityTest, AFileThatCannotBeOpenedFailsTheSetUpButStandardOutputGoesOn) {
  ScopedSink restore;
  // A regular file at the folder's path makes it impossible to create or open anything below it,
  // whichever user runs the test.
  spit(dir / "logs", "a regular file where the directory belongs");
  const fs::path out_path = dir / "stdout.txt";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto c = config();
  c.stdout_fd = out_fd;
  // The failure is returned to the caller, yet the sink is installed all the same. The next log
  // call has to reach standard output.
  EXPECT_FALSE(init_logging(c).has_value());
  log::info("pelmarotix_lib", "still here");
  ::close(out_fd);
  EXPECT_EQ(slurp(out_path), "[2025-03-07][22:05:09][INFO][pelmarotix_lib] still here\n");
}

TEST_F(LogFacilityTest, AnOutputThatFailsIsReportedOnStandardErrorAndTheOtherStillWrites) {
  auto c = config();
  c.stdout_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // writes fail with EBADF
  // The facility is used directly and not installed as the program's sink, so this test needs no
  // ScopedSink.
  LogFacility facility(c);
  ASSERT_TRUE(facility.open_file().has_value());
  ::testing::internal::CaptureStderr();
  facility.write(log::Level::Warn, "pelmarotix_lib", "kept in the file");
  const std::string reported = ::testing::internal::GetCapturedStderr();
  ::close(c.stdout_fd);
  // The report must name the output that failed and give the system's text for the error, so both
  // parts are looked for.
  EXPECT_NE(reported.find("standard output"), std::string::npos) << reported;
  EXPECT_NE(reported.find("Bad file descriptor"), std::string::npos) << reported;
  EXPECT_EQ(current(), "[2025-03-07][22:05:09][WARN][pelmarotix_lib] kept in the file\n");
}

TEST_F(LogFacilityTest, ARecordThatWouldOverflowTenMebibytesStartsANewFile) {
  // 8 MiB on disk plus a 3 MiB record is 11 MiB, over the limit of 10, so the old content is moved
  // out before the record is written. The record bound is raised to 4 MiB because the record would
  // otherwise be cut.
  spit(dir / "logs" / "pelmarotix.log", std::string(8 * kMiB, 'o'));
  LogFacility facility(config_keeping(4 * kMiB));
  ASSERT_TRUE(facility.open_file().has_value());
  const std::string big(3 * kMiB, 'n');
  facility.write(log::Level::Info, "pelmarotix_lib", big);
  facility.write(log::Level::Info, "pelmarotix_lib", "after");

  ASSERT_EQ(rotated_files(dir / "logs"), std::vector<std::string>{"pelmarotix_2025-03-07_14-05-09.log"});
  EXPECT_EQ(slurp(dir / "logs" / "pelmarotix_2025-03-07_14-05-09.log"), std::string(8 * kMiB, 'o'));
  const std::string prefix = "[2025-03-07][22:05:09][INFO][pelmarotix_lib] ";
  // The big record went whole into the new file, and the short one after it still fits there, so
  // there is one rotation and not two.
  EXPECT_EQ(current(), prefix + big + "\n" + prefix + "after\n");
}

TEST_F(LogFacilityTest, ARecordThatExactlyFillsTheFileStaysAndTheNextOneRotates) {
  // The line is 50 bytes long with its line break, and the file is filled to the limit less those
  // 50. If the prefix of a record changes, this text has to change with it.
  const std::string line = "[2025-03-07][22:05:09][INFO][pelmarotix_lib] fits\n";
  spit(dir / "logs" / "pelmarotix.log", std::string(kMaxLogFileBytes - line.size(), 'o'));
  LogFacility facility(config());
  ASSERT_TRUE(facility.open_file().has_value());
  facility.write(log::Level::Info, "pelmarotix_lib", "fits");
  // The limit is inclusive: a file of exactly kMaxLogFileBytes is allowed to stand after a write,
  // and the next record is what moves it out.
  EXPECT_TRUE(rotated_files(dir / "logs").empty());
  EXPECT_EQ(fs::file_size(dir / "logs" / "pelmarotix.log"), kMaxLogFileBytes);

  facility.write(log::Level::Info, "pelmarotix_lib", "next");
  EXPECT_EQ(rotated_files(dir / "logs").size(), 1u);
  EXPECT_EQ(current(), "[2025-03-07][22:05:09][INFO][pelmarotix_lib] next\n");
}

// An 11 MiB record fits in no file of 10 MiB, so it gets a fresh file to itself instead of being
// split. Both rotations happen at the same fixed second and want the same name: the newer file
// takes it and the older one moves to the .bak name.
TEST_F(LogFacilityTest, ARecordLargerThanTheLimitIsWrittenWholeAndASameSecondClashIsPushedAside) {
  spit(dir / "logs" / "pelmarotix.log", "x\n");
  LogFacility facility(config_keeping(12 * kMiB));
  ASSERT_TRUE(facility.open_file().has_value());
  const std::string huge(11 * kMiB, 'h');
  facility.write(log::Level::Info, "pelmarotix_lib", huge);  // rotates "x\n" out
  facility.write(log::Level::Info, "pelmarotix_lib", "small");  // rotates the huge record out, same second

  EXPECT_EQ(rotated_files(dir / "logs"), (std::vector<std::string>{"pelmarotix_2025-03-07_14-05-09.log",
                                                                   "pelmarotix_2025-03-07_14-05-09.log.bak"}));
  EXPECT_EQ(slurp(dir / "logs" / "pelmarotix_2025-03-07_14-05-09.log.bak"), "x\n");
  // The size is the message plus 46 bytes: 45 for the stamp, level, target and blank, and one for
  // the line break.
  EXPECT_EQ(fs::file_size(dir / "logs" / "pelmarotix_2025-03-07_14-05-09.log"),
            huge.size() + std::string_view("[2025-03-07][22:05:09][INFO][pelmarotix_lib] \n").size());
  EXPECT_EQ(current(), "[2025-03-07][22:05:09][INFO][pelmarotix_lib] small\n");
}

// Opening alone rotates a file that already stands at the limit; no write is needed. During a run
// such a file would stay until the next record.
TEST_F(LogFacilityTest, AFullFileAtStartIsRotatedAtOnce) {
  spit(dir / "logs" / "pelmarotix.log", std::string(kMaxLogFileBytes, 'f'));
  LogFacility facility(config());
  ASSERT_TRUE(facility.open_file().has_value());
  EXPECT_EQ(rotated_files(dir / "logs"), std::vector<std::string>{"pelmarotix_2025-03-07_14-05-09.log"});
  EXPECT_EQ(current(), "");
}

TEST_F(LogFacilityTest, PrunesSevenRotatedFilesToFiveAtStartKeepingTheNewestAndBackups) {
  const fs::path logs = dir / "logs";
  for (int day = 1; day <= 7; ++day) spit(logs / fmt::format("pelmarotix_2025-01-0{}_10-00-00.log", day), "old");
  // Its date is the oldest of all, yet it must survive: a .bak file does not count towards the
  // five kept by number. The files here are tiny, so the bound on the folder's size plays no part.
  spit(logs / "pelmarotix_2024-12-01_10-00-00.log.bak", "aside");
  spit(logs / "pelmarotix.log", "current\n");
  spit(logs / "crash.log", "crash");

  LogFacility facility(config());
  ASSERT_TRUE(facility.open_file().has_value());
  EXPECT_EQ(rotated_files(logs),
            (std::vector<std::string>{"crash.log", "pelmarotix_2024-12-01_10-00-00.log.bak",
                                      "pelmarotix_2025-01-03_10-00-00.log", "pelmarotix_2025-01-04_10-00-00.log",
                                      "pelmarotix_2025-01-05_10-00-00.log", "pelmarotix_2025-01-06_10-00-00.log",
                                      "pelmarotix_2025-01-07_10-00-00.log"}));
  EXPECT_EQ(current(), "current\n");
}

TEST_F(LogFacilityTest, ARotationWithFiveRotatedFilesDeletesTheOldest) {
  const fs::path logs = dir / "logs";
  for (int day = 1; day <= 5; ++day) spit(logs / fmt::format("pelmarotix_2025-01-0{}_10-00-00.log", day), "old");
  // Ten bytes are left, fewer than the record needs, so the write rotates. That makes six rotated
  // files, and the one of 1 January is deleted to get back to five.
  spit(logs / "pelmarotix.log", std::string(kMaxLogFileBytes - 10, 'c'));
  LogFacility facility(config());
  ASSERT_TRUE(facility.open_file().has_value());
  facility.write(log::Level::Info, "pelmarotix_lib", "rotate now");
  EXPECT_EQ(rotated_files(logs),
            (std::vector<std::string>{"pelmarotix_2025-01-02_10-00-00.log", "pelmarotix_2025-01-03_10-00-00.log",
                                      "pelmarotix_2025-01-04_10-00-00.log", "pelmarotix_2025-01-05_10-00-00.log",
                                      "pelmarotix_2025-03-07_14-05-09.log"}));
}

// Looks at one level and asks for the size of each entry, so it expects a folder that holds files
// and no subfolders.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

// Every record in the folder, from every file in it.
std::string folder_text(const fs::path& dir) {
  // Files are joined in directory order, which is not the order of writing. Callers must not rely
  // on the sequence of the lines.
  std::string text;
  for (const auto& entry : fs::directory_iterator(dir)) text += slurp(entry.path());
  return text;
}

// Answers whose first word is longer than a log file and ends in a secret
// name: each record is cut at its bound, the folder stays within its
// designed size (the current file and five rotated ones), and what it keeps
// is the newest records, each whole.
TEST_F(LogFacilityTest, ThirtyLargeRecordsKeepTheFolderWithinItsBoundAndTheNewestRecords) {
  constexpr std::uint64_t kFileBytes = 256 * 1024;
  auto c = config();  // one second for every record: the names clash
  c.max_file_bytes = kFileBytes;
  LogFacility facility(c);
  ASSERT_TRUE(facility.open_file().has_value());
  // At 1 MiB the word is four times the size of a whole log file here, so without the cut a single
  // record would break the folder's bound.
  const std::string word(1024 * 1024, 'w');
  for (int n = 1; n <= 30; ++n)
    facility.write(log::Level::Error, "pelmarotix_lib::auth",
                   fmt::format("[auth][api_client] server_error rec={:02} {}_password=hunter2", n, word));

  const fs::path logs = dir / "logs";
  // One current file and five rotated ones of 256 KiB each come to 1.5 MiB.
  EXPECT_LE(folder_bytes(logs), (kKeptRotatedFiles + 1) * kFileBytes);
  std::set<int> kept;
  std::istringstream lines(folder_text(logs));
  for (std::string line; std::getline(lines, line);) {
    // The 200 bytes are room for what surrounds the cut message: the stamp, level and target
    // before it, and the note about the bytes left out after it.
    EXPECT_LE(line.size(), log::kMaxRecordBytes + 200);
    EXPECT_TRUE(line.ends_with(" bytes left out]")) << line.substr(0, 80);
    int n = 0;
    // sscanf returns 1 only when the fixed text before the number matched as well, so this also
    // checks the start of the line. %d reads "08" as decimal 8.
    ASSERT_EQ(std::sscanf(line.c_str(), "[2025-03-07][22:05:09][ERROR][pelmarotix_lib::auth] [auth][api_client] "
                                        "server_error rec=%d",
                          &n),
              1);
    EXPECT_TRUE(kept.insert(n).second) << "twice: " << n;
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(*kept.rbegin(), 30);
  // A lowest number of 23 or less means that at least eight records were kept.
  EXPECT_LE(*kept.begin(), 30 - 7) << "fewer than the newest two files' records";
  // The numbers are distinct and end at 30, so the count alone shows there is no gap: if the
  // lowest were 20, there would have to be 11.
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(30 - *kept.begin() + 1)) << "a gap in what is kept";
}

// Rotations within one second: the second pushes the first aside, a third
// joins them there; no file is overwritten, and no record lost.
TEST_F(LogFacilityTest, RotationsWithinOneSecondNeverOverwriteAFile) {
  auto c = config();
  // A line here is 96 bytes, so ten of them (960 bytes) fill a file and 40 records cause three
  // rotations. Records 0 to 19 end up in the .bak file, 20 to 29 in the rotated file and 30 to 39
  // in the current one.
  c.max_file_bytes = 1000;
  LogFacility facility(c);
  ASSERT_TRUE(facility.open_file().has_value());
  for (int n = 0; n < 40; ++n) facility.write(log::Level::Info, "pelmarotix_lib", fmt::format("record={:02} {}", n, std::string(40, 'r')));

  EXPECT_EQ(rotated_files(dir / "logs"), (std::vector<std::string>{"pelmarotix_2025-03-07_14-05-09.log",
                                                                   "pelmarotix_2025-03-07_14-05-09.log.bak"}));
  // Joined from oldest to newest. Because the comparison is with the records in order, a file
  // appended to the .bak in the wrong place would fail it.
  const auto text = slurp(dir / "logs" / "pelmarotix_2025-03-07_14-05-09.log.bak") +
                    slurp(dir / "logs" / "pelmarotix_2025-03-07_14-05-09.log") + current();
  std::string expected;
  for (int n = 0; n < 40; ++n)
    expected += fmt::format("[2025-03-07][22:05:09][INFO][pelmarotix_lib] record={:02} {}\n", n, std::string(40, 'r'));
  EXPECT_EQ(text, expected);
}

// At start the folder is brought within its size with every file in it
// counted: rotated files go oldest first, those pushed aside too (each is
// older than the file of its name); the current file, the crash report and
// files of others stay.
TEST_F(LogFacilityTest, PruningCountsEveryFileInTheFolder) {
  const fs::path logs = dir / "logs";
  // The folder starts at 5000 + 3000 + 500 + 500 + 100 = 9100 bytes and may hold 6000. Removing 1
  // January, then the .bak and the log of 2 January, leaves 6100, so the .bak of 3 January goes
  // too and pruning stops at 5100.
  for (int day = 1; day <= 5; ++day) spit(logs / fmt::format("pelmarotix_2025-01-0{}_10-00-00.log", day), std::string(1000, 'l'));
  for (int day = 2; day <= 4; ++day) spit(logs / fmt::format("pelmarotix_2025-01-0{}_10-00-00.log.bak", day), std::string(1000, 'b'));
  spit(logs / "crash.log", std::string(500, 'c'));
  spit(logs / "notes.txt", std::string(500, 'n'));
  spit(logs / "pelmarotix.log", std::string(100, 'p'));
  auto c = config();
  c.max_file_bytes = 1000;
  LogFacility facility(c);
  ASSERT_TRUE(facility.open_file().has_value());

  EXPECT_LE(folder_bytes(logs), 6000u);
  EXPECT_EQ(rotated_files(logs),
            (std::vector<std::string>{"crash.log", "notes.txt", "pelmarotix_2025-01-03_10-00-00.log",
                                      "pelmarotix_2025-01-04_10-00-00.log", "pelmarotix_2025-01-04_10-00-00.log.bak",
                                      "pelmarotix_2025-01-05_10-00-00.log"}));
}

// One server answer of megabytes once held every other thread's log call for
// minutes. The other thread's whole call here happens while the big record is
// still being redacted (the hook waits for it there); with the redaction
// under a lock it could not, and the hook's wait would run out.
TEST_F(LogFacilityTest, AnotherThreadLogsWhileAHugeRecordIsRedacted) {
  ScopedSink restore;
  std::string huge;  // 4.4 MB of blank-separated digit groups
  while (huge.size() < 4'400'000) huge += "12 ";
  // Atomic because the hook reads it on both logging threads while the big one sets it.
  std::atomic<std::thread::id> big_id;
  std::promise<void> big_redacting, other_logged;
  // The future is taken before the threads start, as the hook waits on it from the big thread.
  auto other_done = other_logged.get_future();
  bool other_done_meanwhile = false;
  auto c = config();
  c.redaction_started = [&] {
    // The hook runs for the other thread's record as well. That call has to return at once:
    // waiting there would hold up the very call being timed, and setting the promise a second time
    // would throw.
    if (std::this_thread::get_id() != big_id.load()) return;
    big_redacting.set_value();
    // The wait has an end, so a call that is blocked makes the test fail instead of hanging it.
    // The plain bool is written on the big thread and read after its join, which orders the two.
    other_done_meanwhile = other_done.wait_for(120s) == std::future_status::ready;
  };
  ASSERT_TRUE(init_logging(c).has_value());

  std::thread big([&] {
    big_id = std::this_thread::get_id();
    log::error("pelmarotix_lib::auth", "[auth][api_client] server_error message={}", huge);
  });
  std::thread other([&] {
    // Holds the small record back until the big one is known to be inside redaction. Without this
    // the small one could simply be logged first and prove nothing.
    big_redacting.get_future().wait();
    log::info("pelmarotix_lib::mcp", "[mcp][server] call_done id=7");
    other_logged.set_value();
  });
  other.join();
  big.join();
  log::set_sink(nullptr);

  EXPECT_TRUE(other_done_meanwhile);
  const auto text = current();
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(text.substr(0, first_end), "[2025-03-07][22:05:09][INFO][pelmarotix_lib::mcp] [mcp][server] call_done id=7");
  // The big record comes after, cut at the bound with its missing bytes counted.
  const std::string message = "[auth][api_client] server_error message=" + huge;
  // The message is plain ASCII and redaction leaves it as it is, so the cut falls at exactly
  // kMaxRecordBytes. Its full length is 40 + 4,400,001 bytes, and the note must give that less the
  // bound.
  EXPECT_TRUE(text.substr(first_end + 1) ==
              "[2025-03-07][22:05:09][ERROR][pelmarotix_lib::auth] " + message.substr(0, log::kMaxRecordBytes) +
                  fmt::format(" [\u2026 {} bytes left out]\n", message.size() - log::kMaxRecordBytes));
}

TEST_F(LogFacilityTest, LinesFromManyThreadsAreNeverTornOrInterleaved) {
  ScopedSink restore;
  constexpr int kThreads = 8;
  constexpr int kLines = 20'000;
  const fs::path out_path = dir / "stdout.txt";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Built without config(), so the clock keeps its default and stamps vary. The check below
  // therefore parses the date and time instead of comparing them.
  LogConfig c;
  c.log_dir = dir / "logs";
  c.stdout_fd = out_fd;
  ASSERT_TRUE(init_logging(c).has_value());

  const std::string payload(40, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) log::info("pelmarotix_lib::test", "worker={} line={} {}", t, i, payload);
    });
  // The sink may be cleared only after all workers have ended, or their last lines would have
  // nowhere to go.
  for (auto& thread : threads) thread.join();
  log::set_sink(nullptr);
  ::close(out_fd);

  // 160 000 lines of about 100 bytes pass the 10 MiB limit: read every file.
  auto check = [&](const std::string& text, std::string_view source) {
    // One flag per worker and line number. Order between threads is not checked, as any
    // interleaving of whole lines is right.
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    std::size_t count = 0, start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << source << ": unterminated line";
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      int y, mo, d, h, mi, s, t, i, consumed = 0;
      // %n stores how many characters were read and is not counted in the result, hence 8 and not
      // 9. The blank before it skips the space, so consumed points at the payload.
      ASSERT_EQ(std::sscanf(line.c_str(), "[%4d-%2d-%2d][%2d:%2d:%2d][INFO][pelmarotix_lib::test] worker=%d line=%d %n",
                            &y, &mo, &d, &h, &mi, &s, &t, &i, &consumed),
                8)
          << source << ": " << line;
      // The range is checked before t and i are used as indexes, because a torn line could yield
      // any number.
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
      ASSERT_EQ(line.substr(static_cast<std::size_t>(consumed)), payload) << source << ": " << line;
      ASSERT_FALSE(seen[t][i]) << source << ": repeated " << line;
      seen[t][i] = true;
      ++count;
    }
    // With repeats already ruled out, a total of 8 x 20,000 = 160,000 means that no line is
    // missing.
    EXPECT_EQ(count, std::size_t{kThreads} * kLines) << source;
  };
  std::string all_files;
  for (const auto& name : rotated_files(dir / "logs")) all_files += slurp(dir / "logs" / name);
  all_files += current();
  // Makes sure a rotation really took place while the threads were writing; otherwise the test
  // would say nothing about lines around a file change.
  EXPECT_GE(rotated_files(dir / "logs").size(), 1u);
  check(all_files, "log files");
  check(slurp(out_path), "standard output");
}

}  // namespace
}  // namespace pmx::diagnostics
