#pragma once
// Hands work to the GTK main loop from any thread, without waiting for it.
#include <functional>

namespace pmx::shell {

// Queued in order; runs on the main loop's thread.
void post_to_main(std::function<void()> task);

}  // namespace pmx::shell
