#pragma once
// Paths the user picked in a dialog during this run. A picked file is
// reachable itself; a picked folder with everything below it. The shell's file
// writes and the commands that write where the interface tells them are held
// to it, so a page can write only where the user chose.
#include <filesystem>
#include <mutex>
#include <vector>

namespace pmx::command {

class FileScope {
 public:
  void allow_file(const std::filesystem::path& path);
  void allow_directory(const std::filesystem::path& path);
  bool allows(const std::filesystem::path& path) const;

 private:
  static std::filesystem::path normalise(const std::filesystem::path& path);
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> directories_;
};

}  // namespace pmx::command
