#pragma once
// The program's run: builds the application context on its own thread, then
// brings up the single-instance application, the main window, the command
// bridge and the platform services, and runs the GTK main loop.
#include <functional>

#include "shell/app_context.hpp"

namespace pmx::shell {

using ContextBuilder = std::function<AppContext()>;

// Builds the context on a thread with an 8 MiB stack. When building throws,
// writes one line to standard error and ends the process with status 101.
AppContext build_context_on_own_thread(const ContextBuilder& build);

// Runs the program; returns the process exit status.
int run(int argc, char** argv, const ContextBuilder& build);

}  // namespace pmx::shell
