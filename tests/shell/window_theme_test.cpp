/*
 * Checks that window.set_theme touches GTK's dark-theme setting only when the requested choice
 * differs from the one in force. PrivateDisplay starts an X server and points DISPLAY at it, so it
 * has to exist before GTK is initialised. Themes then go through PlatformServices::call, while a
 * notify handler counts the changes GTK reports. On the way out the GDK display is closed before
 * PrivateDisplay ends the server it is connected to.
 */
#include "shell/platform_services.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace pmx::shell {
namespace {

// A display of the test's own: Xvfb picks a free number and writes it to a pipe.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    // On failure pid_ stays -1, so the destructor has nothing to stop.
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
    // The pipe is not close-on-exec, so Xvfb inherits the write end under the number given in
    // argv. The parent closes its own copy afterwards; otherwise the read loop would never see end
    // of file if Xvfb died without writing.
    if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::close(fds[1]);
    // Reading up to the newline also waits for the server to come up. "99\n" gives DISPLAY=":99".
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same process a second time.
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

 private:
  pid_t pid_ = -1;
};

// Each change of GTK's dark-theme setting reloads GTK's theme on the main
// loop; the page hands its theme over at every start and on every change.
TEST(PlatformServicesWindowTheme, TouchesTheDesktopSettingOnlyWhenTheChoiceChanges) {
  const PrivateDisplay display;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto runtime = std::make_shared<Runtime>(1, 1);
  PlatformServices services(nullptr, nullptr, runtime, AppInfo{"pelmarotix-test", "0.0.0", "test"}, {}, std::nullopt,
                            std::make_shared<FileScope>());
  GtkSettings* settings = gtk_settings_get_default();
  int changes = 0;
  const gulong handler = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
                                          &changes);
  const auto set = [&](const Json& theme) {
    std::optional<ServiceAnswer> answer;
    // The main loop is not run here, so the answer must arrive before call() returns.
    services.call("window.set_theme", Json{{"theme", theme}}, Grant{}, [&](ServiceAnswer a) { answer = std::move(a); });
    ASSERT_TRUE(answer && answer->has_value());
  };
  const auto dark = [&] {
    gboolean value = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    return value == TRUE;
  };
  // Read before the first call, because a null theme has to bring this value back later.
  const bool desktop = dark();
  struct Step {
    Json theme;
    // A running total, not a count per step. It goes 0, 1, 1, 2, 3, 3: repeating a choice adds
    // nothing. Going from light back to null counts even if the desktop value is also light, since
    // notifications are counted and not differing values.
    int changes;
    bool dark;
  };
  const Step steps[] = {{nullptr, 0, desktop}, {"dark", 1, true}, {"dark", 1, true}, {"light", 2, false},
                        {nullptr, 3, desktop}, {nullptr, 3, desktop}};
  for (const auto& step : steps) {
    set(step.theme);
    EXPECT_EQ(changes, step.changes) << step.theme.dump();
    EXPECT_EQ(dark(), step.dark) << step.theme.dump();
  }
  std::optional<ServiceAnswer> refused;
  // An unknown theme is answered with an error and leaves the count at 3.
  services.call("window.set_theme", Json{{"theme", "sepia"}}, Grant{}, [&](ServiceAnswer a) { refused = std::move(a); });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(changes, 3);
  // The handler points at the local changes, so it is removed before that goes away.
  g_signal_handler_disconnect(settings, handler);
  runtime->shutdown();
  gdk_display_close(gdk_display_get_default());  // before its server goes
}

}  // namespace
}  // namespace pmx::shell
