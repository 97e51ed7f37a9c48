// The secret shapes a log line must never carry. Servers echo what they were
// sent (a request body, a header, an address with its password) and what
// they send the user (a code, a phone number) into their error messages, and
// those messages are logged; each shape is found by a small rule tried at
// each position of the message. A rule either reads a bounded stretch ahead
// or takes what it read as the secret, so one pass is linear in the length
// of the message, whatever a server puts in it.
#include <algorithm>
#include <array>
#include <optional>

#include "common/log_text.hpp"

namespace pmx::log {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// ASCII classes, whatever the locale (and without a library call per byte).
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ident_char(char c) { return is_alnum(c) || c == '_'; }
bool token_char(char c) { return ident_char(c) || c == '-'; }
// What a credential after a scheme word may hold (base64, URL-safe base64, dotted tokens).
bool value_char(char c) { return token_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }
bool email_local_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (to_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// text[begin, end) is the secret; what comes before it at the rule's start is kept.
struct Secret {
  std::size_t begin;
  std::size_t end;
  // Where the kept text before the secret holds other text of the sender's
  // (an element's attributes), redacted like any other: npos when it is only
  // a name and its separators.
  std::size_t kept_redacted_from = std::string_view::npos;
};
using Found = std::optional<Secret>;

// ---- named fields ---------------------------------------------------------

// What a named field's value is, by the family of its name.
enum class Family {
  Password,  // after "=" may hold blanks and "&": runs on until another "name=" pair starts
  Value,     // a token, key or personal datum: ends at a blank
  Header,    // "Authorization: Basic xyz": the scheme word stays
  Cookie,    // every pair up to the end of the line
  Code,      // only a run of six or more digits is a secret
};

struct NameFamily {
  std::string_view suffix;
  Family family;
};
// Names are compared lower-cased with their separators dropped, by their
// ending, so "accessToken", "x_api_key", "db_password" and "newPassword" are
// all found by a family word. ("key" alone is the settings' own word.)
constexpr std::array<NameFamily, 37> kFamilies = {{
    {"passwort", Family::Password},     {"authkey", Family::Value},         {"functionskey", Family::Value},
    {"accountkey", Family::Value},
    {"password", Family::Password},     {"passwd", Family::Password},       {"passphrase", Family::Password},
    {"pwd", Family::Password},          {"authorization", Family::Header},  {"cookie", Family::Cookie},
    {"token", Family::Value},           {"secret", Family::Value},          {"apikey", Family::Value},
    {"accesskey", Family::Value},       {"secretkey", Family::Value},       {"privatekey", Family::Value},
    {"credentials", Family::Value},     {"credential", Family::Value},      {"verificationcode", Family::Value},
    {"verifycode", Family::Value},      {"smscode", Family::Value},         {"otp", Family::Value},
    {"captcha", Family::Value},         {"phone", Family::Value},           {"phonenumber", Family::Value},
    {"mobile", Family::Value},          {"email", Family::Value},           {"emailaddress", Family::Value},
    {"otpcode", Family::Value},         {"authcode", Family::Value},        {"authorizationcode", Family::Value},
    {"signature", Family::Value},       {"sessionid", Family::Value},       {"sessid", Family::Value},
    {"sessionkey", Family::Value},      {"ticket", Family::Value},          {"code", Family::Code},
}};

// When a name found by its last word alone names a secret.
enum class When {
  Always,
  Assigned,      // after "=" or "=>", or as a quoted key: "first pass: 3 files" is prose
  DigestQuoted,  // `response="…"`, as a Digest answer writes it
  Query,         // a query's parameter ("?key=…", "&auth=…")
  QueryOrQuoted, // that, or a quoted key (a registry's "auth": "…")
};
struct WordFamily {
  std::string_view word;
  Family family;
  When when;
};
// Short or common words, matched only as the whole last word of a name
// ("db_pass", "userPass", but not "bypass" or "compass").
constexpr std::array<WordFamily, 7> kWordFamilies = {{
    {"key", Family::Value, When::Query},
    {"auth", Family::Value, When::QueryOrQuoted},
    {"pass", Family::Password, When::Assigned},
    {"sig", Family::Value, When::Always},
    {"sid", Family::Value, When::Always},
    {"session", Family::Value, When::Assigned},
    {"response", Family::Value, When::DigestQuoted},
}};

constexpr std::size_t kKeptNameEnd = 48;  // families are found by a name's ending
constexpr std::size_t kMaxBlanks = 16;     // around a separator

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character looked through one level of escaping: "%3D" and "\u003d"
// both read as "=". Only ASCII is decoded; anything else reads as itself.
struct Decoded {
  char c;
  std::size_t size;
};
Decoded decode_at(std::string_view text, std::size_t at) {
  if (text[at] == '%' && at + 2 < text.size()) {
    const int hi = hex_value(text[at + 1]), lo = hex_value(text[at + 2]);
    if (hi >= 0 && lo >= 0 && hi < 8) return {static_cast<char>(hi * 16 + lo), 3};
  }
  if (text[at] == '\\' && at + 5 < text.size() && text[at + 1] == 'u' && text[at + 2] == '0' && text[at + 3] == '0') {
    const int hi = hex_value(text[at + 4]), lo = hex_value(text[at + 5]);
    if (hi >= 0 && lo >= 0 && hi < 8) return {static_cast<char>(hi * 16 + lo), 6};
  }
  return {text[at], 1};
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view text, std::size_t at, std::size_t limit = kMaxBlanks) {
  for (std::size_t n = 0; at < text.size() && n < limit; ++n) {
    const auto d = decode_at(text, at);
    if (!blank(d.c)) break;
    at += d.size;
  }
  return at;
}

// A quote around a name or a value: ' or " behind any number of backslashes
// (JSON inside a JSON string, escaped once or twice), or a percent- or
// \u-encoded one.
struct Quote {
  std::size_t size = 0;         // 0: none
  char c = 0;
  std::size_t backslashes = 0;  // raw quotes
  bool encoded = false;
};
Quote quote_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  std::size_t i = at;
  while (i < text.size() && text[i] == '\\' && i - at < 8 && !(i + 1 < text.size() && text[i + 1] == 'u')) ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return {i + 1 - at, text[i], i - at, false};
  const auto d = decode_at(text, at);
  if (d.size > 1 && (d.c == '"' || d.c == '\'')) return {d.size, d.c, 0, true};
  return {};
}

// The name at `at`, lower-cased without separators, where its last word
// starts in it (after a separator or at a change to upper case), and where
// it ends.
struct Name {
  std::string normal;
  std::size_t last_word = 0;
  std::size_t end;
  std::string_view word() const { return std::string_view(normal).substr(last_word); }
};
// A name starts with a letter, digit or "_" and is read to its end, however
// long, keeping only its ending; the rules call it only where a name starts,
// so no run of name characters is read twice. A run of separators alone
// ("._._._") is read to its end too, and names nothing.
Name read_name(std::string_view text, std::size_t at) {
  Name name{{}, 0, at};
  if (at >= text.size() || !ident_char(decode_at(text, at).c)) return name;
  bool after_separator = false, after_lower = false;
  while (name.end < text.size()) {
    const auto d = decode_at(text, name.end);
    if (is_alnum(d.c)) {
      if (after_separator || (after_lower && is_upper(d.c))) name.last_word = name.normal.size();
      after_separator = false;
      after_lower = is_lower(d.c);
      name.normal.push_back(to_lower(d.c));
    } else if (d.c == '_' || d.c == '-' || d.c == '.') {
      after_separator = true;
    } else {
      break;
    }
    name.end += d.size;
    if (name.normal.size() > 2 * kKeptNameEnd) {
      name.normal.erase(0, kKeptNameEnd);
      name.last_word = name.last_word > kKeptNameEnd ? name.last_word - kKeptNameEnd : 0;
    }
  }
  return name;
}

std::optional<Name> name_at(std::string_view text, std::size_t at) {
  auto name = read_name(text, at);
  if (name.normal.empty()) return std::nullopt;
  return name;
}

// Most words end in none of the families' last letters.
constexpr std::string_view kLastLetters = "adeghlnprsty";
static_assert(std::all_of(kFamilies.begin(), kFamilies.end(),
                          [](const NameFamily& f) { return kLastLetters.find(f.suffix.back()) != std::string_view::npos; }));
static_assert(std::all_of(kWordFamilies.begin(), kWordFamilies.end(),
                          [](const WordFamily& f) { return kLastLetters.find(f.word.back()) != std::string_view::npos; }));

struct FamilyOf {
  Family family;
  When when = When::Always;
};
std::optional<FamilyOf> family_of(const Name& name) {
  const std::string_view normal = name.normal;
  if (normal.empty() || kLastLetters.find(normal.back()) == std::string_view::npos) return std::nullopt;
  for (const auto& f : kFamilies)
    if (normal.ends_with(f.suffix)) return FamilyOf{f.family};
  for (const auto& f : kWordFamilies)
    if (name.word() == f.word) return FamilyOf{f.family, f.when};
  return std::nullopt;
}

// "=", ":", Ruby's "=>", each possibly encoded; answers where the value may start.
std::optional<std::size_t> separator_at(std::string_view text, std::size_t at, bool* assigns) {
  if (at >= text.size()) return std::nullopt;
  if (text.substr(at).starts_with("=>")) return *assigns = true, at + 2;
  const auto d = decode_at(text, at);
  if (d.c == '=') return *assigns = true, at + d.size;
  if (d.c == ':') return *assigns = false, at + d.size;
  return std::nullopt;
}

// Whether a "name=" or "name:" pair starts at `at`: where a password's value stops.
bool pair_starts(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '{' || text[at] == '[')) ++at;
  const bool quoted = quote_at(text, at).size > 0;
  at += quote_at(text, at).size;
  const auto name = name_at(text, at);
  if (!name) return false;
  std::size_t after = name->end + (quoted ? quote_at(text, name->end).size : 0);
  if (!quoted && after < text.size() && text[after] == '[') {  // "user[name]="
    const auto field = name_at(text, after + 1);
    if (field && field->end < text.size() && text[field->end] == ']') after = field->end + 1;
  }
  bool assigns = false;
  return separator_at(text, skip_blanks(text, after), &assigns).has_value();
}

