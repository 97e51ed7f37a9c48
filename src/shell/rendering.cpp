#include "shell/rendering.hpp"

#include <atomic>

namespace pmx::shell {
namespace {

constexpr const char* kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// True once the program set the variable itself (the user had not).
std::atomic<bool> set_by_us{false};

}  // namespace

// The page (text, lists, small transitions; no 3D, video or backdrop
// filters) needs nothing only compositing gives, and its scrolling frames keep
// pace without it. With it, WebKit's processes first load and start the
// system's GL driver, which put ~250 ms before every start's first paint.
// The variable is read by WebKit and inherited by its processes; setenv is
// not safe beside readers, hence before any thread. A user's own value ("0"
// keeps compositing) wins.
void use_non_composited_rendering() {
  if (g_getenv(kCompositingVariable)) return;
  g_setenv(kCompositingVariable, "1", TRUE);
  set_by_us = true;
}

GAppLaunchContext* launch_context_for_others() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (set_by_us) g_app_launch_context_unsetenv(context, kCompositingVariable);
  return context;
}

char** environment_for_restart() {
  char** environment = g_get_environ();
  return set_by_us ? g_environ_unsetenv(environment, kCompositingVariable) : environment;
}

}  // namespace pmx::shell
