#include "common/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/child_process.hpp"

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

// An entry opened where it is, never through a link, as a path descriptor:
// closing an ordinary descriptor of a file would drop every lock this
// process holds on it (the database's among them), and opening one could
// block on a FIFO. A path descriptor takes no fchmod, so the mode changes
// through its /proc entry, which leads to the very inode it holds.
UniqueFd open_entry(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool change_mode(int fd, bool path_only, mode_t mode) {
  if (!path_only) return ::fchmod(fd, mode) == 0;
  return ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode) == 0;
}

// Drops group and other bits of an opened folder or regular file of ours.
bool drop_others(int fd, bool is_dir, bool path_only) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (is_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & kPrivateMask) == 0) return false;
  return change_mode(fd, path_only, st.st_mode & 07700);
}

// What a folder's descriptor lists, "." and ".." left out.
std::vector<std::pair<std::string, unsigned char>> entries_of(int dir_fd) {
  std::vector<std::pair<std::string, unsigned char>> out;
  const int listing = ::dup(dir_fd);
  if (listing < 0) return out;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name, entry->d_type);
  }
  ::closedir(dir);
  return out;
}

// Folders below `dir_fd` are walked through their parent's descriptor, so a
// folder swapped for a link while we walk leads nowhere.
std::size_t tighten_below(int dir_fd, int depth) {
  if (depth > 64) return 0;
  std::size_t changed = 0;
  for (const auto& [name, type] : entries_of(dir_fd)) {
    if (type == DT_LNK) continue;
    const UniqueFd fd = open_entry(dir_fd, name.c_str());
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Listed through the folder the path descriptor holds, whatever its name leads to now.
      const UniqueFd folder(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder) continue;
      changed += drop_others(folder.get(), true, false) ? 1 : 0;
      changed += tighten_below(folder.get(), depth + 1);
    } else if (drop_others(fd.get(), false, true)) {
      ++changed;
    }
  }
  return changed;
}

UniqueFd open_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return UniqueFd();
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

std::size_t tighten_tree(const std::filesystem::path& dir) {
  const UniqueFd fd = open_folder(dir);
  if (!fd) return 0;
  return (drop_others(fd.get(), true, false) ? 1 : 0) + tighten_below(fd.get(), 0);
}

std::size_t tighten_folder(const std::filesystem::path& dir) {
  const UniqueFd fd = open_folder(dir);
  return fd && drop_others(fd.get(), true, false) ? 1 : 0;
}

std::size_t tighten_files(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& ours) {
  const UniqueFd fd = open_folder(dir);
  if (!fd) return 0;
  std::size_t changed = 0;
  for (const auto& [name, type] : entries_of(fd.get())) {
    if (type == DT_LNK || type == DT_DIR || !ours(name)) continue;
    if (const UniqueFd file = open_entry(fd.get(), name.c_str()); file && drop_others(file.get(), false, true)) ++changed;
  }
  return changed;
}

}  // namespace pmx::fs
