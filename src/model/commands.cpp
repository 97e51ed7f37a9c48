#include "model/commands.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::command";
}

void notify_model_state_changed(EventEmitter& emitter) {
  try {
    emitter.emit(kStateChangedEvent, nullptr);
  } catch (const std::exception& e) {
    log::debug(kTarget, "[model][command] state_change_emit_failed detail={}", e.what());
  }
}

std::expected<ModelState, ModelError> select_default_model_command(ModelService& service, EventEmitter& emitter,
                                                                   std::string_view model_id) {
  log::info(kTarget, "[model][command] select_default_model id={}", model_id);
  auto state = service.select_default_model(model_id);
  if (state) notify_model_state_changed(emitter);
  return state;
}

std::expected<void, ModelError> download_model_command(ModelService& service, EventEmitter& emitter,
                                                       const Track& track, std::string_view model_id, bool repair) {
  log::info(kTarget, "[model][command] download_model id={}", model_id);
  track("model_download_start", nlohmann::ordered_json::object());
  auto done = service.download_model(emitter, model_id, repair);
  notify_model_state_changed(emitter);
  if (done) {
    track("model_download_done", nlohmann::ordered_json::object());
  } else {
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

std::expected<ModelRootChangeResult, ModelError> change_model_root_command(ModelService& service,
                                                                           EventEmitter& emitter,
                                                                           std::string_view new_root) {
  log::info(kTarget, "[model][command] change_model_root new_root={}", new_root);
  auto result = service.change_model_root(std::filesystem::path(std::string(new_root)));
  if (result) notify_model_state_changed(emitter);
  return result;
}

}  // namespace pmx::model
