// Why a start failed, told from the files themselves where that is possible:
// the error texts of the services are partly Chinese and partly the system's
// own (translated by the locale), so they serve the log, not the user.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "app/startup.hpp"

namespace pmx::app::startup {
namespace {

namespace fs = std::filesystem;

StartupCause from_errno(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return StartupCause::PermissionDenied;
    case EROFS: return StartupCause::ReadOnly;
    case ENOSPC:
    case EDQUOT: return StartupCause::DiskFull;
    case EIO: return StartupCause::DiskError;
    case EISDIR: return StartupCause::FolderInPlaceOfFile;
    case ENOTDIR: return StartupCause::FileInPlaceOfFolder;
    default: return StartupCause::Unknown;
  }
}

// Reads the whole file; the errno of the failure, 0 when it reads.
int read_error(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::array<char, 65536> buffer{};
  int error = 0;
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    break;
  }
  ::close(fd);
  return error;
}

bool absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/';
}

}  // namespace

StartupCause write_cause(const fs::path& dir) {
  // The nearest existing folder is where the files would have gone.
  auto existing = dir;
  std::error_code ec;
  while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  if (existing.empty()) return StartupCause::Unknown;
  if (fs::exists(existing, ec) && !fs::is_directory(existing, ec)) return StartupCause::FileInPlaceOfFolder;
  struct statvfs info {};
  if (::statvfs(existing.c_str(), &info) != 0) return StartupCause::Unknown;
  if (info.f_flag & ST_RDONLY) return StartupCause::ReadOnly;
  if (info.f_bavail == 0) return StartupCause::DiskFull;
  return StartupCause::Unknown;
}

StartupCause data_dir_cause() {
  if (!absolute_env("XDG_DATA_HOME") && !absolute_env("HOME")) return StartupCause::NoHomeFolder;
  return StartupCause::Unknown;
}

StartupCause settings_cause(const fs::path& settings_file, bool writing) {
  std::error_code ec;
  const auto status = fs::status(settings_file, ec);
  if (fs::is_directory(status)) return StartupCause::FolderInPlaceOfFile;
  if (writing || !fs::exists(status)) return write_cause(settings_file.parent_path());
  // A file that reads was refused for what it holds.
  if (const int error = read_error(settings_file); error != 0) return from_errno(error);
  return StartupCause::Damaged;
}

StartupCause database_cause(const fs::path& database, std::string_view message) {
  std::error_code ec;
  if (fs::is_directory(database, ec)) return StartupCause::FolderInPlaceOfFile;
  const auto dir = database.parent_path();
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) return StartupCause::FileInPlaceOfFolder;
  struct Known {
    std::string_view text;
    StartupCause cause;
  };
  // SQLite's own messages and those of our migrations; both are fixed English.
  static constexpr std::array<Known, 11> kKnown{{
      {"is missing in the resolved migrations", StartupCause::NewerVersion},
      {"has been modified", StartupCause::Damaged},
      {"is partially applied", StartupCause::Damaged},
      {"file is not a database", StartupCause::Damaged},
      {"database disk image is malformed", StartupCause::Damaged},
      {"database is locked", StartupCause::Locked},
      {"database table is locked", StartupCause::Locked},
      {"attempt to write a readonly database", StartupCause::ReadOnly},
      {"database or disk is full", StartupCause::DiskFull},
      {"disk I/O error", StartupCause::DiskError},
      {"access permission denied", StartupCause::PermissionDenied},
  }};
  for (const auto& known : kKnown) {
    if (message.find(known.text) != std::string_view::npos) return known.cause;
  }
  return write_cause(dir);
}

}  // namespace pmx::app::startup
