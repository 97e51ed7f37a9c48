#pragma once
// Small text helpers of the service client.
#include <cstddef>
#include <string>
#include <string_view>

namespace pmx::auth::text {

// Without leading and trailing white space (ASCII blanks, tabs, line breaks).
std::string_view trim(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

}  // namespace pmx::auth::text
