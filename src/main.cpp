// Program entry.
#include <climits>
#include <csignal>
#include <cstdlib>

#include "command/allocator.hpp"
#include "common/file_limit.hpp"
#include "common/test_variables.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace {

// Before main: a write to a closed pipe or socket is an error the caller
// handles, never the end of the process.
[[maybe_unused]] const bool kBrokenPipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

pmx::shell::AppContext context() {
  // Test runs check the failure path of a context that cannot be built.
  if (pmx::test_variable("PELMAROTIX_TEST_BROKEN_CONTEXT")) return pmx::shell::build_app_context({}, {});
  return pmx::shell::generate_context();
}

#if PMX_UNDEFINED_BEHAVIOUR_CHECKS
// The sanitizer gate's check of this very build: one signed overflow, whose
// report must reach the report folder and be counted like any other.
void plant_undefined_behaviour() {
  if (!pmx::test_variable("PELMAROTIX_TEST_UNDEFINED_BEHAVIOUR")) return;
  volatile int largest = INT_MAX;
  volatile int overflowed = largest + 1;
  (void)overflowed;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or child: another account holding connections, or a
  // long batch of imports, must not run us out of descriptors at 1024.
  (void)pmx::raise_file_limit();  // a limit we cannot raise is the one we had
  pmx::command::keep_large_blocks_out_of_arenas();
#if PMX_UNDEFINED_BEHAVIOUR_CHECKS
  plant_undefined_behaviour();
#endif
  return pmx::shell::run(argc, argv, context);
}
