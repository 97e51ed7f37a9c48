#pragma once
#include <string>
#include <string_view>

namespace pmx {

// Text for places that must not fail on bad bytes (paths in answers, file
// names in exports): invalid UTF-8 becomes U+FFFD, one per maximal invalid
// subpart.
std::string lossy_utf8(std::string_view bytes);

// Drops leading and trailing Unicode white space; stops at the first invalid
// byte sequence rather than guessing what it was meant to be.
std::string_view trim_unicode(std::string_view text);

}  // namespace pmx
