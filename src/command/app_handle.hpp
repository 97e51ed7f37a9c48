#pragma once
// The application handle: what services and commands may reach of the running
// application (events, paths, the main window). The window shell provides the
// real one; headless tests provide a fake.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/event_emitter.hpp"

namespace pmx::command {

struct AppPaths {
  std::filesystem::path app_data_dir;        // <data dir>/app.pelmarotix
  std::filesystem::path app_local_data_dir;  // <local data dir>/app.pelmarotix
  std::filesystem::path log_dir;             // <app data dir>/logs
};

class AppHandle : public EventEmitter {
 public:
  virtual const AppPaths& paths() const = 0;
  // Shows, un-minimises and focuses the main window; no-op without a window.
  virtual void show_main_window() {}
  // Hands a file or folder to the desktop's default application without
  // waiting for it; the error is the desktop's own text.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    (void)path;
    return std::unexpected(std::string("no desktop to open paths with"));
  }
};

}  // namespace pmx::command
