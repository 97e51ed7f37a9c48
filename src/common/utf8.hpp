#pragma once
#include <string>
#include <string_view>

namespace pmx {

// Text for places that must not fail on bad bytes (paths in answers, file
// names in exports): invalid UTF-8 becomes U+FFFD, one per maximal invalid
// subpart.
std::string lossy_utf8(std::string_view bytes);

}  // namespace pmx
