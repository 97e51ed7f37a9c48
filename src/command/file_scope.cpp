#include "command/file_scope.hpp"

#include <algorithm>
#include <string>

namespace pmx::command {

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

void FileScope::allow_directory(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  directories_.push_back(normalise(path));
}

bool FileScope::allows(const std::filesystem::path& path) const {
  // The system would see the path only up to a NUL: never a picked one.
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return false;
  const auto wanted = normalise(path);
  std::lock_guard lock(mutex_);
  if (std::find(files_.begin(), files_.end(), wanted) != files_.end()) return true;
  return std::any_of(directories_.begin(), directories_.end(), [&](const std::filesystem::path& dir) {
    auto [d, w] = std::mismatch(dir.begin(), dir.end(), wanted.begin(), wanted.end());
    return d == dir.end();
  });
}

}  // namespace pmx::command
