#pragma once
// JSON text written without building a JSON value: for answers whose large
// texts are kept already escaped, so that an answer is a few copies instead
// of a fresh serialisation of megabytes.
#include <string>
#include <string_view>

namespace pmx {

// Appends `text` as the inside of a JSON string (no quotes), escaped exactly
// as the JSON library writes it in compact form (quote, backslash, the short
// control escapes, other controls as \u00xx, everything else as it is).
// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart.
void append_json_string_body(std::string& out, std::string_view text);

}  // namespace pmx
