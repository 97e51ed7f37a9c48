#pragma once
// Small blocking file steps of model management, with a fault seam: CI runs
// as root on a large disk, so a test makes a chosen step fail with a chosen
// errno (ENOSPC, EACCES) instead of relying on permissions or a full disk.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pmx::model::files {

enum class Op { Open, Write, Fsync, Rename, Remove };

// The error a test asked this step to fail with, if any.
std::optional<std::error_code> injected(Op op);

// ".tmp" followed by six random characters.
std::string temp_name();

// Writes `bytes` to an exclusively created temporary file in `dir` and renames
// it over `target`; the temporary file is removed on failure. Not flushed.
std::expected<void, std::error_code> write_via_temp(const std::filesystem::path& dir,
                                                    const std::filesystem::path& target, std::string_view bytes);

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

// Removes a directory and everything below it; a missing one is fine.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& dir);

namespace testing {
// Fails `op` with `error` after `skip` successful calls, `times` times
// (negative: always).
void inject(Op op, int error, int times = -1, int skip = 0);
void clear();
}  // namespace testing

}  // namespace pmx::model::files
