/*
 * Registers two commands whose handlers fetch their services by name from the invocation and turn
 * failures into an `AppError`. Listing waits on the blocking pool for the device names and answers
 * with JSON. Opening reads the folder from the current settings, creates it if needed, then asks
 * the app to show it.
 */
#include "recording/commands.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
#include "common/utf8.hpp"
#include "recording/capture_backend.hpp"
#include "recording/sources.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::recording {

void register_recording_commands(command::CommandTable& table) {
  using command::CommandOutcome;
  using command::Invocation;
  using command::RunMode;

  table.add("list_recording_sources", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto backend = in.service<CaptureBackend>("backend");
    const auto runtime = in.service<Runtime>("runtime");
    try {
      // Device enumeration may touch drivers: the blocking pool, not a worker.
      auto sources = runtime->run_blocking([backend] { return recording_sources(*backend); }).get();
      return Json(to_json(sources));
    } catch (const std::exception& e) {
      // An exception's own text is kept here; the catch-all below has none to offer.
      return std::unexpected(AppError(SystemError::internal(fmt::format("listing recording sources: {}", e.what()))));
    } catch (...) {
      return std::unexpected(AppError(SystemError::internal("listing recording sources failed")));
    }
  });

  table.add("open_recording_dir", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto app = in.service<command::AppHandle>("app");
    const auto state = in.service<settings::SettingsModuleState>("state");
    const auto dir = state->manager->general_settings().recording_dir;
    // Creation comes first, so a folder that nothing has been recorded to yet can still be opened.
    // A failure here keeps its `RecordingError` kind, unlike a failed open.
    if (auto made = ensure_recording_dir(dir); !made) return std::unexpected(AppError(std::move(made.error())));
    if (auto opened = app->open_path(dir); !opened) {
      // A path is raw bytes, hence the conversion before it enters the message.
      return std::unexpected(AppError(SystemError::internal(
          fmt::format("open recording dir {}: {}", lossy_utf8(dir.native()), opened.error()))));
    }
    return Json(nullptr);
  });
}

}  // namespace pmx::recording