// Where an unquoted value of a named field ends.
bool ends_value(char c) {
  return is_space(c) || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ')' || c == '}' || c == ']';
}

std::size_t unquoted_end(std::string_view text, std::size_t start, Family family, bool assigns) {
  std::size_t end = start;
  if (family == Family::Cookie) {
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"') ++end;
    return end;
  }
  // "password=open sesame": after "=" a blank or "&" ends the value only
  // where another pair begins.
  const bool runs_on = family == Family::Password && assigns;
  while (end < text.size()) {
    const auto d = decode_at(text, end);
    if (runs_on && (blank(d.c) || d.c == '&')) {
      const std::size_t next = d.c == '&' ? end + d.size : skip_blanks(text, end);
      if (next >= text.size() || pair_starts(text, next)) break;
      end = next;
      continue;
    }
    if (ends_value(d.c) || d.c == '\\') break;
    end += d.size;
  }
  return end;
}

// Up to the closing quote of the same kind; an inner quote escaped more
// deeply than the opening one belongs to the value.
std::size_t quoted_end(std::string_view text, std::size_t start, const Quote& quote) {
  std::size_t backslashes = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (quote.encoded) {
      const auto q = quote_at(text, i);
      if (q.encoded && q.c == quote.c) return i;
      continue;
    }
    if (text[i] == quote.c && backslashes <= quote.backslashes) return i - backslashes;
    backslashes = text[i] == '\\' ? backslashes + 1 : 0;
  }
  return text.size();
}

// Every rule below decides whether a value is a secret before it reads the
// value to its end: a value read and then let go would be read again from
// the next position, and a long message would take quadratic time.

// "has_access_token=true": a boolean or null is no secret.
bool literal_at(std::string_view text, std::size_t start) {
  for (const std::string_view word : {"true", "false", "null"}) {
    if (!iequal_at(text, start, word)) continue;
    const std::size_t after = start + word.size();
    if (after >= text.size() || !token_char(text[after])) return true;
  }
  return false;
}

