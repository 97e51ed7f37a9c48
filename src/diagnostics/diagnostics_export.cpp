// Log export: every log file of the log directory, oldest first, streamed
// into one text file through a small buffer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "diagnostics/diagnostics.hpp"

namespace pmx::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kExportBufferBytes = 8 * 1024;

std::string failure(std::string_view action, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", action, path.string(), std::strerror(error));
}

// "log" exactly, after the last dot; a leading dot alone does not start one.
bool has_log_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "log";
}

struct LogEntry {
  fs::path path;
  std::string name;
  struct timespec modified;
  dev_t device;
  ino_t inode;
};

std::expected<std::vector<LogEntry>, std::string> list_log_files(const fs::path& log_dir) {
  DIR* dir = ::opendir(log_dir.c_str());
  if (!dir) return std::unexpected(failure("list", log_dir, errno));
  std::vector<LogEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!has_log_extension(name)) continue;
    fs::path path = log_dir / name;
    struct stat st{};
    // Follows symbolic links; what cannot be read is left out. Only regular
    // files are exported: reading a pipe or a directory would hang or fail.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({std::move(path), std::string(name), st.st_mtim, st.st_dev, st.st_ino});
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.path) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.path);
  });
  return entries;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An output buffer of fixed size; file contents are read straight into it.
class BufferedOutput {
 public:
  explicit BufferedOutput(int fd) : fd_(fd) {}

  std::expected<void, int> put(std::string_view data) {
    while (!data.empty()) {
      if (used_ == buffer_.size())
        if (auto flushed = flush(); !flushed) return flushed;
      const std::size_t n = std::min(data.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
    }
    return {};
  }

  // Copies `in` to its end; read errors come back as {errno, true}.
  std::expected<void, std::pair<int, bool>> copy_from(int in) {
    for (;;) {
      if (used_ == buffer_.size())
        if (auto flushed = flush(); !flushed) return std::unexpected(std::pair{flushed.error(), false});
      const ssize_t n = ::read(in, buffer_.data() + used_, buffer_.size() - used_);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::pair{errno, true});
      }
      used_ += static_cast<std::size_t>(n);
    }
  }

  std::expected<void, int> flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Keep what was not written, so a later flush does not repeat bytes.
        std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
        used_ -= done;
        return std::unexpected(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return {};
  }

 private:
  int fd_;
  std::array<char, kExportBufferBytes> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::expected<std::size_t, std::string> write_logs(const fs::path& log_dir, const fs::path& target) {
  auto entries = list_log_files(log_dir);
  if (!entries) return std::unexpected(entries.error());

  // Opened without truncating first: a target that is one of the log files
  // must be refused before its content is lost.
  FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(failure("create", target, errno));
  struct stat target_stat{};
  if (::fstat(out.get(), &target_stat) != 0) return std::unexpected(failure("create", target, errno));
  for (const auto& entry : *entries)
    if (entry.device == target_stat.st_dev && entry.inode == target_stat.st_ino)
      return std::unexpected(
          fmt::format("create {}: the export file is the log file {} itself", target.string(), entry.path.string()));
  if (::ftruncate(out.get(), 0) != 0) return std::unexpected(failure("create", target, errno));

  BufferedOutput buffer(out.get());
  for (const auto& entry : *entries) {
    const std::string header = "===== " + lossy_utf8(entry.name) + " =====\n";
    if (auto put = buffer.put(header); !put) return std::unexpected(failure("write", target, put.error()));
    FileDescriptor in(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(failure("open", entry.path, errno));
    if (auto copied = buffer.copy_from(in.get()); !copied) {
      const auto [error, reading] = copied.error();
      return std::unexpected(reading ? failure("read", entry.path, error) : failure("write", target, error));
    }
    if (auto put = buffer.put("\n"); !put) return std::unexpected(failure("write", target, put.error()));
  }
  if (auto flushed = buffer.flush(); !flushed) return std::unexpected(failure("write", target, flushed.error()));
  return entries->size();
}

}  // namespace pmx::diagnostics
