/*
 * Starts from the default release settings, lays the test variables over them and answers none
 * when the release is switched off. An override counts only when it parses to a positive number,
 * and is then clamped to its range.
 */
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
    // Text that is no number parses to 0 and leaves the default; 0.1 becomes 0.5 and 9999 becomes
    // 600.
    if (seconds > 0) release.poll_seconds = std::clamp(seconds, 0.5, 600.0);
  }
  // A bench's tries of other levels (fractions of the limit, 0.01-1).
  const auto fraction = [](const char* name, double& into) {
    if (const char* value = test_variable(name)) {
      const double f = std::strtod(value, nullptr);
      if (f > 0) into = std::clamp(f, 0.01, 1.0);
    }
  };
  fraction("PELMAROTIX_TEST_WEB_MEMORY_STRICT", release.strict);
  fraction("PELMAROTIX_TEST_WEB_MEMORY_CONSERVATIVE", release.conservative);
  if (const char* limit = test_variable("PELMAROTIX_TEST_WEB_MEMORY_LIMIT_MIB")) {
    const long mib = std::strtol(limit, nullptr, 10);
    // Clamped while still a long, so the cast to unsigned cannot wrap.
    if (mib > 0) release.limit_mib = static_cast<unsigned>(std::clamp(mib, 32L, 4096L));
  }
  return release;
}

}  // namespace pmx::shell