// What an earlier redaction wrote stays as it is: "Basic [redacted]" is
// redacted already.
bool marker_at(std::string_view text, std::size_t at) { return text.substr(at).starts_with(kRedacted); }

// The program's own error codes (four, the module, the number) are figures, not secrets.
bool own_error_code(std::string_view digits) {
  if (digits.size() != 6 || digits[0] != '4' || digits[1] > '1') return false;
  return digits.substr(3) == "900" || (digits[3] == '0' && digits[4] <= '2');
}

// A code: six to twelve digits, not one of ours, and nothing glued after them.
constexpr std::size_t kMaxCodeDigits = 12;
std::optional<std::size_t> code_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && is_digit(text[end]) && end - start <= kMaxCodeDigits) ++end;
  const auto digits = text.substr(start, end - start);
  if (digits.size() < 6 || digits.size() > kMaxCodeDigits || own_error_code(digits)) return std::nullopt;
  if (end < text.size() && token_char(text[end])) return std::nullopt;
  return end;
}

// An OAuth authorization code: a run of URL characters, long, with both
// letters and digits ("code=invalid_grant" is a word, not a code).
constexpr std::size_t kMinOauthCode = 8;
bool oauth_code_char(char c) { return value_char(c) || c == '%'; }
std::optional<std::size_t> oauth_code_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  bool letter = false, digit = false;
  while (end < text.size() && oauth_code_char(text[end])) {
    letter |= is_alpha(text[end]);
    digit |= is_digit(text[end]);
    ++end;
  }
  if (end - start < kMinOauthCode || !letter || !digit) return std::nullopt;
  return end;
}

// `{…}` or `[…]` from `start` to its matching close, quoted texts inside
// read as texts: quotes behind more than `backslashes` backslashes belong to
// a text escaped once more. One that never closes ends where the text that
// holds it does (a quote escaped less than its name's, when the name was
// quoted) or at the count of a cut, or else at the end of the text.
constexpr std::string_view kCutTrailer = " [\u2026 ";
std::size_t bracket_end(std::string_view text, std::size_t start, std::size_t backslashes, bool quoted_name) {
  std::size_t depth = 0, run = 0;
  char in_text = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++run;
      continue;
    }
    if (quoted_name && backslashes > 0 && c == '"' && run < backslashes) return i - run;
    if (c == ' ' && text.substr(i).starts_with(kCutTrailer)) return i;
    const bool quote = (c == '"' || c == '\'') && run <= backslashes;
    run = 0;
    if (in_text) {
      if (quote && c == in_text) in_text = 0;
    } else if (quote && c == '"') {
      in_text = c;  // an apostrophe outside a text is prose ("it's")
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// ---- line-based values (YAML blocks) ----

// A line break, raw or written as "\n" inside a quoted text: its size, or 0.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'n') return 2;
  return 0;
}

std::size_t line_end(std::string_view text, std::size_t at) {
  while (at < text.size() && line_break_at(text, at) == 0) ++at;
  return at;
}

// The indentation of the line that holds `at`; the line is read back from
// `at`, once for each block found, which is never read again.
std::size_t indent_of_line(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r' &&
         !(start >= 2 && text[start - 2] == '\\' && text[start - 1] == 'n'))
    --start;
  std::size_t indent = 0;
  while (start + indent < at && text[start + indent] == ' ') ++indent;
  return indent;
}

// After "name:" at `name_at`, a value given on the lines below: "password: |"
// (or ">", with its indicators) and its lines, or "credentials:" and the
// lines indented under it. `at` is where the value would start on the line.
Found block_value(std::string_view text, std::size_t name_start, std::size_t at) {
  std::size_t i = at;
  const bool indicated = i < text.size() && (text[i] == '|' || text[i] == '>');
  if (indicated) {
    ++i;
    for (int n = 0; n < 2 && i < text.size() && (text[i] == '+' || text[i] == '-' || is_digit(text[i])); ++n) ++i;
    i = skip_blanks(text, i);
  }
  const std::size_t first_break = line_break_at(text, i);
  if (first_break == 0) return std::nullopt;
  const std::size_t key_indent = indent_of_line(text, name_start);
  std::size_t pos = i + first_break, begin = 0, end = 0;
  while (pos < text.size()) {
    std::size_t indent = 0;
    while (pos + indent < text.size() && text[pos + indent] == ' ') ++indent;
    const std::size_t content = pos + indent;
    const std::size_t stop = line_end(text, content);
    if (stop > content) {
      // An indicated block takes its first line, however it is indented.
      if (indent <= key_indent && !(indicated && end == 0)) break;
      if (end == 0) begin = content;
      end = stop;
      if (indent <= key_indent) break;
    }
    const std::size_t next = line_break_at(text, stop);
    if (next == 0) break;
    pos = stop + next;
  }
  if (end == 0) return std::nullopt;
  return Secret{begin, end};
}

// ---- the named field rule ----

