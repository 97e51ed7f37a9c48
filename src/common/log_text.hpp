#pragma once
// What every log record's message goes through before it is written: logged
// values come from files, peers and servers, so a line must never be forged
// (control characters are escaped) and a secret a server echoes back must
// never reach the log or an export of it (token-shaped text is redacted).
#include <string>
#include <string_view>

namespace pmx::log {

// Line feeds, carriage returns and every other C0/C1 control character (tab
// excepted), DEL and the Unicode line and paragraph separators, written as
// visible escapes ("\n", "\r", "\x1b", "\u{2028}").
std::string escape_controls(std::string_view text);

// Bearer credentials, values of secret-named fields ("Authorization: …",
// "api_key=…", "\"access_token\":\"…\""), keys with well-known shapes
// ("sk-…", JSON web tokens) and long random-looking runs of letters and
// digits, each replaced by "[redacted]". Identifiers (UUIDs), paths and
// ordinary words stay.
std::string redact_secrets(std::string_view text);

// Both, in the order the log needs.
std::string log_safe(std::string_view message);

}  // namespace pmx::log
