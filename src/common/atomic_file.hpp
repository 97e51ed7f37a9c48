#pragma once
// Files that must never be left half-written: write a temporary file in the
// same directory, flush it, rename it over the target, flush the directory.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace pmx::fs {

// The step of write_file_atomic that failed, for callers that report or treat
// them differently. A failed SyncDirectory comes after the rename: the new
// content is already in place.
enum class AtomicWriteStep { CreateTemp, Write, Rename, SyncDirectory };

// The mode is applied exactly, whatever the umask; by default the file is the
// user's alone, as the program's own files are.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode = 0600, AtomicWriteStep* failed_step = nullptr);

// Creates a new file with exactly `mode`, failing with `file_exists` if
// anything is already there.
// A failed write removes the file it created; `created` tells whether the
// failure came after the creation.
std::expected<void, std::error_code> create_exclusive(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode = 0600, bool* created = nullptr);

// Whether a write waits for the disk before it answers.
enum class Durability { Flushed, Unflushed };

// Like write_file_atomic, but the final step never replaces: a file that
// appeared at `target` meanwhile makes it fail with `file_exists`, and no
// reader ever sees a half-written file under the target's name. Unflushed
// skips both flushes (file and directory): a crash may then lose the file,
// which suits copies the user can make again, never the program's own data.
std::expected<void, std::error_code> write_file_new(const std::filesystem::path& target, std::string_view bytes,
                                                    mode_t mode = 0600, Durability durability = Durability::Flushed);

// A directory held by its descriptor. Files written through it are made
// relative to that descriptor (openat, renameat), so a link swapped into the
// path after the directory was opened and checked cannot send them elsewhere.
class OpenDirectory {
 public:
  // Follows links on the way, like any open; `real_path` then tells where the
  // directory really is.
  static std::expected<OpenDirectory, std::error_code> open(const std::filesystem::path& dir);
  OpenDirectory(OpenDirectory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenDirectory& operator=(OpenDirectory&& other) noexcept;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory();

  std::expected<std::filesystem::path, std::error_code> real_path() const;

  enum class Replace { Allowed, Never };
  // Writes the entry `name` (a plain name, no slash) through a temporary file
  // made with O_EXCL|O_NOFOLLOW beside it, then renamed into place. A file it
  // replaces keeps its permission bits; a new file gets `new_mode`.
  // Replace::Never fails with `file_exists` when anything is there, also when
  // it appears meanwhile. The temporary file is removed on every failure.
  std::expected<void, std::error_code> write_file(std::string_view name, std::string_view bytes, Replace replace,
                                                  Durability durability, mode_t new_mode) const;

 private:
  explicit OpenDirectory(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a directory's entries to disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Removes the temporary files write_file_atomic left beside `target` when the
// program was killed mid-save; call it at start, before the first save.
// Answers how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace pmx::fs