// `name=value` or `name="value"` pairs joined by commas, as Digest, OAuth
// and request-signing schemes write their credentials: where they end, or
// `start` when none starts there.
std::size_t param_list_end(std::string_view text, std::size_t start) {
  std::size_t end = start, i = start;
  while (i < text.size()) {
    std::size_t name_end = i;
    while (name_end < text.size() && token_char(text[name_end])) ++name_end;
    if (name_end == i || name_end >= text.size() || text[name_end] != '=') break;
    std::size_t value_end = name_end + 1;
    if (value_end < text.size() && text[value_end] == '"') {
      ++value_end;
      while (value_end < text.size() && text[value_end] != '"') value_end += text[value_end] == '\\' ? 2 : 1;
      value_end = std::min(value_end + 1, text.size());
    } else {
      while (value_end < text.size() && !is_space(text[value_end]) && text[value_end] != ',' &&
             text[value_end] != '"')
        ++value_end;
    }
    end = value_end;
    i = skip_blanks(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_blanks(text, i + 1);
  }
  return end;
}

// [quote] name [quote] blanks ("=" | ":" | "=>") blanks [quote] value [quote], every
// piece possibly escaped or percent-encoded: the value.
// The last name read: a start inside it would read the rest of it again
// (and a name's family is found by its ending, which is the same).
struct NameSeen {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool covers(std::size_t at) const { return at > begin && at < end; }
};

Found named_value(std::string_view text, std::size_t at, NameSeen& seen) {
  const auto open = quote_at(text, at);
  if (seen.covers(at + open.size)) return std::nullopt;
  const auto read = read_name(text, at + open.size);
  // Even a run that names nothing is not read again from inside it.
  if (read.end > at + open.size) seen = {at + open.size, read.end};
  if (read.normal.empty()) return std::nullopt;
  const std::optional<Name> name = read;
  const auto found = family_of(*name);
  if (!found) return std::nullopt;
  Family family = found->family;
  const std::size_t name_start = at + open.size;
  const bool in_query = name_start > 0 && (text[name_start - 1] == '?' || text[name_start - 1] == '&');
  if (found->when == When::Query && (!in_query || open.size > 0)) return std::nullopt;
  if (found->when == When::QueryOrQuoted && !in_query && open.size == 0) return std::nullopt;
  std::size_t i = name->end;
  if (open.size > 0) {
    const auto close = quote_at(text, i);
    if (close.size == 0) return std::nullopt;
    i += close.size;
  } else if (name_start > 0 && text[name_start - 1] == '[' && i < text.size() && text[i] == ']') {
    ++i;  // a form's nested field: "user[password]=…"
  }
  bool assigns = false;
  auto separated = separator_at(text, skip_blanks(text, i), &assigns);
  // A command line's option: "--password hunter2"; the value is one word.
  const bool option = !separated && open.size == 0 && name_start >= 2 && text.substr(name_start - 2, 2) == "--" &&
                      i < text.size() && blank(text[i]) && family != Family::Code;
  if (option) {
    separated = i;
    family = Family::Value;
  }
  if (!separated) return std::nullopt;
  i = skip_blanks(text, *separated);
  const auto quote = quote_at(text, i);
  if (found->when == When::Assigned && !assigns && open.size == 0 && !option) return std::nullopt;
  if (found->when == When::DigestQuoted && (!assigns || quote.c != '"')) return std::nullopt;
  std::size_t start = i + quote.size;
  if (start >= text.size() || literal_at(text, start) || marker_at(text, start)) return std::nullopt;
  if (family == Family::Code) {
    if (const auto end = code_end(text, start)) return Secret{start, *end};
    if (name->normal != "code") return std::nullopt;
    const auto end = oauth_code_end(text, start);
    if (!end) return std::nullopt;
    return Secret{start, *end};
  }
  if (quote.size == 0) {
    // A secret name's object or array goes whole, whatever it holds.
    if (text[start] == '{' || text[start] == '[') return Secret{start, bracket_end(text, start, open.backslashes, open.size > 0)};
    if (auto block = block_value(text, at + open.size, start)) return block;
  }
  std::size_t end = 0;
  if (quote.size > 0) {
    end = quoted_end(text, start, quote);
  } else {
    if (family == Family::Header) {
      // "Authorization: Basic xyz": the scheme word stays, the value goes
      // (and with it every parameter of "Digest username=…, response=…").
      std::size_t word = start;
      if (text.substr(start).starts_with("AWS4-HMAC-SHA256")) word += 16;
      while (word < text.size() && is_alpha(text[word]) && word - start < 16) ++word;
      if (word < text.size() && word > start && blank(decode_at(text, word).c)) {
        const std::size_t credential = skip_blanks(text, word);
        if (marker_at(text, credential)) return std::nullopt;
        const std::size_t params = param_list_end(text, credential);
        if (params > credential) return Secret{credential, params};
        start = credential;
      }
    }
    end = unquoted_end(text, start, family, assigns);
  }
  if (end == start) return std::nullopt;
  return Secret{start, end};
}

// "<password>…</password>": the element's text.
Found xml_element(std::string_view text, std::size_t at) {
  if (text[at] != '<') return std::nullopt;
  const auto name = name_at(text, at + 1);
  if (!name) return std::nullopt;
  const auto found = family_of(*name);
  if (!found || found->when == When::DigestQuoted) return std::nullopt;
  std::size_t i = name->end;
  while (i < text.size() && text[i] != '>' && text[i] != '<' && i - at < 256) ++i;
  if (i >= text.size() || text[i] != '>' || text[i - 1] == '/') return std::nullopt;
  const std::size_t start = i + 1;
  if (start >= text.size() || text[start] == '<' || literal_at(text, start)) return std::nullopt;
  if (found->family == Family::Code) {
    const auto end = code_end(text, start);
    if (!end || *end >= text.size() || text[*end] != '<') return std::nullopt;
    return Secret{start, *end, name->end};
  }
  std::size_t end = start;
  while (end < text.size() && text[end] != '<') ++end;
  return Secret{start, end, name->end};
}

// `<input name="password" value="…">`: a form field named for a secret
// holds it in its value.
Found field_value(std::string_view text, std::size_t at) {
  if (text[at] != '<') return std::nullopt;
  std::size_t close = at + 1;
  while (close < text.size() && text[close] != '>' && text[close] != '<' && close - at < 512) ++close;
  if (close >= text.size() || text[close] != '>') return std::nullopt;
  const std::string_view tag = text.substr(at, close - at);
  bool secret_field = false;
  std::size_t value_begin = 0, value_end = 0;
  for (std::size_t i = 1; i < tag.size();) {
    const auto attribute = blank(tag[i - 1]) ? name_at(tag, i) : std::nullopt;
    if (!attribute) {
      ++i;
      continue;
    }
    std::size_t j = attribute->end;
    if (j >= tag.size() || tag[j] != '=' || j + 1 >= tag.size() || (tag[j + 1] != '"' && tag[j + 1] != '\'')) {
      i = j;
      continue;
    }
    const std::size_t begin = j + 2;
    const std::size_t end = std::min(tag.find(tag[j + 1], begin), tag.size());
    if (attribute->normal == "value") {
      value_begin = begin;
      value_end = end;
    } else if (attribute->normal == "name" || attribute->normal == "id") {
      const auto field = name_at(tag, begin);
      if (field && field->end == end) {
        const auto family = family_of(*field);
        secret_field |= family && family->when == When::Always;
      }
    }
    i = end + 1;
  }
  if (!secret_field || value_end <= value_begin) return std::nullopt;
  return Secret{at + value_begin, at + value_end, at + 1};
}

// "Bearer xyz", "Basic dXNlcjpwYXNz" (percent-encoded too), "Digest
// username=…, response=…": the credential after the scheme word.
Found scheme_credential(std::string_view text, std::size_t at) {
  const char first = to_lower(text[at]);
  if (first != 'b' && first != 'd') return std::nullopt;
  for (const std::string_view scheme : {"bearer", "basic", "digest"}) {
    if (!iequal_at(text, at, scheme) || at + scheme.size() >= text.size() ||
        !blank(decode_at(text, at + scheme.size()).c))
      continue;
    const std::size_t start = skip_blanks(text, at + scheme.size());
    if (scheme == "digest") {
      const std::size_t end = param_list_end(text, start);
      if (end > start) return Secret{start, end};
      continue;
    }
    std::size_t end = start;
    while (end < text.size()) {
      const auto d = decode_at(text, end);
      if (!value_char(d.c)) break;
      end += d.size;
    }
    // "the bearer token expired", "basic auth" are prose; a credential is long or not all letters.
    const auto value = text.substr(start, end - start);
    const bool credential = value.size() >= 12 || std::any_of(value.begin(), value.end(), [](char c) { return !is_alpha(c); });
    if (end > start && credential) return Secret{start, end};
  }
  return std::nullopt;
}

// ---- passwords in prose ---------------------------------------------------

bool word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The ASCII letters (and "-") at `at`, lower-cased; at most 16 are kept.
std::string word_at(std::string_view text, std::size_t at, std::size_t* end) {
  std::string word;
  std::size_t i = at;
  while (i < text.size() && (is_alpha(text[i]) || (text[i] == '-' && i > at)) && i - at < 16) word.push_back(to_lower(text[i++]));
  *end = i;
  return word;
}

// The word before `at`, across one run of blanks.
std::string word_before(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && at - end < kMaxBlanks && blank(text[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && end - begin < 16 && (is_alpha(text[begin - 1]) || text[begin - 1] == '-')) --begin;
  std::string word;
  for (std::size_t i = begin; i < end; ++i) word.push_back(to_lower(text[i]));
  return word;
}

bool sentence_end(char c) { return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')'; }

// A word that reads as prose: letters, capitalised at most.
bool plain_word(std::string_view value) {
  if (value.empty()) return false;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (!(is_lower(value[i]) || (i == 0 && is_upper(value[i])))) return false;
  return true;
}

// The value a prose rule found at `start`: a quoted text, or a run of
// characters to the next blank, less the sentence's punctuation.
struct ProseValue {
  std::size_t begin, end;
  bool quoted;
};
// `stop_from`: the first byte value that ends it (0x80: ASCII only; 0xe0:
// two-byte characters too, as Cyrillic or accented letters are; 0x100: none).
ProseValue prose_value(std::string_view text, std::size_t start, unsigned stop_from) {
  if (start < text.size() && (text[start] == '"' || text[start] == '\'')) {
    const char q = text[start];
    std::size_t end = start + 1;
    while (end < text.size() && text[end] != q && !is_space(text[end]) && end - start < 256) ++end;
    if (end < text.size() && text[end] == q) return {start + 1, end, true};
  }
  std::size_t end = start;
  while (end < text.size() && !is_space(text[end]) &&
         !(stop_from <= 0xff && (static_cast<unsigned char>(text[end]) >= stop_from || static_cast<unsigned char>(text[end]) < 0x21)))
    ++end;
  while (end > start && (sentence_end(text[end - 1]) || text[end - 1] == '"' || text[end - 1] == '\'')) --end;
  return {start, end, false};
}

// "Your temporary password is Xk4p9QzW.", "password has been reset to
// 'hunter2'", "临时密码：Ab12cd34": the password a message hands out.
// The password follows a linking word ("is", "set to") or a word such as
// "temporary"; a plain word there is prose ("the password is incorrect").
// The secret words of the interface's other languages, and of servers'
// (a password, a key, a token): what follows one, up to a blank or a
// character of those scripts, is the secret ("密钥=abc", "пароль: x1").
constexpr std::array<std::string_view, 15> kSecretWords = {
    "\xe5\xaf\x86\xe7\xa0\x81",                  // 密码
    "\xe5\xaf\x86\xe7\xa2\xbc",                  // 密碼
    "\xe5\xaf\x86\xe9\x92\xa5",                  // 密钥
    "\xe5\xaf\x86\xe9\x91\xb0",                  // 密鑰
    "\xe4\xbb\xa4\xe7\x89\x8c",                  // 令牌
    "\xe5\x8f\xa3\xe4\xbb\xa4",                  // 口令
    "\xe3\x83\x91\xe3\x82\xb9\xe3\x83\xaf\xe3\x83\xbc\xe3\x83\x89",  // パスワード
    "\xe3\x83\x88\xe3\x83\xbc\xe3\x82\xaf\xe3\x83\xb3",  // トークン
    "\xe6\x9a\x97\xe8\xa8\xbc\xe7\x95\xaa\xe5\x8f\xb7",  // 暗証番号
    "\xeb\xb9\x84\xeb\xb0\x80\xeb\xb2\x88\xed\x98\xb8",  // 비밀번호
    "\xec\x95\x94\xed\x98\xb8",                  // 암호
    "\xed\x86\xa0\xed\x81\xb0",                  // 토큰
    "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",  // пароль
    "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",  // Пароль
    "\xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac",  // ПАРОЛЬ
};

// The lead bytes those words start with: most bytes of other text start none.
constexpr std::string_view kSecretWordLeads = "\xd0\xe3\xe4\xe5\xe6\xeb\xec\xed";
static_assert(std::all_of(kSecretWords.begin(), kSecretWords.end(),
                          [](std::string_view w) { return kSecretWordLeads.find(w.front()) != std::string_view::npos; }));

Found prose_password(std::string_view text, std::size_t at) {
  const bool may_start_word = kSecretWordLeads.find(text[at]) != std::string_view::npos;
  const auto secret_word = !may_start_word ? kSecretWords.end() : std::find_if(kSecretWords.begin(), kSecretWords.end(),
                                        [&](std::string_view w) { return text.substr(at).starts_with(w); });
  if (secret_word != kSecretWords.end()) {
    std::size_t i = skip_blanks(text, at + secret_word->size());
    bool linked = false;
    for (const std::string_view link : {"\xef\xbc\x9a", ":", "=", "\xe4\xb8\xba", "\xe6\x98\xaf"}) {  // ： : = 为 是
      if (text.substr(i).starts_with(link)) {
        i = skip_blanks(text, i + link.size());
        linked = true;
        break;
      }
    }
    // Unlinked, only ASCII is a value: "密码错误", "пароль неверный" are prose.
    const auto value = prose_value(text, i, linked ? 0xe0 : 0x80);
    if (value.end > value.begin) return Secret{value.begin, value.end};
    return std::nullopt;
  }
  if (to_lower(text[at]) != 'p') return std::nullopt;
  std::size_t i = 0;
  const std::string noun = word_at(text, at, &i);
  if ((noun != "password" && noun != "passcode" && noun != "passwords") || (i < text.size() && ident_char(text[i])))
    return std::nullopt;
  const bool qualified = word_in(word_before(text, at), {"temporary", "temp", "one-time", "onetime", "initial", "new",
                                                         "default", "generated", "random", "reset"});
  // Linking words: "is", "was now", "has been set to", "will be".
  bool linked = false;
  for (int n = 0; n < 4; ++n) {
    const std::size_t word_start = skip_blanks(text, i);
    std::size_t word_end = 0;
    const std::string word = word_at(text, word_start, &word_end);
    if (!word_in(word, {"is", "was", "are", "has", "have", "been", "now", "will", "be", "set", "reset", "changed",
                        "updated", "to"}))
      break;
    i = word_end;
    linked = word_in(word, {"is", "was", "are", "be", "to", "now"});
  }
  i = skip_blanks(text, i);
  if (i < text.size() && text[i] == ':') {
    linked = true;
    i = skip_blanks(text, i + 1);
  }
  if (!linked && !qualified) return std::nullopt;
  const auto value = prose_value(text, i, 0x100);
  if (value.end == value.begin) return std::nullopt;
  // A plain word is prose, however it is introduced ("was sent", "is incorrect").
  if (value.quoted || !plain_word(text.substr(value.begin, value.end - value.begin))) return Secret{value.begin, value.end};
  return std::nullopt;
}

// ---- token shapes ---------------------------------------------------------

bool uuid_shaped(std::string_view run) {
  if (run.size() != 36) return false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? run[i] != '-' : !is_hex(run[i])) return false;
  }
  return true;
}

