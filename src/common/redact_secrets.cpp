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
// all found by a family word. ("pass" alone is left out: "first pass: 3 files"
// is prose; "key" alone is the settings' own word.)
constexpr std::array<NameFamily, 27> kFamilies = {{
    {"password", Family::Password},     {"passwd", Family::Password},       {"passphrase", Family::Password},
    {"pwd", Family::Password},          {"authorization", Family::Header},  {"cookie", Family::Cookie},
    {"token", Family::Value},           {"secret", Family::Value},          {"apikey", Family::Value},
    {"accesskey", Family::Value},       {"secretkey", Family::Value},       {"privatekey", Family::Value},
    {"credentials", Family::Value},     {"credential", Family::Value},      {"verificationcode", Family::Value},
    {"verifycode", Family::Value},      {"smscode", Family::Value},         {"otp", Family::Value},
    {"captcha", Family::Value},         {"phone", Family::Value},           {"phonenumber", Family::Value},
    {"mobile", Family::Value},          {"email", Family::Value},           {"emailaddress", Family::Value},
    {"otpcode", Family::Value},         {"authcode", Family::Value} ,         {"code", Family::Code},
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

// The name at `at`, lower-cased without separators, and where it ends.
struct Name {
  std::string normal;
  std::size_t end;
};
// A name starts with a letter, digit or "_" and is read to its end, however
// long, keeping only its ending; the rules call it only where a name starts,
// so no run of name characters is read twice.
std::optional<Name> name_at(std::string_view text, std::size_t at) {
  Name name{{}, at};
  if (at >= text.size() || !ident_char(decode_at(text, at).c)) return std::nullopt;
  while (name.end < text.size()) {
    const auto d = decode_at(text, name.end);
    if (is_alnum(d.c)) name.normal.push_back(to_lower(d.c));
    else if (d.c != '_' && d.c != '-' && d.c != '.') break;
    name.end += d.size;
    if (name.normal.size() > 2 * kKeptNameEnd) name.normal.erase(0, kKeptNameEnd);
  }
  if (name.normal.empty()) return std::nullopt;
  return name;
}

// Most words end in none of the families' last letters.
constexpr std::string_view kLastLetters = "adelnprsty";
static_assert(std::all_of(kFamilies.begin(), kFamilies.end(),
                          [](const NameFamily& f) { return kLastLetters.find(f.suffix.back()) != std::string_view::npos; }));

std::optional<Family> family_of(std::string_view normal) {
  if (normal.empty() || kLastLetters.find(normal.back()) == std::string_view::npos) return std::nullopt;
  for (const auto& f : kFamilies)
    if (normal.ends_with(f.suffix)) return f.family;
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
  const auto name = name_at(text, at);
  if (!name) return false;
  bool assigns = false;
  return separator_at(text, skip_blanks(text, name->end), &assigns).has_value();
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
  const auto name = name_at(text, at + open.size);
  if (!name) return std::nullopt;
  seen = {at + open.size, name->end};
  const auto family = family_of(name->normal);
  if (!family) return std::nullopt;
  std::size_t i = name->end;
  if (open.size > 0) {
    const auto close = quote_at(text, i);
    if (close.size == 0) return std::nullopt;
    i += close.size;
  }
  bool assigns = false;
  const auto separated = separator_at(text, skip_blanks(text, i), &assigns);
  if (!separated) return std::nullopt;
  i = skip_blanks(text, *separated);
  const auto quote = quote_at(text, i);
  std::size_t start = i + quote.size;
  if (start >= text.size() || literal_at(text, start)) return std::nullopt;
  if (*family == Family::Code) {
    const auto end = code_end(text, start);
    if (!end) return std::nullopt;
    return Secret{start, *end};
  }
  std::size_t end = 0;
  if (quote.size > 0) {
    end = quoted_end(text, start, quote);
  } else {
    if (*family == Family::Header) {
      // "Authorization: Basic xyz": the scheme word stays, the value goes.
      std::size_t word = start;
      while (word < text.size() && is_alpha(text[word]) && word - start < 16) ++word;
      if (word < text.size() && word > start && blank(text[word])) start = skip_blanks(text, word);
    }
    end = unquoted_end(text, start, *family, assigns);
  }
  if (end == start) return std::nullopt;
  return Secret{start, end};
}

// "<password>…</password>": the element's text.
Found xml_element(std::string_view text, std::size_t at) {
  if (text[at] != '<') return std::nullopt;
  const auto name = name_at(text, at + 1);
  if (!name || !family_of(name->normal)) return std::nullopt;
  std::size_t i = name->end;
  while (i < text.size() && text[i] != '>' && text[i] != '<' && i - at < 256) ++i;
  if (i >= text.size() || text[i] != '>' || text[i - 1] == '/') return std::nullopt;
  const std::size_t start = i + 1;
  if (start >= text.size() || text[start] == '<' || literal_at(text, start)) return std::nullopt;
  if (*family_of(name->normal) == Family::Code) {
    const auto end = code_end(text, start);
    if (!end || *end >= text.size() || text[*end] != '<') return std::nullopt;
    return Secret{start, *end};
  }
  std::size_t end = start;
  while (end < text.size() && text[end] != '<') ++end;
  return Secret{start, end};
}

// "Bearer xyz", "Basic dXNlcjpwYXNz": the credential after the scheme word.
Found scheme_credential(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : {"bearer", "basic"}) {
    if (!iequal_at(text, at, scheme) || at + scheme.size() >= text.size() || !blank(text[at + scheme.size()])) continue;
    const std::size_t start = skip_blanks(text, at + scheme.size());
    std::size_t end = start;
    while (end < text.size() && value_char(text[end])) ++end;
    // "the bearer token expired", "basic auth" are prose; a credential is long or not all letters.
    const auto value = text.substr(start, end - start);
    const bool credential = value.size() >= 12 || std::any_of(value.begin(), value.end(), [](char c) { return !is_alpha(c); });
    if (end > start && credential) return Secret{start, end};
  }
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

bool known_key(std::string_view run) {
  return std::any_of(kKeyPrefixes.begin(), kKeyPrefixes.end(), [run](const KeyPrefix& key) {
    return run.size() >= key.min_size && run.starts_with(key.prefix);
  });
}

// A run of letters, digits, "_" and "-" (a JSON web token: three dot-joined parts).
Found token_run(std::string_view text, std::size_t at) {
  if (!token_char(text[at]) || (at > 0 && token_char(text[at - 1]))) return std::nullopt;
  std::size_t end = at;
  while (end < text.size() && token_char(text[end])) ++end;
  const auto run = text.substr(at, end - at);
  if (run.starts_with("eyJ") && end < text.size() && text[end] == '.') {
    std::size_t jwt_end = end;
    while (jwt_end < text.size() && (token_char(text[jwt_end]) || text[jwt_end] == '.')) ++jwt_end;
    if (std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(jwt_end), '.') >= 2)
      return Secret{at, jwt_end};
  }
  if (known_key(run) || random_looking(run)) return Secret{at, end};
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
bool free_standing(std::string_view text, std::size_t at) {
  if (at == 0) return true;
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
Found phone_or_code(std::string_view text, std::size_t at) {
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
  if (!free_standing(text, at)) return std::nullopt;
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

Found secret_at(std::string_view text, std::size_t at, NameSeen& seen) {
  if (auto found = pem_block(text, at)) return found;
  if (auto found = url_user_info(text, at)) return found;
  if (auto found = phone_or_code(text, at)) return found;
  if (auto found = xml_element(text, at)) return found;
  if (at > 0 && ident_char(text[at - 1])) {
    // A name may follow a percent- or backslash-escaped quote glued to a word.
    const bool escaped_quote = (text[at] == '%' || text[at] == '\\') && quote_at(text, at).size > 0;
    return escaped_quote ? named_value(text, at, seen) : std::nullopt;
  }
  if (auto found = scheme_credential(text, at)) return found;
  if (auto found = named_value(text, at, seen)) return found;
  if (auto found = email_address(text, at)) return found;
  return token_run(text, at);
}

}  // namespace

Redacted redact_prefix(std::string_view text, std::size_t keep) {
  Redacted result;
  std::string& out = result.text;
  out.reserve(std::min(text.size(), keep));
  std::size_t i = 0;
  NameSeen seen;
  // A cut lands on a character boundary outside every secret: a secret that
  // starts before it is read whole (and goes), whatever its length.
  while (i < text.size() && (i < keep || (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80)) {
    if (const auto secret = secret_at(text, i, seen)) {
      out.append(text.substr(i, secret->begin - i));
      out += kRedacted;
      i = secret->end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  result.consumed = i;
  return result;
}

std::string redact_secrets(std::string_view text) { return redact_prefix(text, text.size()).text; }

}  // namespace pmx::log
