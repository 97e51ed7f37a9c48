/*
 * Wires the model module together at start-up: the catalogue comes from the environment, the
 * service is built on that catalogue and the slot on that service. The first step to fail returns
 * its error and nothing after it is built.
 */
#include "model/module_state.hpp"

namespace pmx::model {

std::expected<ModelModuleState, ModelError> ModelModuleState::create(
    std::shared_ptr<settings::SettingsManager> settings, std::optional<std::filesystem::path> shipped_models_dir,
    std::shared_ptr<EventEmitter> emitter) {
  auto catalog = Catalog::from_environment(HubConfig::from_environment());
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto service = ModelService::create(std::move(settings), std::move(shipped_models_dir),
                                      std::make_shared<const Catalog>(std::move(*catalog)));
  if (!service) return std::unexpected(std::move(service.error()));
  (*service)->set_state_emitter(std::move(emitter));
  return from_service(std::move(*service));
}

ModelModuleState ModelModuleState::from_service(std::shared_ptr<ModelService> service) {
  // The slot must copy the pointer before the next line moves `service` away; it then loads
  // through the very service returned beside it.
  auto slot = std::make_shared<TranscriberSlot>(service);
  return {std::move(service), std::move(slot)};
}

}  // namespace pmx::model