// A run that reads as a generated secret: long, and either all hexadecimal
// or a dense mix of cases and digits (words and file names change between
// them far less often).
bool random_looking(std::string_view run) {
  if (run.size() < 32 || uuid_shaped(run)) return false;
  if (std::all_of(run.begin(), run.end(), is_hex)) return true;
  bool upper = false, lower = false, digit = false;
  std::size_t changes = 0;
  int previous = -1;
  for (const char c : run) {
    const int kind = is_upper(c) ? 0 : is_alpha(c) ? 1 : is_digit(c) ? 2 : 3;
    upper |= kind == 0;
    lower |= kind == 1;
    digit |= kind == 2;
    if (previous >= 0 && kind != previous) ++changes;
    previous = kind;
  }
  return upper && lower && digit && changes * 5 >= run.size() * 2;
}

struct KeyPrefix {
  std::string_view prefix;
  std::size_t min_size;
};
// Providers' key formats: OpenAI-style, AWS access keys, GitHub, Slack,
// Google, GitLab.
constexpr std::array<KeyPrefix, 24> kKeyPrefixes = {{
    {"sk-", 20},   {"sk_", 20},    {"AKIA", 20},   {"ASIA", 20},   {"AIDA", 20},   {"AROA", 20},
    {"AGPA", 20},  {"ANPA", 20},   {"ghp_", 20},   {"gho_", 20},   {"ghu_", 20},   {"ghs_", 20},
    {"ghr_", 20},  {"github_pat_", 30}, {"xoxb-", 15}, {"xoxp-", 15}, {"xoxa-", 15}, {"xoxr-", 15},
    {"xoxs-", 15}, {"xoxe-", 15},  {"xapp-", 15},  {"AIza", 30},   {"glpat-", 20}, {"npm_", 30},
}};

