#include "app/app_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/read_only_data_folder.hpp"
#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
#include "common/utf8.hpp"
#include "recording/error.hpp"
#include "recording/permission.hpp"

namespace pmx::app {

void register_app_commands(command::CommandTable& table) {
  using command::CommandOutcome;
  using command::Invocation;
  using command::RunMode;

  // No recognition runtime to report on this platform: always the empty state.
  table.add("get_transcribe_runtime_state", RunMode::Sync, [](Invocation&) -> CommandOutcome {
    Json state = Json::object();
    state["initialized"] = false;
    state["devices"] = Json::array();
    state["loaded_backend"] = nullptr;
    state["loaded_device"] = nullptr;
    return state;
  });

  // Told once per start: the data folder cannot be written, so no change is kept.
  table.add("take_read_only_data_folder", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    const auto folder = in.service<ReadOnlyDataFolder>("state")->take();
    if (!folder) return Json(nullptr);
    Json answer = Json::object();
    answer["path"] = lossy_utf8(folder->native());
    return answer;
  });

  // There is no system permission page to open here.
  table.add("open_permission_settings", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    in.arg<recording::Permission>("permission");
    in.service<command::AppHandle>("app");
    return std::unexpected(AppError(recording::RecordingError(recording::RecordingError::Kind::Unsupported)));
  });
}

}  // namespace pmx::app
