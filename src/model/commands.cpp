/*
 * Exposes the model service as application commands. register_model_commands ties each command
 * name to an adapter that takes arguments and services from the Invocation, calls the service
 * directly or through one of the *_command functions, and turns the result into JSON or an
 * AppError. The *_command functions take plain parameters and add what surrounds an operation: a
 * log line, the state-changed event and, for downloads, tracking.
 */
#include "model/commands.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "command/app_handle.hpp"
#include "command/file_scope.hpp"
#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "model/module_state.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::command";
}

void notify_model_state_changed(EventEmitter& emitter) {
  try {
    // The event carries no data; a listener that wants the new state has to ask for it.
    emitter.emit(kStateChangedEvent, nullptr);
  } catch (const std::exception& e) {
    // Swallowed because the operation before it has already ended: a failed notification must not
    // turn its result into an error.
    log::debug(kTarget, "[model][command] state_change_emit_failed detail={}", e.what());
  }
}

std::expected<ModelState, ModelError> select_default_model_command(ModelService& service, EventEmitter& emitter,
                                                                   std::string_view model_id) {
  log::info(kTarget, "[model][command] select_default_model id={}", model_id);
  auto state = service.select_default_model(model_id);
  // Sent after the service has returned, so a listener that asks at once sees the new selection. A
  // failed selection sends nothing.
  if (state) notify_model_state_changed(emitter);
  return state;
}

std::expected<void, ModelError> download_model_command(ModelService& service, EventEmitter& emitter,
                                                       const Track& track, std::string_view model_id, bool repair) {
  log::info(kTarget, "[model][command] download_model id={}", model_id);
  // A start record is followed by one done or one fail record, unless the download throws. An
  // explicit empty object is passed because a default-constructed JSON value is null.
  track("model_download_start", nlohmann::ordered_json::object());
  auto done = service.download_model(emitter, model_id, repair);
  // Sent on failure too, since a download that broke off may still have changed what is on disk.
  notify_model_state_changed(emitter);
  if (done) {
    track("model_download_done", nlohmann::ordered_json::object());
  } else {
    // Only the error code is tracked, not the message or the model id. The null value becomes an
    // object on the first assignment by key.
    nlohmann::ordered_json properties;
    properties["error_code"] = std::string(done.error().code());
    track("model_download_fail", properties);
  }
  return done;
}

std::expected<ModelState, ModelError> delete_model_command(ModelService& service, EventEmitter& emitter,
                                                           std::string_view model_id) {
  log::info(kTarget, "[model][command] delete_model id={}", model_id);
  auto state = service.delete_model(model_id);
  if (state) notify_model_state_changed(emitter);
  return state;
}

// A null picked skips the folder check, so a caller acting for a page has to pass the scope. The
// refusal comes before the service is touched, and so without an event.
std::expected<ModelRootChangeResult, ModelError> change_model_root_command(ModelService& service,
                                                                           EventEmitter& emitter,
                                                                           std::string_view new_root,
                                                                           const command::FileScope* picked) {
  log::info(kTarget, "[model][command] change_model_root new_root={}", new_root);
  // The models move only to a folder the user picked in the dialog: a page
  // must not send them (and the files written there later) anywhere else.
  if (picked && !picked->allows(std::filesystem::path(std::string(new_root)))) {
    log::warn(kTarget, "[model][command] change_model_root refused: the folder was not picked in a dialog");
    return std::unexpected(ModelError::directory_access_denied());
  }
  auto result = service.change_model_root(std::filesystem::path(std::string(new_root)));
  if (result) notify_model_state_changed(emitter);
  return result;
}

