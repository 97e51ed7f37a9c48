#pragma once
// The sign-in, sign-out, binding and account commands. They need
// `AuthModuleState`, `UserModuleState` and the `Runtime` in managed state.
namespace pmx::command {
class CommandTable;
}

namespace pmx::auth {

void register_auth_commands(command::CommandTable& table);

}  // namespace pmx::auth
