#pragma once
// English texts of the errors a tool result can carry. Agents read the tool
// server in English, while the services' own messages are Chinese: the code
// picks the text here, the same wording the interface shows in English.
#include <string>
#include <string_view>

namespace pmx::mcp {

// The English text of a six-digit error code; an unknown code gives its
// module's generic text ("409xyz" → "409900"), else "Operation failed".
std::string_view english_error_text(std::string_view code);

}  // namespace pmx::mcp
