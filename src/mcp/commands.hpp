#pragma once
#include "command/dispatcher.hpp"

namespace pmx::mcp {

// get_mcp_settings, set_mcp_enabled, get_mcp_server_info.
void register_mcp_commands(command::CommandTable& table);

}  // namespace pmx::mcp
