#include "shell/main_loop.hpp"

#include <glib.h>

#include "common/log.hpp"

namespace pmx::shell {

void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          log::error("pelmarotix_lib::shell", "[shell][main_loop] task_failed error={}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace pmx::shell
