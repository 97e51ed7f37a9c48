#include "app/read_only_data_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.hpp"

namespace pmx::app {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::app::data_folder";
}

std::shared_ptr<ReadOnlyDataFolder> ReadOnlyDataFolder::check(const std::filesystem::path& folder) {
  // The effective identity's rights and the mount's flags, without writing a
  // file: permission bits alone do not stop root, a read-only mount does.
  const bool writable = ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
  if (!writable) {
    const int error = errno;
    log::warn(kTarget, "[app][startup] data_folder_read_only path={} error={}", folder.native(),
              std::strerror(error));
  }
  return std::make_shared<ReadOnlyDataFolder>(folder, writable);
}

ReadOnlyDataFolder::ReadOnlyDataFolder(std::filesystem::path folder, bool writable) {
  if (!writable) untold_ = std::move(folder);
}

std::optional<std::filesystem::path> ReadOnlyDataFolder::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(untold_, std::nullopt);
}

}  // namespace pmx::app
