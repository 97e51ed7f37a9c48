#pragma once
// What every log record's message goes through before it is written: logged
// values come from files, peers and servers, so a line must never be forged
// (control characters are escaped) and a secret a server echoes back must
// never reach the log or an export of it (token-shaped text is redacted).
#include <cstddef>
#include <string>
#include <string_view>

namespace pmx::log {

// Line feeds, carriage returns and every other C0/C1 control character (tab
// excepted), DEL and the Unicode line and paragraph separators, written as
// visible escapes ("\n", "\r", "\x1b", "\u{2028}").
std::string escape_controls(std::string_view text);

// Credentials, keys, tokens, e-mail addresses and phone numbers or codes,
// each replaced by "[redacted]": values of secret-named fields in every form
// ("password=…", "Authorization: Basic …", "\"token\":\"…\"", escaped JSON
// too, Ruby's "=>", XML elements, percent-encoded), the names matched by
// family ("accessToken", "DB_PASSWORD", "x_api_key", "pass\u0077ord"; a
// "code" only when it is six or more digits and not one of the program's own
// error codes), Bearer and Basic credentials, URL user information, well-known token
// shapes ("sk-…", "AKIA…", "ghp_…", "xoxb-…", JSON web tokens, PEM blocks),
// long random-looking runs of letters and digits, e-mail addresses, phone
// numbers and free-standing runs of six or more digits. Identifiers (UUIDs),
// paths, ordinary words and the program's own key=value figures stay.
std::string redact_secrets(std::string_view text);

// redact_secrets on the message's first `keep` bytes (a little more where a
// secret or a character runs past them); `consumed` says how far it read.
// The work is linear in what is read.
struct Redacted {
  std::string text;
  std::size_t consumed = 0;
};
Redacted redact_prefix(std::string_view text, std::size_t keep);

// What one log record may carry of its message: a server's answer of
// megabytes is cut, so that writing it costs what a normal record does.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Both, in the order the log needs, on at most `keep` bytes of the message;
// a longer message ends with " [… N bytes left out]".
std::string log_safe(std::string_view message, std::size_t keep = kMaxRecordBytes);

}  // namespace pmx::log
