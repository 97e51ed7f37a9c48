#pragma once
// The one normalisation of an own-key provider's base address: what the user
// typed becomes the address requests are built on, or is refused.
#include <optional>
#include <string>
#include <string_view>

namespace pmx::ai_content {

// Lower-case scheme and host, default port dropped, dot segments resolved, no
// trailing "/"; none for anything but a plain http(s) base address (user
// names, queries, fragments, the chat-completions endpoint itself, braces and
// angle brackets raw or encoded, control characters).
std::optional<std::string> normalize_url(std::string_view typed);

}  // namespace pmx::ai_content
