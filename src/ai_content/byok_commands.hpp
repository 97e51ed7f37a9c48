#pragma once
// The provider page's commands: AI settings, default model, saving and
// deleting providers and keys, revealing a key, the connection test, model
// listing and the preset list. They need `ByokModuleState` in managed state.
namespace pmx::command {
class CommandTable;
}

namespace pmx::ai_content {

void register_byok_commands(command::CommandTable& table);

}  // namespace pmx::ai_content
