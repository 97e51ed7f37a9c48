#pragma once
// After the package installer replaced the program's file, /proc/self/exe
// still names the old, deleted one ("/usr/bin/pelmarotix (deleted)"); a
// restart must start the file now installed at that path.
#include <filesystem>
#include <string_view>

namespace pmx::update {

inline std::filesystem::path installed_program_path(std::string_view link_target) {
  constexpr std::string_view deleted = " (deleted)";
  if (link_target.ends_with(deleted)) link_target.remove_suffix(deleted.size());
  return std::filesystem::path(link_target);
}

}  // namespace pmx::update
