#pragma once
// How the window's web view renders, and keeping that choice to the program:
// applications the user opens from it, and the program restarted after an
// update, start with the environment the user gave.
#include <gio/gio.h>

namespace pmx::shell {

// The web view renders without WebKit's GPU compositing (see
// rendering.cpp). Call first in the process, before any thread starts.
void use_non_composited_rendering();

// A launch context for the applications the program opens for the user (the
// browser, a file's default application): without the setting above unless
// the user gave it. The caller unrefs it.
GAppLaunchContext* launch_context_for_others();

// The environment for the program started in this one's place (a restart
// after an update), again as the user gave it. Free with g_strfreev.
char** environment_for_restart();

}  // namespace pmx::shell