// Shorter runs are words: every key above is longer, and so is a web token's "eyJ".
constexpr std::size_t kMinTokenRun = 3;
static_assert(std::all_of(kKeyPrefixes.begin(), kKeyPrefixes.end(),
                          [](const KeyPrefix& key) { return key.min_size >= kMinTokenRun; }));

bool known_key(std::string_view run) {
  return std::any_of(kKeyPrefixes.begin(), kKeyPrefixes.end(), [run](const KeyPrefix& key) {
    return run.size() >= key.min_size && run.starts_with(key.prefix);
  });
}

// A model's revision: a commit's 40 lower-case hexadecimal digits where an
// address or a record names one ("/resolve/<rev>/", "revision=<rev>").
bool revision_at(std::string_view text, std::size_t at, std::string_view run) {
  if (run.size() != 40 || !std::all_of(run.begin(), run.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
    return false;
  // Back over what joins the word to it: "=", ": ", "/", "\": \"".
  constexpr std::string_view kJoins = "=:/@ \t\"'";
  std::size_t end = at;
  while (end > 0 && at - end < kMaxBlanks && kJoins.find(text[end - 1]) != std::string_view::npos) --end;
  if (end == at) return false;
  std::size_t begin = end;
  while (begin > 0 && end - begin < 16 && is_alpha(text[begin - 1])) --begin;
  std::string word;
  for (std::size_t i = begin; i < end; ++i) word.push_back(to_lower(text[i]));
  return word == "revision" || word == "rev" || word == "resolve" || word == "commit" || word == "tree" ||
         word == "blob" || word == "sha";
}

// A run of letters, digits, "_" and "-" (a JSON web token: three dot-joined parts).
Found token_run(std::string_view text, std::size_t at) {
  if (!token_char(text[at]) || (at > 0 && token_char(text[at - 1]))) return std::nullopt;
  std::size_t end = at;
  while (end < text.size() && token_char(text[end])) ++end;
  const auto run = text.substr(at, end - at);
  if (run.size() < kMinTokenRun) return std::nullopt;  // most runs are words
  if (run.starts_with("eyJ") && end < text.size() && text[end] == '.') {
    std::size_t jwt_end = end;
    while (jwt_end < text.size() && (token_char(text[jwt_end]) || text[jwt_end] == '.')) ++jwt_end;
    if (std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(jwt_end), '.') >= 2)
      return Secret{at, jwt_end};
  }
  if (known_key(run) || (random_looking(run) && !revision_at(text, at, run))) return Secret{at, end};
  return std::nullopt;
}

// "-----BEGIN … KEY-----" up to its END line (or the end of the text).
Found pem_block(std::string_view text, std::size_t at) {
  if (!text.substr(at).starts_with("-----BEGIN ")) return std::nullopt;
  constexpr std::string_view kEnd = "-----END ";
  const auto end_line = text.find(kEnd, at + 11);
  if (end_line == std::string_view::npos) return Secret{at, text.size()};
  const auto closing = text.find("-----", end_line + kEnd.size());
  return Secret{at, closing == std::string_view::npos ? text.size() : closing + 5};
}

// "scheme://user:password@host": the user information.
Found url_user_info(std::string_view text, std::size_t at) {
  if (!text.substr(at).starts_with("://")) return std::nullopt;
  const std::size_t start = at + 3;
  std::size_t end = start;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != '@' &&
         !ends_value(text[end]))
    ++end;
  if (end > start && end < text.size() && text[end] == '@') return Secret{start, end};
  return std::nullopt;
}

