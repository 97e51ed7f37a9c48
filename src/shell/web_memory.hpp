#pragma once
// What the web process is asked to give back while the interface runs.
#include <optional>

namespace pmx::shell {

// The web engine schedules its full collections by the size of the script
// heap alone. A page left is garbage whose script objects are small but whose
// elements, layout and styles are not, so every page shown and left kept some
// 20-30 KiB until a full collection the engine seldom came to, hour after
// hour. The engine's memory-pressure handler runs one (and drops its caches)
// at each poll while the process is above its strict level. The interface
// settles at 50-70 MiB once collected, so the strict level (48 MiB) sits
// under it and a full collection comes at each poll: some milliseconds of the
// web process's time every 30 seconds. Polls 10 seconds apart left more
// behind in browsing, tours and imports and took twice the idle time; 120
// seconds apart let a run of recordings climb through every one.
struct WebMemoryRelease {
  unsigned limit_mib = 128;
  double conservative = 0.33;  // of the limit: caches only (no collection)
  double strict = 0.375;       // of the limit: full collection and caches
  double poll_seconds = 30;
};

// The release the window's web processes get; none when
// PELMAROTIX_TEST_WEB_MEMORY_RELEASE is "off" (a bench's run beside it), and
// PELMAROTIX_TEST_WEB_MEMORY_POLL_S (0.5-600) sets a test's poll, and
// PELMAROTIX_TEST_WEB_MEMORY_STRICT, _CONSERVATIVE (0.01-1 of the limit) and
// _LIMIT_MIB (32-4096) a bench's other levels.
std::optional<WebMemoryRelease> web_memory_release();

}  // namespace pmx::shell
