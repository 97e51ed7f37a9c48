#include "shell/web_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/test_variables.hpp"

namespace pmx::shell {

std::optional<WebMemoryRelease> web_memory_release() {
  if (const char* off = test_variable("PELMAROTIX_TEST_WEB_MEMORY_RELEASE"); off && std::string_view(off) == "off")
    return std::nullopt;
  WebMemoryRelease release;
  if (const char* poll = test_variable("PELMAROTIX_TEST_WEB_MEMORY_POLL_S")) {
    const double seconds = std::strtod(poll, nullptr);
    if (seconds > 0) release.poll_seconds = std::clamp(seconds, 0.5, 600.0);
  }
  return release;
}

}  // namespace pmx::shell