// ---- personal data --------------------------------------------------------

Found email_address(std::string_view text, std::size_t at) {
  if (!email_local_char(text[at]) || (at > 0 && email_local_char(text[at - 1]))) return std::nullopt;
  std::size_t at_sign = at;
  while (at_sign < text.size() && email_local_char(text[at_sign])) ++at_sign;
  if (at_sign == at || at_sign >= text.size() || text[at_sign] != '@') return std::nullopt;
  std::size_t end = at_sign + 1;
  std::size_t last_dot = std::string_view::npos;
  while (end < text.size() && (is_alnum(text[end]) || text[end] == '-' || (text[end] == '.' && end + 1 < text.size() && is_alnum(text[end + 1])))) {
    if (text[end] == '.') last_dot = end;
    ++end;
  }
  if (last_dot == std::string_view::npos || end - last_dot < 3) return std::nullopt;
  const auto tld = text.substr(last_dot + 1, end - last_dot - 1);
  if (!std::all_of(tld.begin(), tld.end(), is_alpha)) return std::nullopt;
  return Secret{at, end};
}

// A number that stands in prose, not a value of ours ("count=123456",
// "127.0.0.1:36158", a JSON number) or part of a word or a path.
bool free_standing(std::string_view text, std::size_t at, bool value) {
  if (at == 0) return !value;
  char before = text[at - 1];
  if (before == '"' || before == '\'') {
    std::size_t k = at - 1;
    while (k > 0 && text[k - 1] == ' ' && at - k < kMaxBlanks) --k;
    return k == 0 || (text[k - 1] != ':' && text[k - 1] != '=');
  }
  return is_space(before) || before == '(' || before == '[' || before == '{' || before == '<' || before == ',' ||
         before == ';' || static_cast<unsigned char>(before) >= 0x80;  // after CJK text ("验证码482913")
}

bool continues_word(std::string_view text, std::size_t end) {
  if (end >= text.size()) return false;
  const char after = text[end];
  return ident_char(after) || after == '-' || after == '/' ||
         ((after == '.' || after == ',') && end + 1 < text.size() && is_digit(text[end + 1]));
}

// Digit groups joined by one kind of separator; answers where they end and
// how many digits and groups they hold. The scan stops past `max_digits`, so
// "12 12 12 …" is read once per group, not once per group for every group.
struct Groups {
  std::size_t end;
  std::size_t digits;
  std::size_t count;
};
constexpr std::size_t kMaxPhoneDigits = 15;
Groups digit_groups(std::string_view text, std::size_t at, std::string_view separators,
                    std::size_t max_digits = kMaxPhoneDigits + 1) {
  Groups g{at, 0, 0};
  char separator = 0;
  std::size_t i = at;
  while (i < text.size() && is_digit(text[i]) && g.digits < max_digits) {
    while (i < text.size() && is_digit(text[i]) && g.digits < max_digits) ++i, ++g.digits;
    g.end = i;
    ++g.count;
    if (i + 1 >= text.size() || separators.empty() || !is_digit(text[i + 1]) ||
        separators.find(text[i]) == std::string_view::npos)
      break;
    if (separator != 0 && text[i] != separator) break;
    separator = text[i];
    ++i;
  }
  return g;
}

// Phone numbers ("+86 138 1234 5678", "(415) 555-2671", "138-1234-5678") and
// codes (a free-standing run of six or more digits: "735104").
Found phone_or_code(std::string_view text, std::size_t at, bool value) {
  const char c = text[at];
  if (c == '+' && at + 1 < text.size() && is_digit(text[at + 1]) && (at == 0 || !is_alnum(text[at - 1]))) {
    std::size_t end = at + 1, digits = 0, last = at;
    while (end < text.size() && digits <= kMaxPhoneDigits && end - at < 64 &&
           (is_digit(text[end]) || std::string_view(" -.()").find(text[end]) != std::string_view::npos)) {
      if (is_digit(text[end])) ++digits, last = end;
      ++end;
    }
    if (digits >= 8 && digits <= kMaxPhoneDigits && !continues_word(text, last + 1)) return Secret{at, last + 1};
    return std::nullopt;
  }
  // A mobile number is one even as a value: no figure of ours has its shape.
  if (is_digit(c) && (at == 0 || !ident_char(text[at - 1]))) {
    const auto run = digit_groups(text, at, "", 12);
    if (run.digits == 11 && c == '1' && text[at + 1] >= '3' && !continues_word(text, run.end)) return Secret{at, run.end};
  }
  if (!free_standing(text, at, value)) return std::nullopt;
  if (c == '(' && at + 4 < text.size() && is_digit(text[at + 1])) {
    const auto area = digit_groups(text, at + 1, "", 4);
    if (area.digits == 3 && area.end < text.size() && text[area.end] == ')') {
      const auto rest = digit_groups(text, skip_blanks(text, area.end + 1), " -.");
      if (rest.digits == 7 && !continues_word(text, rest.end)) return Secret{at, rest.end};
    }
    return std::nullopt;
  }
  if (!is_digit(c)) return std::nullopt;
  const auto groups = digit_groups(text, at, " -.");
  if (groups.count >= 2 && groups.digits >= 10 && groups.digits <= kMaxPhoneDigits && !continues_word(text, groups.end))
    return Secret{at, groups.end};
  const auto run = digit_groups(text, at, "", SIZE_MAX);
  if (run.digits >= 6 && !continues_word(text, run.end)) return Secret{at, run.end};
  return std::nullopt;
}

