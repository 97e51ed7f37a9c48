#pragma once
// The profile commands; they need `UserModuleState` and `AuthModuleState`.
namespace pmx::app {
class CommandTable;
}

namespace pmx::user {

void register_user_commands(app::CommandTable& table);

}  // namespace pmx::user
