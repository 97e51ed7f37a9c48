#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace pmx {

// Text for places that must not fail on bad bytes (paths in answers, file
// names in exports): invalid UTF-8 becomes U+FFFD, one per maximal invalid
// subpart.
std::string lossy_utf8(std::string_view bytes);

// The sequence starting at bytes[i]: its length and whether it is valid UTF-8
// (an invalid one's length is its maximal invalid subpart, at least 1).
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, bool& valid);

// Drops leading and trailing Unicode white space; stops at the first invalid
// byte sequence rather than guessing what it was meant to be.
std::string_view trim_unicode(std::string_view text);

}  // namespace pmx
