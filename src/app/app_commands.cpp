#include "app/app_commands.hpp"

#include <nlohmann/json.hpp>

#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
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

  // There is no system permission page to open here.
  table.add("open_permission_settings", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    in.arg<recording::Permission>("permission");
    in.service<command::AppHandle>("app");
    return std::unexpected(AppError(recording::RecordingError(recording::RecordingError::Kind::Unsupported)));
  });
}

}  // namespace pmx::app
