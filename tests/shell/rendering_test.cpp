#include "shell/rendering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pmx::shell {
namespace {

constexpr const char* kRenderingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

std::optional<std::string> launched_rendering_value(GAppLaunchContext* context) {
  gchar** environment = g_app_launch_context_get_environment(context);
  const gchar* value = g_environ_getenv(environment, kRenderingVariable);
  std::optional<std::string> out = value ? std::optional<std::string>(value) : std::nullopt;
  g_strfreev(environment);
  return out;
}

// One process, so both cases in order: the user's value first (the program
// must keep it, for itself and for what it opens), then none.
TEST(RenderingTest, TurnsCompositingOffForItselfOnlyAndKeepsTheUsersChoice) {
  g_setenv(kRenderingVariable, "0", TRUE);
  use_non_composited_rendering();
  EXPECT_STREQ(g_getenv(kRenderingVariable), "0");
  GAppLaunchContext* context = launch_context_for_others();
  EXPECT_EQ(launched_rendering_value(context), "0");
  g_object_unref(context);
  char** restart = environment_for_restart();
  EXPECT_STREQ(g_environ_getenv(restart, kRenderingVariable), "0");
  g_strfreev(restart);

  g_unsetenv(kRenderingVariable);
  use_non_composited_rendering();
  EXPECT_STREQ(g_getenv(kRenderingVariable), "1");
  context = launch_context_for_others();
  EXPECT_EQ(launched_rendering_value(context), std::nullopt);  // the browser starts as from the desktop
  g_object_unref(context);
  restart = environment_for_restart();
  EXPECT_EQ(g_environ_getenv(restart, kRenderingVariable), nullptr);  // and so does the restarted program
  EXPECT_NE(g_environ_getenv(restart, "PATH"), nullptr);
  g_strfreev(restart);
}

}  // namespace
}  // namespace pmx::shell
