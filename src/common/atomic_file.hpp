#pragma once
// Files that must never be left half-written: write a temporary file in the
// same directory, flush it, rename it over the target, flush the directory.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace pmx::fs {

// The step of write_file_atomic that failed, for callers that report or treat
// them differently. A failed SyncDirectory comes after the rename: the new
// content is already in place.
enum class AtomicWriteStep { CreateTemp, Write, Rename, SyncDirectory };

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode = 0644, AtomicWriteStep* failed_step = nullptr);

// Creates a new file, failing with `file_exists` if anything is already there.
// A failed write removes the file it created; `created` tells whether the
// failure came after the creation.
std::expected<void, std::error_code> create_exclusive(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode = 0644, bool* created = nullptr);

// Whether a write waits for the disk before it answers.
enum class Durability { Flushed, Unflushed };

// Like write_file_atomic, but the final step never replaces: a file that
// appeared at `target` meanwhile makes it fail with `file_exists`, and no
// reader ever sees a half-written file under the target's name. Unflushed
// skips both flushes (file and directory): a crash may then lose the file,
// which suits copies the user can make again, never the program's own data.
std::expected<void, std::error_code> write_file_new(const std::filesystem::path& target, std::string_view bytes,
                                                    mode_t mode = 0644, Durability durability = Durability::Flushed);

// Flushes a directory's entries to disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Removes the temporary files write_file_atomic left beside `target` when the
// program was killed mid-save; call it at start, before the first save.
// Answers how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace pmx::fs
