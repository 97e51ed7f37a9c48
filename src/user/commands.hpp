#pragma once
// The profile commands; they need `UserModuleState` and `AuthModuleState`.
namespace pmx::command {
class CommandTable;
}

namespace pmx::user {

void register_user_commands(command::CommandTable& table);

}  // namespace pmx::user
