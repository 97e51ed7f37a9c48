#include "common/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace pmx::paths {

std::expected<std::filesystem::path, std::string> user_data_dir() {
  for (const char* variable : {"XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::filesystem::path dir(value);
    if (!dir.is_absolute()) continue;  // relative values are invalid and ignored
    return std::string_view(variable) == "HOME" ? dir / ".local" / "share" : dir;
  }
  return std::unexpected("unknown path: neither XDG_DATA_HOME nor HOME is an absolute directory");
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto base = user_data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / identifier;
}

std::expected<std::filesystem::path, std::string> resource_dir(std::string_view product_name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  const auto dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path() / "lib" / product_name;
  return dir;
}

}  // namespace pmx::paths
