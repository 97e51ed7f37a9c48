/*
 * Binds the interface's file task commands to the task service. Each handler takes its services
 * and arguments from the invocation, calls the service and turns the outcome into JSON or an
 * AppError. The import also fetches the settings and the runtime, and leaves the work itself to
 * import_media. The handlers are local to this file, so they are reached only through the table
 * filled at the end.
 */
#include "task/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "settings/settings_manager.hpp"
#include "task/import_media.hpp"
#include "task/media_files.hpp"
#include "task/module_state.hpp"

namespace pmx::task {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

constexpr std::string_view kTarget = "pelmarotix_lib::task::task_commands";

std::shared_ptr<TaskModuleState> state_of(const Invocation& in) { return in.service<TaskModuleState>("state"); }

CommandOutcome import_media_command(Invocation& in) {
  // Read as paths: one holding a NUL refuses the call before any file is looked at.
  const auto checked = in.arg<std::vector<std::filesystem::path>>("paths");
  // A file address is decoded into a path later: "%00" must not bring back what
  // the reader refused.
  for (const auto& text : checked) {
    if (auto decoded = media_files::file_url_path(text.native()); decoded && decoded->native().find('\0') != std::string::npos)
      in.fail("paths", "a path without NUL characters");
  }
  const std::vector<std::string> paths(checked.begin(), checked.end());
  const auto state = state_of(in);
  const auto settings = in.service<settings::SettingsModuleState>("settings");
  const auto runtime = in.service<Runtime>("runtime");
  // The reader captures `settings` by reference. That holds because import_media calls it before
  // returning and does not keep it.
  auto answer = import_media(state->service, *runtime, paths, [&settings] {
    const auto general = settings->manager->general_settings();
    return ImportSettings{general.speaker_diarization_enabled, general.transcription_language};
  });
  if (!answer) return std::unexpected(AppError(std::move(answer.error())));
  return answer->to_json();
}

CommandOutcome list_active_tasks(Invocation& in) {
  // The state pointer is a temporary that ends with this statement, so the list is held by value.
  const auto tasks = state_of(in)->service.list();
  Json out = Json::array();
  for (const auto& task : tasks) out.push_back(task.to_json());
  log::info(kTarget, "[task][command] list_active_tasks returned {}", tasks.size());
  return out;
}

CommandOutcome retry_task(Invocation& in) {
  const auto id = in.arg<std::string>("taskId");
  const auto state = state_of(in);
  log::info(kTarget, "[task][command] retry_task {}", id);
  // Success has nothing to report, so the interface gets null; a refusal carries the service's own
  // error.
  if (auto done = state->service.retry_task(id); !done) return std::unexpected(AppError(std::move(done.error())));
  return Json(nullptr);
}

CommandOutcome discard_task(Invocation& in) {
  const auto id = in.arg<std::string>("taskId");
  const auto state = state_of(in);
  log::info(kTarget, "[task][command] discard_task {}", id);
  if (auto done = state->service.discard_task(id); !done) return std::unexpected(AppError(std::move(done.error())));
  return Json(nullptr);
}

}  // namespace

// The handlers look up their services by name at each call, so registering needs no state yet.
void register_task_commands(command::CommandTable& table) {
  table.add("import_media", RunMode::Async, import_media_command);
  table.add("list_active_tasks", RunMode::Async, list_active_tasks);
  table.add("retry_task", RunMode::Async, retry_task);
  table.add("discard_task", RunMode::Async, discard_task);
}

}  // namespace pmx::task
