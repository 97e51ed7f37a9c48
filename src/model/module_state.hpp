#pragma once
// The model module's managed state: the model service and the shared
// recogniser slot, built once at start-up.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "model/error.hpp"
#include "model/model_service.hpp"
#include "model/transcriber_slot.hpp"

namespace pmx::model {

struct ModelModuleState {
  std::shared_ptr<ModelService> service;
  std::shared_ptr<TranscriberSlot> slot;

  // Reads the hub addresses and PMX_MODEL_CATALOG from the environment; a
  // bad test catalogue fails the creation. `emitter` hears of models found
  // damaged when they fail to load.
  static std::expected<ModelModuleState, ModelError> create(std::shared_ptr<settings::SettingsManager> settings,
                                                            std::optional<std::filesystem::path> shipped_models_dir,
                                                            std::shared_ptr<EventEmitter> emitter = {});
  static ModelModuleState from_service(std::shared_ptr<ModelService> service);
};

}  // namespace pmx::model
