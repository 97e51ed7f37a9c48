#pragma once
// The start-up sequence: run once on the event-loop thread when the loop is
// ready and the hidden main window exists. It creates the tray, titles and
// watches the window, opens the database, builds the long-lived services in a
// fixed order and registers them for the commands. Each step that matters
// leaves a "[app][startup] stage=" line, so a log shows how far a start got.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "app/app_handle.hpp"
#include "app/service_registry.hpp"
#include "common/runtime.hpp"

namespace pmx::app::startup {

inline constexpr std::string_view kTarget = "pelmarotix_lib";
inline constexpr std::string_view kWindowTitle = "沛墨声";

// What the window shell lends the sequence.
struct SetupHost {
  AppHandle* app = nullptr;
  ServiceRegistry* registry = nullptr;
  Runtime* runtime = nullptr;
  // Creates the tray icon and registers its menu state.
  std::function<std::expected<void, std::string>()> init_tray;
  // No value when there is no main window.
  std::function<std::optional<std::expected<void, std::string>>(std::string_view title)> set_main_window_title;
  // Starts the thread that shows the window if the interface never does.
  std::function<void()> arm_window_watchdog;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
  // Where and how usage events are uploaded (tests point them at a local server).
  analytics::Options analytics;
};

// Success, or the error that ends the program. Failures of a service
// constructor end the program from inside (a panic naming the module).
std::expected<void, std::string> run_setup(const SetupHost& host);

// The directory counts only when the resource directory is known and holds a
// "models" directory.
std::optional<std::filesystem::path> resource_models_dir(
    const std::expected<std::filesystem::path, std::string>& resource_dir);

}  // namespace pmx::app::startup
