#pragma once
#include <memory>

namespace pmx::app {
class CommandTable;
}

namespace pmx::shell {

// Every command of the program, registered by the area that owns it.
std::shared_ptr<app::CommandTable> build_command_table();

}  // namespace pmx::shell
