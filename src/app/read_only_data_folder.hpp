#pragma once
// A data folder this start cannot write to (a read-only mount, a folder the
// user may not write): the program runs on what it holds, but nothing it
// changes is kept. The interface is told once per start.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace pmx::app {

class ReadOnlyDataFolder {
 public:
  // Checks `folder` now, for this process's own rights.
  static std::shared_ptr<ReadOnlyDataFolder> check(const std::filesystem::path& folder);

  ReadOnlyDataFolder(std::filesystem::path folder, bool writable);

  // The folder, once, when it cannot be written; afterwards nothing.
  std::optional<std::filesystem::path> take();

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> untold_;
};

}  // namespace pmx::app
