// Program entry.
#include <csignal>
#include <cstdlib>

#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace {

// Before main: a write to a closed pipe or socket is an error the caller
// handles, never the end of the process.
[[maybe_unused]] const bool kBrokenPipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

pmx::shell::AppContext context() {
  // Test runs check the failure path of a context that cannot be built.
  if (std::getenv("PELMAROTIX_TEST_BROKEN_CONTEXT")) return pmx::shell::build_app_context({}, {});
  return pmx::shell::generate_context();
}

}  // namespace

int main(int argc, char** argv) { return pmx::shell::run(argc, argv, context); }
