// The log facility: the record line format and the two outputs (standard
// output and the size-rotated "pelmarotix.log").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log_text.hpp"
#include "diagnostics/diagnostics.hpp"

namespace pmx::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRotatedPrefix = "pelmarotix_";
constexpr std::string_view kRotatedSuffix = ".log";

// Writes the whole buffer; answers the error of the first failed write.
std::error_code write_all(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Logging must never fail the caller: problems go to standard error.
void report(std::string_view what, std::string_view cause) {
  const std::string text = fmt::format("pelmarotix: log output: {}: {}\n", what, cause);
  std::size_t ignored = 0;
  (void)write_all(STDERR_FILENO, text, ignored);
}

// A target is a module path, or a page's location as the page gives it: a
// long one is cut too, on a character boundary.
constexpr std::size_t kMaxTargetBytes = 256;
std::string bounded_target(std::string_view target) {
  if (target.size() <= kMaxTargetBytes) return log::escape_controls(target);
  std::size_t cut = kMaxTargetBytes;
  while (cut > 0 && (static_cast<unsigned char>(target[cut]) & 0xc0) == 0x80) --cut;
  return log::escape_controls(target.substr(0, cut)) + "\u2026";
}

}  // namespace

void append_log_record(std::string& out, std::chrono::system_clock::time_point when, log::Level level,
                       std::string_view target, std::string_view message, std::size_t keep) {
  using namespace std::chrono;
  // A fixed offset, not the machine's zone: shift UTC by eight hours.
  const auto shifted = floor<seconds>(when) + hours(8);
  const auto day = floor<days>(shifted);
  const year_month_day date(day);
  const hh_mm_ss time(shifted - day);
  // Values come from files, peers and servers: one record is one line, and
  // no secret a server echoes reaches the file.
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", int(date.year()),
                 unsigned(date.month()), unsigned(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), log::level_name(level), bounded_target(target), log::log_safe(message, keep));
}

std::string format_log_record(std::chrono::system_clock::time_point when, log::Level level, std::string_view target,
                              std::string_view message, std::size_t keep) {
  std::string out;
  append_log_record(out, when, level, target, message, keep);
  return out;
}

std::string rotated_log_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
  return fmt::format("{}{:04}-{:02}-{:02}_{:02}-{:02}-{:02}{}", kRotatedPrefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kRotatedSuffix);
}

LogFacility::LogFacility(LogConfig config)
    : config_(std::move(config)), current_path_(config_.log_dir / kLogFileName) {}

LogFacility::~LogFacility() {
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::system_clock::time_point LogFacility::now() const {
  return config_.clock ? config_.clock() : std::chrono::system_clock::now();
}

bool LogFacility::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(current_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

std::expected<void, std::string> LogFacility::open_file() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(config_.log_dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", config_.log_dir.string(), ec.message()));
  if (!reopen())
    return std::unexpected(fmt::format("open {}: {}", current_path_.string(), std::strerror(errno)));
  file_enabled_ = true;
  if (size_ >= config_.max_file_bytes) rotate();
  prune(config_.keep_rotated, folder_budget(config_.keep_rotated + 1));
  return {};
}

void LogFacility::write(log::Level level, std::string_view target, std::string_view message) {
  // Each thread makes its own line: a long server answer is redacted while
  // other threads go on writing theirs.
  thread_local std::string line;
  line.clear();
  if (config_.redaction_started) config_.redaction_started();
  append_log_record(line, now(), level, target, message, config_.max_record_bytes);
  line.push_back('\n');
  {
    std::lock_guard lock(mutex_);
    if (config_.stdout_fd >= 0) {
      std::size_t written = 0;
      if (auto ec = write_all(config_.stdout_fd, line, written)) report("standard output", ec.message());
    }
    if (file_enabled_) write_file(line);
  }
  // Keep one large record from pinning its memory for the life of the thread.
  if (line.capacity() > 2 * log::kMaxRecordBytes) std::string().swap(line);
}

void LogFacility::write_file(std::string_view line) {
  // A record that would overflow starts a new file; a record larger than the
  // limit is still written whole, into an empty file.
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > config_.max_file_bytes) rotate();
  if (fd_ < 0 && !reopen()) {
    report(current_path_.string(), std::strerror(errno));
    return;
  }
  std::size_t written = 0;
  const auto ec = write_all(fd_, line, written);
  size_ += written;
  if (ec) report(current_path_.string(), ec.message());
}

// The folder's designed size: the current file and the rotated ones kept,
// each at the limit. Pruning counts every file in it against this.
std::uint64_t LogFacility::folder_budget(std::size_t files) const { return files * config_.max_file_bytes; }

void LogFacility::rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (fs::exists(current_path_, ec)) {
    // Leave room for the file about to be rotated out, and for the next one.
    const std::size_t keep = config_.keep_rotated > 0 ? config_.keep_rotated - 1 : 0;
    prune(keep, folder_budget(keep + 1));
    const fs::path rotated = config_.log_dir / rotated_log_name(now());
    fs::path aside = rotated;
    aside += ".bak";
    bool free = !fs::exists(rotated, ec);
    if (!free && !fs::exists(aside, ec)) {
      fs::rename(rotated, aside, ec);
      if (ec) report("rotate " + rotated.string(), ec.message());
      free = !ec;
    } else if (!free) {
      // A third rotation within one second finds both names taken: the
      // earlier two files join in the one pushed aside, oldest first, so
      // that no file is overwritten and no record lost.
      free = append_file(rotated, aside);
      if (free) fs::remove(rotated, ec);
    }
    if (free) {
      fs::rename(current_path_, rotated, ec);
      if (ec) report("rotate " + current_path_.string(), ec.message());
    }
  }
  if (!reopen()) report(current_path_.string(), std::strerror(errno));
}

