#pragma once
// An in-place restart replaces this process's image but keeps its children:
// whatever ended and was not yet waited for stays a zombie for the whole life
// of the new program, which never started it and so never waits for it. The
// web engine's helper processes end only once the window is gone, after the
// main loop that would have reaped them has stopped.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace pmx::shell {

// The processes whose parent is this one, from /proc.
std::vector<pid_t> child_processes();

// Whether `exe` (a /proc/<pid>/exe target) is one of WebKit's helper programs.
bool is_web_engine_helper(std::string_view exe);

struct ReapedChildren {
  int reaped = 0;  // ended and waited for
  int killed = 0;  // web engine helpers still running at the deadline
};

// Before the image is replaced: waits for every child that has ended, gives
// the web engine's helpers until `grace` to end (calling `wait_step` between
// looks, e.g. a turn of the main loop so the engine can wind them down), then
// kills and waits for those still running: they would end at the exec anyway,
// as zombies of the new program. Other children (a program the user opened)
// run on.
ReapedChildren reap_children_before_restart(std::chrono::milliseconds grace,
                                            const std::function<void()>& wait_step = {});

}  // namespace pmx::shell
