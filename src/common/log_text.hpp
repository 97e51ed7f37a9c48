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
// One step of it: appends the character at `at`, escaped when it is one of
// those, and answers how many bytes of `text` it took.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t at);

// Credentials, keys, tokens, e-mail addresses and phone numbers or codes,
// each replaced by "[redacted]": values of secret-named fields in every form
// ("password=…", "Authorization: Basic …", "\"token\":\"…\"", escaped JSON
// too, Ruby's "=>", XML elements, percent-encoded, objects and arrays, YAML
// blocks), the names matched by family ("accessToken", "DB_PASSWORD",
// "x_api_key", "pass\u0077ord", "X-Amz-Signature", "session_id"; "pass",
// "sid" and "sig" as whole words; a "code" when it is six or more digits and
// not one of the program's own error codes, or a long mix of letters and
// digits), Bearer, Basic and Digest credentials, URL user information,
// well-known token shapes ("sk-…", "AKIA…", "ghp_…", "xoxb-…", JSON web
// tokens, PEM blocks), long random-looking runs of letters and digits, a
// password given in prose ("your temporary password is …") or after a
// secret word of the interface's languages ("密码：", "パスワード:",
// "비밀번호:", "пароль:"), an element's start tag and a form field's value,
// query parameters ("?key=", "&auth="), e-mail addresses, phone numbers and
// free-standing runs of six or more digits. Identifiers (UUIDs), a model's
// revision, paths, ordinary words, the program's own key=value figures and
// an earlier pass's "[redacted]" stay.
std::string redact_secrets(std::string_view text);

struct RedactOptions {
  // Write control characters as escape_controls does (after the redaction:
  // an escape would glue its letter to the word after it).
  bool escape = false;
  // The text is a field's value (`detail: "…"`): a figure at its start is a
  // value, not a code standing in prose.
  bool value = false;
};

// redact_secrets, writing at most about `keep` bytes: whatever the shape of
// the text, writing stops once `keep` bytes are out, and only a character,
// an escape or a "[redacted]" that starts before that is finished (a secret
// that starts there goes whole). `consumed` says how far into the text the
// written part reaches. The work is linear in what is read.
struct Redacted {
  std::string text;
  std::size_t consumed = 0;
};
Redacted redact_prefix(std::string_view text, std::size_t keep, RedactOptions options = {});

// What one log record may carry of its message: a server's answer of
// megabytes is cut, so that writing it costs what a normal record does.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// How far past its `keep` a written text may reach: the longest escape or
// "[redacted]" that starts just before the cut.
inline constexpr std::size_t kMaxRecordOvershoot = 16;

// Both, in the order the log needs, on at most `keep` bytes written; a
// longer message ends with " [… N bytes left out]", N counting the bytes of
// the message not shown.
std::string log_safe(std::string_view message, std::size_t keep = kMaxRecordBytes);

}  // namespace pmx::log