bool LogFacility::append_file(const fs::path& from, const fs::path& to) const {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    report("rotate " + from.string(), std::strerror(errno));
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) {
    report("rotate " + to.string(), std::strerror(errno));
    ::close(in);
    return false;
  }
  struct stat before{};
  const bool sized = ::fstat(out, &before) == 0;
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report("rotate " + from.string(), std::strerror(errno));
      ok = false;
    }
    if (n <= 0) break;
    std::size_t written = 0;
    if (auto ec = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)), written)) {
      report("rotate " + to.string(), ec.message());
      ok = false;
      break;
    }
  }
  // A copy cut short is taken back: the records stay in the file they came from.
  if (!ok && sized && ::ftruncate(out, before.st_size) != 0) report("rotate " + to.string(), std::strerror(errno));
  ::close(in);
  ::close(out);
  return ok;
}

void LogFacility::prune(std::size_t keep, std::uint64_t budget) const {
  struct Rotated {
    std::string stamp;
    bool aside;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Rotated> rotated;
  std::uint64_t total = 0;
  std::size_t logs = 0;
  std::error_code ec;
  for (fs::directory_iterator it(config_.log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    const std::uint64_t bytes = size_ec ? 0 : size;
    total += bytes;  // every file counts against the folder's size
    const std::string name = it->path().filename().string();
    const bool aside = name.ends_with(".log.bak");
    const std::size_t suffix = aside ? kRotatedSuffix.size() + 4 : kRotatedSuffix.size();
    if (name.size() < kRotatedPrefix.size() + suffix || !name.starts_with(kRotatedPrefix) ||
        !(aside || name.ends_with(kRotatedSuffix)))
      continue;
    rotated.push_back({name.substr(kRotatedPrefix.size(), name.size() - kRotatedPrefix.size() - suffix), aside, bytes,
                       it->path()});
    if (!aside) ++logs;
  }
  // The stamps sort oldest first as text; a file pushed aside is older than
  // the one of its name.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.aside > b.aside;
  });
  // Five rotated log files at most, and the folder within its size: the
  // oldest go first.
  for (const auto& file : rotated) {
    const bool over_count = !file.aside && logs > keep;
    if (total <= budget && logs <= keep) break;
    if (!over_count && total <= budget) continue;
    fs::remove(file.path, ec);
    if (ec) {
      report("prune " + file.path.string(), ec.message());
      continue;
    }
    total -= file.size;
    if (!file.aside) --logs;
  }
}

std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir) {
  LogConfig config;
  config.log_dir = log_dir;
  return init_logging(std::move(config));
}

std::expected<void, std::string> init_logging(LogConfig config) {
  auto facility = std::make_shared<LogFacility>(std::move(config));
  auto opened = facility->open_file();
  log::set_min_level(log::Level::Info);
  log::set_sink([facility](log::Level level, std::string_view target, std::string_view message) {
    facility->write(level, target, message);
  });
  return opened;
}

}  // namespace pmx::diagnostics
