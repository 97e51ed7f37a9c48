#pragma once
// The Debian release this machine runs, from os-release (root-owned, so the
// root helper may trust it as much as the program does). A machine upgraded
// to a newer Debian takes that release's packages from then on.
#include <filesystem>
#include <string>
#include <string_view>

namespace pmx::update {

// "deb13" for ID=debian with VERSION_ID="13"; empty for another system, or
// one that names no release number (testing, unstable) or cannot be read.
std::string running_release(const std::filesystem::path& os_release = "/etc/os-release");
// The release whose packages are taken: the running one where it is known,
// else the one the package was built for; a build of no release takes any.
std::string effective_release(std::string_view built_for, const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace pmx::update
