#pragma once
#include "command/dispatcher.hpp"

namespace pmx::ai_content {

// start_ai_generation, get_ai_content_state, start_ai_scene_generation, get_ai_scene_state.
void register_ai_content_commands(command::CommandTable& table);

}  // namespace pmx::ai_content
