#pragma once
// Debian package versions ordered as dpkg orders them: [epoch:]upstream[-revision],
// the epoch as a number, the rest in turns of non-digits (letters before
// other characters, "~" before anything, even the end) and digit runs
// compared as numbers; no revision is revision "0".
#include <optional>
#include <string_view>

namespace pmx::update {

// Below, equal to or above zero as `a` is older than, the same as or newer
// than `b`; none when either is no Debian version (no upstream part that
// begins with a digit, an epoch that is not a number).
std::optional<int> compare_debian_versions(std::string_view a, std::string_view b);

}  // namespace pmx::update
