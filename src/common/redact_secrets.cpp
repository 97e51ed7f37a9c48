// The secret shapes a log line must never carry. Servers echo what they were
// sent (a request body, a header, an address with its password) and what
// they send the user (a code, a phone number) into their error messages, and
// those messages are logged; each shape is found by a small rule tried at
// each position of the message.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "common/log_text.hpp"

namespace pmx::log {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ident_char(char c) { return is_alnum(c) || c == '_'; }
bool token_char(char c) { return ident_char(c) || c == '-'; }
// What a credential after a scheme word may hold (base64, URL-safe base64, dotted tokens).
bool value_char(char c) { return token_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }
bool email_local_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
// Where an unquoted value of a named field ends.
bool ends_value(char c) {
  return is_space(c) || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ')' || c == '}' || c == ']';
}

bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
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

// Field, header and parameter names whose values are secrets or personal data.
// ("pass" alone is left out: "first pass: 3 files" is prose.)
constexpr std::array<std::string_view, 35> kSecretNames = {
    "proxy-authorization", "authorization", "x-api-key", "x-auth-token", "x-access-token", "api_key", "api-key",
    "apikey", "access_token", "refresh_token", "id_token", "auth_token", "session_token", "client_secret",
    "private_key", "secret_key", "secret", "passphrase", "password", "passwd", "pwd", "token",
    "set-cookie", "cookie", "credentials", "credential", "verification_code", "verify_code", "sms_code",
    "otp", "captcha", "phone", "mobile", "email", "e-mail"};

bool header_like(std::string_view name) { return name.ends_with("authorization"); }
bool cookie(std::string_view name) { return name.ends_with("cookie"); }

// A quote that opens a value: ", ' or an escaped " (JSON inside a JSON string).
std::string_view quote_at(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) return text.substr(at, 1);
  if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '"') return text.substr(at, 2);
  return {};
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

// "name" [quote] spaces (":" | "=") spaces [quote] value [quote]: the value.
Found named_value(std::string_view text, std::size_t at) {
  for (const auto name : kSecretNames) {
    if (!iequal_at(text, at, name)) continue;
    std::size_t i = at + name.size();
    if (i < text.size() && token_char(text[i])) continue;
    i += quote_at(text, i).size();
    i = skip_spaces(text, i);
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    i = skip_spaces(text, i + 1);
    const auto quote = quote_at(text, i);
    std::size_t start = i + quote.size();
    std::size_t end = start;
    if (!quote.empty()) {
      // Up to the closing quote, escapes included.
      while (end < text.size() && text.substr(end, quote.size()) != quote) end += text[end] == '\\' && quote.size() == 1 ? 2 : 1;
      end = std::min(end, text.size());
    } else if (cookie(name)) {
      while (end < text.size() && text[end] != '\n' && text[end] != '"') ++end;
    } else {
      // "Authorization: Basic xyz": the scheme word stays, the value goes.
      if (header_like(name)) {
        std::size_t word = start;
        while (word < text.size() && is_alpha(text[word])) ++word;
        if (word < text.size() && word > start && text[word] == ' ') start = skip_spaces(text, word);
      }
      end = start;
      while (end < text.size() && !ends_value(text[end])) ++end;
    }
    if (end > start) return Secret{start, end};
  }
  return std::nullopt;
}

// "Bearer xyz", "Basic dXNlcjpwYXNz": the credential after the scheme word.
Found scheme_credential(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : {"bearer", "basic"}) {
    if (!iequal_at(text, at, scheme) || at + scheme.size() >= text.size() || text[at + scheme.size()] != ' ') continue;
    const std::size_t start = skip_spaces(text, at + scheme.size());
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
    while (k > 0 && text[k - 1] == ' ') --k;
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
// how many digits and groups they hold.
struct Groups {
  std::size_t end;
  std::size_t digits;
  std::size_t count;
};
Groups digit_groups(std::string_view text, std::size_t at, std::string_view separators) {
  Groups g{at, 0, 0};
  char separator = 0;
  std::size_t i = at;
  while (i < text.size() && is_digit(text[i])) {
    while (i < text.size() && is_digit(text[i])) ++i, ++g.digits;
    g.end = i;
    ++g.count;
    if (i + 1 >= text.size() || separators.find(text[i]) == std::string_view::npos || !is_digit(text[i + 1])) break;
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
    while (end < text.size() && (is_digit(text[end]) || std::string_view(" -.()").find(text[end]) != std::string_view::npos)) {
      if (is_digit(text[end])) ++digits, last = end;
      ++end;
    }
    if (digits >= 8 && digits <= 15 && !continues_word(text, last + 1)) return Secret{at, last + 1};
    return std::nullopt;
  }
  // A mobile number is one even as a value: no figure of ours has its shape.
  if (is_digit(c) && (at == 0 || !ident_char(text[at - 1]))) {
    const auto run = digit_groups(text, at, "");
    if (run.digits == 11 && c == '1' && text[at + 1] >= '3' && !continues_word(text, run.end)) return Secret{at, run.end};
  }
  if (!free_standing(text, at)) return std::nullopt;
  if (c == '(' && at + 4 < text.size() && is_digit(text[at + 1])) {
    const auto area = digit_groups(text, at + 1, "");
    if (area.digits == 3 && area.end < text.size() && text[area.end] == ')') {
      const auto rest = digit_groups(text, skip_spaces(text, area.end + 1), " -.");
      if (rest.digits == 7 && !continues_word(text, rest.end)) return Secret{at, rest.end};
    }
    return std::nullopt;
  }
  if (!is_digit(c)) return std::nullopt;
  const auto groups = digit_groups(text, at, " -.");
  if (groups.count >= 2 && groups.digits >= 10 && groups.digits <= 15 && !continues_word(text, groups.end))
    return Secret{at, groups.end};
  const auto run = digit_groups(text, at, "");
  if (run.digits >= 6 && !continues_word(text, run.end)) return Secret{at, run.end};
  return std::nullopt;
}

Found secret_at(std::string_view text, std::size_t at) {
  if (auto found = pem_block(text, at)) return found;
  if (auto found = url_user_info(text, at)) return found;
  if (auto found = phone_or_code(text, at)) return found;
  if (at > 0 && ident_char(text[at - 1])) return std::nullopt;
  if (auto found = scheme_credential(text, at)) return found;
  if (auto found = named_value(text, at)) return found;
  if (auto found = email_address(text, at)) return found;
  return token_run(text, at);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto secret = secret_at(text, i)) {
      out.append(text.substr(i, secret->begin - i));
      out += kRedacted;
      i = secret->end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace pmx::log