// A rule may start right after a percent escape ("%0AAuthorization",
// "%20Bearer"): the escape's last digit is no part of the word.
bool glued(std::string_view text, std::size_t at) {
  if (at == 0 || !ident_char(text[at - 1])) return false;
  return !(at >= 3 && text[at - 3] == '%' && is_hex(text[at - 2]) && is_hex(text[at - 1]));
}

// `value`: the text is a field's value, so what starts it stands after "name: \"".
Found secret_at(std::string_view text, std::size_t at, NameSeen& seen, bool value) {
  const char c = text[at];
  if (static_cast<unsigned char>(c) >= 0x80) return prose_password(text, at);
  // Name separators are most of some texts ("._._._"): only an address, a
  // name or a token run may start at one, so the other rules are not tried.
  if (c == '.') return at > 0 && email_local_char(text[at - 1]) ? std::nullopt : email_address(text, at);
  if (c == '_') {
    if (glued(text, at)) return std::nullopt;
    // Inside a run already read as a name, between dots: a token run here would be "_" alone.
    if (seen.covers(at) && at + 1 < text.size() && text[at + 1] == '.' && text[at - 1] == '.') return std::nullopt;
    if (auto found = named_value(text, at, seen)) return found;
    if (auto found = email_address(text, at)) return found;
    return token_run(text, at);
  }
  if (auto found = pem_block(text, at)) return found;
  if (auto found = url_user_info(text, at)) return found;
  if (auto found = phone_or_code(text, at, value)) return found;
  if (auto found = xml_element(text, at)) return found;
  if (auto found = field_value(text, at)) return found;
  if (glued(text, at)) {
    // A name may follow a percent- or backslash-escaped quote glued to a word.
    const bool escaped_quote = (text[at] == '%' || text[at] == '\\') && quote_at(text, at).size > 0;
    return escaped_quote ? named_value(text, at, seen) : std::nullopt;
  }
  if (auto found = scheme_credential(text, at)) return found;
  if (auto found = named_value(text, at, seen)) return found;
  if (auto found = prose_password(text, at)) return found;
  if (auto found = email_address(text, at)) return found;
  return token_run(text, at);
}

// The bytes of the character that starts at `at`: a UTF-8 lead byte and
// its continuation bytes, or one byte.
std::size_t character_size(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t expected = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  std::size_t size = 1;
  while (size < expected && at + size < text.size() && (static_cast<unsigned char>(text[at + size]) & 0xc0) == 0x80)
    ++size;
  return size;
}

// Where the redacted text goes: written whole, or escaped, and only while
// fewer than `keep` bytes are out.
class Writer {
 public:
  Writer(std::string& out, std::size_t keep, bool escape) : out_(out), keep_(keep), escape_(escape) {}
  bool full() const { return out_.size() >= keep_; }
  // The character at `at`; answers where the next one starts, or `at` when full.
  std::size_t character(std::string_view text, std::size_t at) {
    if (full()) return at;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7f) {  // most of any text
      out_.push_back(static_cast<char>(c));
      return at + 1;
    }
    const std::size_t end = at + character_size(text, at);
    if (!escape_) {
      out_.append(text.substr(at, end - at));
      return end;
    }
    const std::string_view piece = text.substr(0, end);
    for (std::size_t i = at; i < end;) i += append_escaped(out_, piece, i);
    return end;
  }
  // The text up to `end`, character by character: answers how far it got.
  std::size_t text_until(std::string_view text, std::size_t at, std::size_t end) {
    while (at < end) {
      const std::size_t next = character(text, at);
      if (next == at) break;
      at = next;
    }
    return at;
  }
  bool redacted() {
    if (full()) return false;
    out_ += kRedacted;
    return true;
  }

 private:
  std::string& out_;
  std::size_t keep_;
  bool escape_;
};

// The text through `out`, secrets replaced: answers how far into the text
// the written part reaches.
std::size_t redact_span(std::string_view text, Writer& out, bool value) {
  std::size_t i = 0;
  NameSeen seen;
  // A cut lands on a character boundary outside every secret: what starts
  // before it is finished (a secret goes whole, whatever its length), and
  // what comes before a secret is cut like any other text.
  while (i < text.size() && !out.full()) {
    if (const auto secret = secret_at(text, i, seen, value)) {
      const std::size_t kept = std::min(secret->begin, secret->kept_redacted_from);
      std::size_t reached = out.text_until(text, i, kept);
      // An element's attributes: a span of a few hundred bytes that holds no
      // "<", so no rule in it finds this secret again.
      if (kept < secret->begin && reached == kept)
        reached = kept + redact_span(text.substr(kept, secret->begin - kept), out, value);
      if (reached < secret->begin || !out.redacted()) return reached;
      i = secret->end;
      continue;
    }
    i = out.character(text, i);
  }
  return i;
}

}  // namespace

Redacted redact_prefix(std::string_view text, std::size_t keep, RedactOptions options) {
  Redacted result;
  result.text.reserve(std::min(text.size(), keep) + kMaxRecordOvershoot);
  Writer out(result.text, keep, options.escape);
  result.consumed = redact_span(text, out, options.value);
  return result;
}

std::string redact_secrets(std::string_view text) { return redact_prefix(text, SIZE_MAX).text; }

}  // namespace pmx::log
