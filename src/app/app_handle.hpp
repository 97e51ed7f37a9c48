#pragma once
// The application handle: what services and commands may reach of the running
// application (events, paths, the main window). The window shell provides the
// real one; headless tests provide a fake.
#include <filesystem>
#include <memory>

#include "common/event_emitter.hpp"

namespace pmx::app {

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
};

}  // namespace pmx::app
