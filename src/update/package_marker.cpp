#include "update/updater.hpp"

namespace pmx::update {

// Compiled alone so that the packaging step's settings rebuild one file.
std::string_view package_marker() { return PMX_PACKAGE_KIND; }
std::string_view package_release() { return PMX_PACKAGE_RELEASE; }

bool loopback_feed_allowed() { return PMX_PACKAGE_FOR_TESTS; }

}  // namespace pmx::update
