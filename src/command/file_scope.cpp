#include "command/file_scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/atomic_file.hpp"
#include "common/private_files.hpp"

namespace pmx::command {
namespace {

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::filesystem::path FileScope::normalise(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves symbolic links of the existing part, so a link cannot lead out of a picked folder.
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  auto normal = (ec ? path : resolved).lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

void FileScope::allow_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  files_.push_back(normalise(path));
}

void FileScope::allow_read(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  read_only_.push_back(normalise(path));
}

void FileScope::allow_directory(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  directories_.push_back(normalise(path));
}

bool FileScope::writable(const std::filesystem::path& wanted) const {
  if (std::find(files_.begin(), files_.end(), wanted) != files_.end()) return true;
  return std::any_of(directories_.begin(), directories_.end(), [&](const std::filesystem::path& dir) {
    auto [d, w] = std::mismatch(dir.begin(), dir.end(), wanted.begin(), wanted.end());
    return d == dir.end();
  });
}

bool FileScope::allows(const std::filesystem::path& path) const {
  // The system would see the path only up to a NUL: never a picked one.
  if (!path.is_absolute() || has_nul(path)) return false;
  const auto wanted = normalise(path);
  std::lock_guard lock(mutex_);
  return writable(wanted);
}

bool FileScope::allows_reading(const std::filesystem::path& path) const {
  if (!path.is_absolute() || has_nul(path)) return false;
  const auto wanted = normalise(path);
  std::lock_guard lock(mutex_);
  return writable(wanted) || std::find(read_only_.begin(), read_only_.end(), wanted) != read_only_.end();
}

bool FileScope::allows_entry(const std::filesystem::path& real_dir, const std::filesystem::path& name) const {
  const auto& entry = name.native();
  if (!real_dir.is_absolute() || has_nul(real_dir) || entry.empty() || entry == "." || entry == ".." ||
      entry.find('/') != std::string::npos || has_nul(name))
    return false;
  const auto wanted = (real_dir / name).lexically_normal();
  std::lock_guard lock(mutex_);
  return writable(wanted);
}

std::expected<void, std::string> write_picked_file(const FileScope& scope, const std::filesystem::path& path,
                                                   std::string_view bytes, bool create_new) {
  const auto normal = path.lexically_normal();
  const auto name = normal.filename();
  const auto shown = path.string();
  const auto refused = [&] { return std::unexpected(fmt::format("{} was not picked in a dialog", shown)); };
  const auto failed = [&](const std::error_code& e) {
    return std::unexpected(fmt::format("failed to write {}: {}", shown, e.message()));
  };
  if (!path.is_absolute() || has_nul(path) || name.empty() || name == "." || name == "..") return refused();
  auto dir = fs::OpenDirectory::open(normal.parent_path());
  if (!dir) return failed(dir.error());
  auto real = dir->real_path();
  if (!real) return failed(real.error());
  if (!scope.allows_entry(*real, name)) return refused();
  // createNew is the batch export's: it does not wait for the disk (two
  // flushes cost ~12 ms a file here, more than the rest of the write, and a
  // file lost to a crash is made again by exporting again). The file is still
  // complete under its name before the answer.
  // A new file is the user's, made under the mask the user started us with.
  auto written = create_new ? dir->write_file(name.native(), bytes, fs::OpenDirectory::Replace::Never,
                                              fs::Durability::Unflushed, fs::user_file_mode())
                            : dir->write_file(name.native(), bytes, fs::OpenDirectory::Replace::Allowed,
                                              fs::Durability::Flushed, fs::user_file_mode());
  if (!written) return failed(written.error());
  return {};
}

}  // namespace pmx::command
