#pragma once
// The sign-in, sign-out, binding and account commands. They need
// `AuthModuleState`, `UserModuleState` and the `Runtime` in managed state.
namespace pmx::app {
class CommandTable;
}

namespace pmx::auth {

void register_auth_commands(app::CommandTable& table);

}  // namespace pmx::auth
