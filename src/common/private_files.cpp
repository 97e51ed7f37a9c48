#include "common/private_files.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/atomic_file.hpp"

namespace pmx::fs {
namespace {

constexpr mode_t kPrivateMask = 077;
constexpr mode_t kNotCaptured = static_cast<mode_t>(-1);
std::atomic<mode_t> captured{kNotCaptured};

// Read without changing it: umask(2) would briefly affect what other threads create.
mode_t current_umask() {
  if (auto status = read_file("/proc/self/status")) {
    constexpr std::string_view kKey = "\nUmask:";
    if (const auto at = status->find(kKey); at != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + kKey.size(), nullptr, 8));
  }
  return 022;
}

// Drops group and other bits of one entry, never through a link.
bool drop_others(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & kPrivateMask) == 0) return false;
  return ::chmod(path.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace

void keep_files_private() {
  const mode_t user = ::umask(kPrivateMask);
  mode_t expected = kNotCaptured;
  // A second call (a restart in the same process image) keeps the first mask.
  if (!captured.compare_exchange_strong(expected, user)) return;
}

mode_t user_umask() {
  const mode_t user = captured.load();
  return user == kNotCaptured ? current_umask() : user;
}

UserUmask::UserUmask() : previous_(::umask(user_umask())) {}
UserUmask::~UserUmask() { ::umask(previous_); }

std::size_t tighten(const std::filesystem::path& dir, bool whole_tree, std::string_view extension) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return 0;
  std::size_t changed = drop_others(dir) ? 1 : 0;
  if (whole_tree) {
    std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
    for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (drop_others(it->path())) ++changed;
    }
    return changed;
  }
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != extension) continue;
    std::error_code type;
    if (it->is_regular_file(type) && !it->is_symlink(type) && drop_others(it->path())) ++changed;
  }
  return changed;
}

}  // namespace pmx::fs
