#pragma once
#include <memory>

namespace pmx::command {
class CommandTable;
}

namespace pmx::app {

// Every command of the program, registered by the area that owns it.
std::shared_ptr<command::CommandTable> build_command_table();

}  // namespace pmx::app
