#pragma once
// The bodies of the model commands, apart from the command table: each reads
// its state, calls one service operation, and sends the events the command
// owes the interface.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string_view>

#include "common/event_emitter.hpp"
#include "command/file_scope.hpp"
#include "model/error.hpp"
#include "model/model_service.hpp"

namespace pmx::command {
class CommandTable;
}

namespace pmx::model {

inline constexpr std::string_view kStateChangedEvent = "model://state-changed";

// Queues a usage event; analytics::track in the program, a recorder in tests.
using Track = std::function<void(std::string_view name, const nlohmann::ordered_json& properties)>;

// "model://state-changed" with a null payload; a failed emission is logged.
void notify_model_state_changed(EventEmitter& emitter);

std::expected<ModelState, ModelError> select_default_model_command(ModelService& service, EventEmitter& emitter,
                                                                   std::string_view model_id);
std::expected<void, ModelError> download_model_command(ModelService& service, EventEmitter& emitter,
                                                       const Track& track, std::string_view model_id, bool repair);

std::expected<ModelState, ModelError> delete_model_command(ModelService& service, EventEmitter& emitter,
                                                           std::string_view model_id);
// `picked` holds the folders the user chose in a dialog; the new root must be
// one of them or below one. Null only where the caller chose the root itself.
std::expected<ModelRootChangeResult, ModelError> change_model_root_command(ModelService& service,
                                                                           EventEmitter& emitter,
                                                                           std::string_view new_root,
                                                                           const command::FileScope* picked = nullptr);

// Adds the model commands to the table. Commands that can wait on the
// operation lock or the files lock run on threads of their own; usage events
// go to `track` (the analytics queue when none is given).
void register_model_commands(command::CommandTable& table, Track track = {});

}  // namespace pmx::model
