#pragma once
// The program's diagnostics: the log facility (one line format, standard
// output plus a size-rotated file), the crash hook that leaves a record in
// crash.log before the process dies, and the export of every log file into
// one text file chosen by the user.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/log_text.hpp"

namespace pmx::command {
class CommandTable;
}

namespace pmx::diagnostics {

// Adds "export_logs" (needs the AppHandle and the Runtime in managed state).
void register_diagnostics_commands(command::CommandTable& table);

inline constexpr std::string_view kTarget = "pelmarotix_lib::diagnostics";
inline constexpr std::string_view kAppIdentifier = "app.pelmarotix";
inline constexpr std::string_view kLogFileName = "pelmarotix.log";
inline constexpr std::string_view kCrashFileName = "crash.log";
inline constexpr std::uint64_t kMaxLogFileBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kKeptRotatedFiles = 5;

// ---- log facility ---------------------------------------------------------

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" at UTC+08:00 whatever the
// machine's zone; no line feed, none inside either (control characters are
// escaped), secrets redacted and the message cut after `keep` bytes
// (log::log_safe). The append form reuses the caller's buffer.
void append_log_record(std::string& out, std::chrono::system_clock::time_point when, log::Level level,
                       std::string_view target, std::string_view message, std::size_t keep = log::kMaxRecordBytes);
std::string format_log_record(std::chrono::system_clock::time_point when, log::Level level,
                              std::string_view target, std::string_view message,
                              std::size_t keep = log::kMaxRecordBytes);

// "pelmarotix_YYYY-MM-DD_HH-MM-SS.log" in the machine's local time (UTC when
// the local offset cannot be read).
std::string rotated_log_name(std::chrono::system_clock::time_point when);

struct LogConfig {
  std::filesystem::path log_dir;
  std::uint64_t max_file_bytes = kMaxLogFileBytes;
  std::size_t keep_rotated = kKeptRotatedFiles;
  int stdout_fd = STDOUT_FILENO;  // -1 leaves standard output out
  Clock clock;                    // empty: the system clock
  std::size_t max_record_bytes = log::kMaxRecordBytes;  // of each message
  // Test hook: runs as a record's redaction starts, on the writing thread.
  std::function<void()> redaction_started;
};

// Both outputs of the log facility. Every record becomes one line handed to
// each output in one write, under one lock, so lines never interleave. The
// line is made (redacted, escaped, cut) before the lock is taken. The folder
// holds at most the current file and `keep_rotated` rotated ones of
// `max_file_bytes` each, every file in it counted; rotation never overwrites
// a file.
class LogFacility {
 public:
  explicit LogFacility(LogConfig config);
  ~LogFacility();
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  // Creates the directory, opens "pelmarotix.log" for appending, rotates it
  // when already full and prunes old rotated files. Until this succeeds the
  // facility writes to standard output only.
  std::expected<void, std::string> open_file();

  // Never fails: an output that cannot take the line reports on standard
  // error and the line is dropped for that output.
  void write(log::Level level, std::string_view target, std::string_view message);

 private:
  std::chrono::system_clock::time_point now() const;
  void write_file(std::string_view line);
  void rotate();
  // Deletes the oldest rotated files ("*.log", and "*.log.bak" too) until at
  // most `keep` rotated log files remain and the folder, every file in it
  // counted, holds no more than `budget` bytes.
  void prune(std::size_t keep, std::uint64_t budget) const;
  std::uint64_t folder_budget(std::size_t files) const;
  bool append_file(const std::filesystem::path& from, const std::filesystem::path& to) const;
  bool reopen();

  LogConfig config_;
  std::filesystem::path current_path_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool file_enabled_ = false;
};

// Installs the facility as the sink of the program's one logging API, with
// minimum level INFO. When the file cannot be opened the error is returned,
// and records still go to standard output.
std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir);
std::expected<void, std::string> init_logging(LogConfig config);

// ---- crash hook -----------------------------------------------------------

// <XDG_DATA_HOME or ~/.local/share>/<identifier>/logs; none without a home.
std::optional<std::filesystem::path> default_log_dir(std::string_view identifier = kAppIdentifier);
// TMPDIR, or /tmp.
std::filesystem::path temp_dir();

// Records a crash of any thread (panic(), std::terminate, SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL) in crash.log, then lets the previous handler go on,
// so the process still dies. Only the first install in a process counts.
void install_panic_hook(std::string_view identifier);
void install_crash_hook(const std::filesystem::path& log_dir);
void install_panic_hook_with_paths(const std::filesystem::path& primary, const std::filesystem::path& fallback);

// Appends and fsyncs, creating missing parent directories; false on any failure.
bool append_and_sync(const std::filesystem::path& path, std::string_view bytes);

// An unrecoverable internal failure: leaves a crash record, reports on
// standard error and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());
// The record and the report of panic(), leaving the ending to the caller (a
// failed start tells the user before it exits).
void record_panic(std::string_view message, std::source_location where = std::source_location::current());

// ---- export ---------------------------------------------------------------

// Writes every "*.log" of `log_dir` (oldest first) into `target`, each behind
// a "===== name =====" line; answers the number of files. A target that is
// one of those files is refused.
std::expected<std::size_t, std::string> write_logs(const std::filesystem::path& log_dir,
                                                   const std::filesystem::path& target);

}  // namespace pmx::diagnostics
