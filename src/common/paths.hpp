#pragma once
// Where the program keeps its files: the desktop's per-user data directory,
// the application's own directory inside it, and the directory of the
// resources shipped with the program.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pmx::paths {

// XDG_DATA_HOME, else $HOME/.local/share; relative values are ignored.
std::expected<std::filesystem::path, std::string> user_data_dir();

// <user data dir>/<identifier>.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Beside the program, or <prefix>/lib/<product name> for a program in <prefix>/bin.
std::expected<std::filesystem::path, std::string> resource_dir(std::string_view product_name);

// After the package installer replaced the program's file, /proc/self/exe
// still names the old, deleted one ("/usr/bin/pelmarotix (deleted)"); a
// restart or a session entry must name the file now installed at that path.
inline std::filesystem::path installed_program_path(std::string_view link_target) {
  constexpr std::string_view deleted = " (deleted)";
  if (link_target.ends_with(deleted)) link_target.remove_suffix(deleted.size());
  return std::filesystem::path(link_target);
}

}  // namespace pmx::paths
