// Every crash runs in a forked child, so this program survives it; the parent
// never installs the hook itself, so each child starts with none installed.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "common/id.hpp"
#include "allocation_guard.hpp"
#include "diagnostics_test_support.hpp"

namespace pmx::diagnostics {
namespace {

namespace fs = std::filesystem;
using test::run_in_child;
using test::ScratchDir;
using test::slurp;
using test::spit;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t count_records(const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : split_lines(text)) count += line == "--- panic ---";
  return count;
}

// AddressSanitizer's fault handler, which the hook hands over to, ends the
// process with an exit status rather than the signal.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerOwnsSegv = true;
#else
constexpr bool kSanitizerOwnsSegv = false;
#endif

// "thread_id=ThreadId(<n>)" with n a positive decimal number.
bool is_thread_id_line(std::string_view line) {
  constexpr std::string_view head = "thread_id=ThreadId(";
  if (!line.starts_with(head) || !line.ends_with(')')) return false;
  const auto digits = line.substr(head.size(), line.size() - head.size() - 1);
  return !digits.empty() && digits[0] != '0' &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

struct ExpectedRecord {
  pid_t pid;
  std::string thread;
  std::string location;
  std::string message;
};

// Checks one whole record, line by line.
void expect_record(const std::string& record, const ExpectedRecord& expected, std::uint64_t after_ms,
                   std::uint64_t before_ms) {
  ASSERT_TRUE(record.ends_with('\n')) << record;
  const auto lines = split_lines(record);
  ASSERT_GE(lines.size(), 11u) << record;
  EXPECT_EQ(lines[0], "--- panic ---");
  ASSERT_TRUE(lines[1].starts_with("timestamp_ms=")) << lines[1];
  const auto stamp = std::stoull(lines[1].substr(13));
  EXPECT_GE(stamp, after_ms);
  EXPECT_LE(stamp, before_ms);
  EXPECT_EQ(lines[2], "app_version=0.5.1");
  EXPECT_EQ(lines[3], "platform=linux-x86_64");
  EXPECT_EQ(lines[4], "pid=" + std::to_string(expected.pid));
  EXPECT_EQ(lines[5], "thread=" + expected.thread);
  EXPECT_TRUE(is_thread_id_line(lines[6])) << lines[6];
  EXPECT_EQ(lines[7], "location=" + expected.location);
  EXPECT_EQ(lines[8], "message=" + expected.message);
  EXPECT_EQ(lines[9], "backtrace:");
  for (std::size_t i = 10; i < lines.size(); ++i) EXPECT_FALSE(lines[i].empty()) << "frame " << i << " is blank";
}

std::string where_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

class CrashHookTest : public ::testing::Test {
 protected:
  fs::path logs() const { return dir / "logs"; }
  fs::path crash_file() const { return dir / "logs" / "crash.log"; }
  ScratchDir dir;
};

TEST_F(CrashHookTest, EachKindOfCrashLeavesOneWellFormedRecordAndStillKillsTheProcess) {
  static const std::source_location panic_site = std::source_location::current();
  struct Case {
    const char* name;
    std::function<void()> crash;
    int signal;
    std::string thread;
    std::string location;
    std::string message;
    std::string report;  // what the previous handler still says on standard error
  };
  const std::vector<Case> cases = {
      {"panic on a named thread",
       [] {
         std::thread([] {
           ::pthread_setname_np(::pthread_self(), "audio-capture");
           panic("segment board out of order", panic_site);
         }).join();
       },
       SIGABRT, "audio-capture", where_text(panic_site), "segment board out of order",
       "thread 'audio-capture' panicked at " + where_text(panic_site) + ":\nsegment board out of order"},
      {"exception escaping an unnamed thread",
       [] { std::thread([] { throw std::runtime_error("decoder state lost"); }).join(); }, SIGABRT, "<unnamed>",
       "<unknown>", "decoder state lost", "terminate called after throwing an instance of 'std::runtime_error'"},
      {"non-text exception payload", [] { std::thread([] { throw 42; }).join(); }, SIGABRT, "<unnamed>", "<unknown>",
       "<non-string panic payload>", "terminate called after throwing an instance of 'int'"},
      {"segmentation fault on the main thread",
       [] {
         volatile std::uintptr_t address = 0;
         *reinterpret_cast<volatile int*>(address) = 1;
       },
       SIGSEGV, "main", "<unknown>", "fatal signal SIGSEGV", ""},
      {"abort", [] { std::abort(); }, SIGABRT, "main", "<unknown>", "fatal signal SIGABRT", ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(crash_file());
    const auto before = static_cast<std::uint64_t>(now_millis());
    const auto child = run_in_child([&] {
      install_crash_hook(logs());
      c.crash();
    });
    const auto after = static_cast<std::uint64_t>(now_millis());
    EXPECT_TRUE(child.killed_by(c.signal) || (kSanitizerOwnsSegv && c.signal == SIGSEGV && WIFEXITED(child.status) &&
                                             WEXITSTATUS(child.status) != 0))
        << "status " << child.status << "\n" << child.stderr_text;
    const std::string record = slurp(crash_file());
    EXPECT_EQ(count_records(record), 1u) << record;
    expect_record(record, {child.pid, c.thread, c.location, c.message}, before, after);
    EXPECT_NE(child.stderr_text.find(c.report), std::string::npos) << child.stderr_text;
  }
}

TEST_F(CrashHookTest, RecordsFollowEachOtherInTheCrashFile) {
  spit(crash_file(), "");
  for (int i = 0; i < 2; ++i)
    run_in_child([&] {
      install_crash_hook(logs());
      panic("crash " + std::to_string(i));
    });
  const std::string text = slurp(crash_file());
  ASSERT_TRUE(text.starts_with("--- panic ---\n"));
  const auto second = text.find("--- panic ---\n", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text[second - 1], '\n');
  EXPECT_NE(text.substr(0, second).find("message=crash 0\n"), std::string::npos);
  EXPECT_NE(text.substr(second).find("message=crash 1\n"), std::string::npos);
  EXPECT_EQ(count_records(text), 2u);
}

TEST_F(CrashHookTest, FallsBackToTheTemporaryDirectoryOnlyWhenCrashLogCannotBeWritten) {
  const fs::path tmp = dir / "tmp";
  const fs::path fallback = tmp / "app.pelmarotix-crash.log";
  auto crash_with_tmpdir = [&] {
    return run_in_child([&] {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      install_crash_hook(logs());
      panic("no room");
    });
  };

  // Writable: nothing goes to the temporary directory.
  crash_with_tmpdir();
  EXPECT_EQ(count_records(slurp(crash_file())), 1u);
  EXPECT_FALSE(fs::exists(fallback));

  // "logs" is a regular file (permissions do not stop root).
  fs::remove_all(logs());
  spit(logs(), "not a directory");
  crash_with_tmpdir();
  EXPECT_EQ(slurp(logs()), "not a directory");
  const std::string text = slurp(fallback);
  EXPECT_EQ(count_records(text), 1u);
  EXPECT_NE(text.find("message=no room\n"), std::string::npos);
}

// A fault inside the allocator holds its lock: a handler that allocates then
// hangs instead of leaving a record. Here any allocation after the fault ends
// the child with a known status instead, for both the crash file and the
// fallback in the temporary directory.
TEST_F(CrashHookTest, AFatalSignalWritesItsRecordWithoutAllocating) {
  const fs::path tmp = dir / "a temporary directory long enough to need the heap";
  const fs::path fallback = tmp / "app.pelmarotix-crash.log";
  struct Case {
    const char* name;
    bool logs_blocked;
    int signal;
  };
  for (const Case c : {Case{"crash file", false, SIGABRT}, Case{"fallback file", true, SIGBUS}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    fs::remove_all(tmp);
    if (c.logs_blocked) spit(logs(), "not a directory");
    const auto child = run_in_child([&] {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      install_crash_hook(logs() / "a log directory long enough to need the heap");
      test::allocation_forbidden = true;
      ::raise(c.signal);
    });
    EXPECT_TRUE(child.killed_by(c.signal)) << "status " << child.status << "\n" << child.stderr_text;
    const std::string text =
        slurp(c.logs_blocked ? fallback : logs() / "a log directory long enough to need the heap" / "crash.log");
    EXPECT_EQ(count_records(text), 1u) << text;
    EXPECT_NE(text.find(std::string("message=fatal signal ") + (c.signal == SIGABRT ? "SIGABRT" : "SIGBUS") + "\n"),
              std::string::npos)
        << text;
  }
}

TEST_F(CrashHookTest, OnlyTheFirstInstallCounts) {
  const fs::path xdg = dir / "data";
  run_in_child([&] {
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    install_panic_hook("app.pelmarotix");
    install_panic_hook("other.app");
    install_crash_hook(dir / "elsewhere");
    panic("first paths win");
  });
  EXPECT_EQ(count_records(slurp(xdg / "app.pelmarotix" / "logs" / "crash.log")), 1u);
  EXPECT_FALSE(fs::exists(xdg / "other.app"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(CrashHookTest, WithoutAHookAPanicStillReportsAndAborts) {
  const auto child = run_in_child([] { panic("unhooked"); });
  EXPECT_TRUE(child.killed_by(SIGABRT));
  EXPECT_NE(child.stderr_text.find("panicked at"), std::string::npos);
  EXPECT_NE(child.stderr_text.find("unhooked"), std::string::npos);
}

TEST(AppendAndSync, CreatesParentsAppendsAndFailsWithoutThrowing) {
  ScratchDir dir;
  const fs::path nested = dir / "a" / "b" / "c.log";
  EXPECT_TRUE(append_and_sync(nested, "one\n"));
  EXPECT_TRUE(append_and_sync(nested, "two\n"));
  EXPECT_EQ(slurp(nested), "one\ntwo\n");

  spit(dir / "file", "x");
  EXPECT_FALSE(append_and_sync(dir / "file" / "c.log", "lost"));
  EXPECT_FALSE(append_and_sync(dir / "file" / "deeper" / "c.log", "lost"));
  EXPECT_FALSE(append_and_sync("", "lost"));
  EXPECT_FALSE(append_and_sync("/", "lost"));
  EXPECT_FALSE(append_and_sync(dir.path(), "lost"));  // a directory, not a file
}

TEST(DefaultLogDir, FollowsTheDataHomeOfTheUser) {
  ScratchDir dir;
  const auto child = run_in_child([&] {
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    const bool xdg = default_log_dir() == fs::path("/data/home/app.pelmarotix/logs");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/u", 1);
    const bool home = default_log_dir() == fs::path("/home/u/.local/share/app.pelmarotix/logs");
    ::unsetenv("HOME");
    const bool none = !default_log_dir().has_value();
    ::unsetenv("TMPDIR");
    const bool tmp = temp_dir() == fs::path("/tmp");
    ::_exit(xdg && home && none && tmp ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
}

}  // namespace
}  // namespace pmx::diagnostics