namespace {

using command::CommandOutcome;
using command::Invocation;
using command::Placement;
using command::RunMode;

// Works for results whose value has to_json(). Commands that yield nothing or a plain list build
// their JSON themselves.
template <class T>
CommandOutcome answer(std::expected<T, ModelError> result) {
  if (!result) return std::unexpected(AppError(std::move(result.error())));
  return result->to_json();
}

// Returns a shared_ptr by value, so the service stays alive for the whole command. "state" is the
// name under which the module state is looked up.
std::shared_ptr<ModelService> service_of(const Invocation& in) {
  return in.service<ModelModuleState>("state")->service;
}

CommandOutcome get_model_state(Invocation& in) {
  const auto service = service_of(in);
  log::info(kTarget, "[model][command] get_model_state");
  return answer(service->state());
}

CommandOutcome check_default_model(Invocation& in) {
  const auto service = service_of(in);
  log::info(kTarget, "[model][command] check_default_model");
  return answer(service->check_default_model());
}

CommandOutcome get_default_model_languages(Invocation& in) {
  // The list has no to_json(), so answer() does not fit; the error is wrapped the same way and the
  // languages go out as an array of code strings.
  auto languages = service_of(in)->default_model_languages();
  if (!languages) return std::unexpected(AppError(std::move(languages.error())));
  Json out = Json::array();
  for (const auto language : *languages) out.push_back(std::string(code(language)));
  return out;
}

CommandOutcome get_model_download_progress(Invocation& in) {
  const auto latest = service_of(in)->download_progress().snapshot();
  // No progress to report is a normal answer, given as null rather than as an error.
  if (!latest) return Json(nullptr);
  return latest->to_json();
}

CommandOutcome select_default_model(Invocation& in) {
  // The argument names are part of the interface with the caller; renaming the local variable is
  // harmless, renaming the string is not.
  const auto model_id = in.arg<std::string>("modelId");
  const auto app = in.service<command::AppHandle>("appHandle");
  const auto service = service_of(in);
  return answer(select_default_model_command(*service, *app, model_id));
}

CommandOutcome delete_model(Invocation& in) {
  const auto model_id = in.arg<std::string>("modelId");
  const auto app = in.service<command::AppHandle>("appHandle");
  const auto service = service_of(in);
  return answer(delete_model_command(*service, *app, model_id));
}

CommandOutcome change_model_root(Invocation& in) {
  // Read as a path: a NUL would cut it short for the system.
  const auto new_root = in.arg<std::filesystem::path>("newRoot");
  const auto app = in.service<command::AppHandle>("appHandle");
  const auto scope = in.service<command::FileScope>("files");
  const auto service = service_of(in);
  // The native form hands on the bytes unchanged, so the folder that is checked is the folder that
  // is used. The local scope pointer keeps the object behind get() alive during the call.
  return answer(change_model_root_command(*service, *app, new_root.native(), scope.get()));
}

CommandOutcome open_model_root(Invocation& in) {
  const auto app = in.service<command::AppHandle>("appHandle");
  const auto settings = in.service<settings::SettingsModuleState>("settings");
  // The root comes from the settings, not from an argument, so there is no folder check here.
  const auto root = settings->manager->model_settings().model_root;
  const auto shown = lossy_utf8(root.native());
  // A root that does not exist yet is created, so the user still sees where
  // models will go.
  std::error_code ec;
  // A directory that already exists is not an error. The error_code form reports failure through
  // ec, which becomes the command's own error below.
  std::filesystem::create_directories(root, ec);
  if (ec) {
    return std::unexpected(
        AppError(SystemError::internal(fmt::format("create model root {}: {}", shown, ec.message()))));
  }
  // The opener gets the path itself, not its lossy text, so a name that is not
  // UTF-8 still opens the folder it names.
  if (auto opened = app->open_path(root); !opened) {
    return std::unexpected(
        AppError(SystemError::internal(fmt::format("open model root {}: {}", shown, opened.error()))));
  }
  return Json(nullptr);
}

// Gives the analytics queue the shape of a Track, for use when the caller supplies none.
void track_with_analytics(std::string_view name, const nlohmann::ordered_json& properties) {
  analytics::enqueue(name, properties);
}

}  // namespace

void register_model_commands(command::CommandTable& table, Track track) {
  // Settled before the download command copies it below, so that command never holds an empty
  // function.
  if (!track) track = track_with_analytics;
  // Every command that can wait on the operation lock or on the files lock
  // (a state check during a move waits for the whole copy) takes a thread of
  // its own; the rest are short.
  constexpr auto kLong = Placement::OwnThread;
  table.add("get_model_state", RunMode::Async, get_model_state, kLong);
  table.add("get_model_download_progress", RunMode::Sync, get_model_download_progress);
  table.add("check_default_model", RunMode::Async, check_default_model, kLong);
  table.add("get_default_model_languages", RunMode::Async, get_default_model_languages);
  // A lambda rather than a plain function because it needs track. It is captured by value: the
  // table keeps the handler after this function has returned, when a reference to the parameter
  // would dangle.
  table.add(
      "download_model", RunMode::Async,
      [track](Invocation& in) -> CommandOutcome {
        const auto model_id = in.arg<std::string>("modelId");
        const auto repair = in.arg<bool>("repair");
        const auto app = in.service<command::AppHandle>("appHandle");
        const auto service = service_of(in);
        auto done = download_model_command(*service, *app, track, model_id, repair);
        // The download has no value to convert, so success is answered with null instead of going
        // through answer().
        if (!done) return std::unexpected(AppError(std::move(done.error())));
        return Json(nullptr);
      },
      kLong);
  table.add("select_default_model", RunMode::Async, select_default_model, kLong);
  table.add("delete_model", RunMode::Async, delete_model, kLong);
  table.add("change_model_root", RunMode::Async, change_model_root, kLong);
  table.add("open_model_root", RunMode::Async, open_model_root);
}

}  // namespace pmx::model
