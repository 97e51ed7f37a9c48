#include "common/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace pmx::log {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool token_char(char c) { return ident_char(c) || c == '-'; }
// What a credential value may hold (base64, URL-safe base64, dotted tokens).
bool value_char(char c) {
  return token_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool uuid_shaped(std::string_view run) {
  if (run.size() != 36) return false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? run[i] != '-' : !is_hex(run[i])) return false;
  }
  return true;
}

// A run of letters, digits, "_" and "-" that reads as a generated secret:
// long, and either all hexadecimal or a dense mix of cases and digits
// (words and file names change between them far less often).
bool secret_shaped(std::string_view run) {
  if (run.size() < 32 || uuid_shaped(run)) return false;
  if (std::all_of(run.begin(), run.end(), is_hex)) return true;
  bool upper = false, lower = false, digit = false;
  std::size_t changes = 0;
  int previous = -1;
  for (const char c : run) {
    const auto u = static_cast<unsigned char>(c);
    const int kind = std::isupper(u) ? 0 : std::islower(u) ? 1 : std::isdigit(u) ? 2 : 3;
    upper |= kind == 0;
    lower |= kind == 1;
    digit |= kind == 2;
    if (previous >= 0 && kind != previous) ++changes;
    previous = kind;
  }
  return upper && lower && digit && changes * 5 >= run.size() * 2;
}

// Field names whose values are credentials.
constexpr std::array<std::string_view, 14> kSecretNames = {
    "authorization", "proxy-authorization", "x-api-key", "api_key", "api-key", "apikey", "access_token",
    "refresh_token", "id_token", "client_secret", "secret", "password", "passwd", "token"};

// After a secret name at `at`: [quote] spaces (":" | "=") spaces [quote];
// gives where the value starts, or npos.
std::size_t value_start(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::string_view::npos;
  ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  return i;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool boundary = i == 0 || !ident_char(text[i - 1]);
    if (boundary && iequal_at(text, i, "bearer") && i + 6 < text.size() && text[i + 6] == ' ') {
      std::size_t v = i + 6;
      while (v < text.size() && text[v] == ' ') ++v;
      std::size_t end = v;
      while (end < text.size() && value_char(text[end])) ++end;
      // "the bearer token expired" is prose; a credential is long or not all letters.
      const auto value = text.substr(v, end - v);
      const bool credential = value.size() >= 12 || std::any_of(value.begin(), value.end(), [](char c) {
                                return !std::isalpha(static_cast<unsigned char>(c));
                              });
      if (end > v && credential) {
        out.append(text.substr(i, v - i));
        out += kRedacted;
        i = end;
        continue;
      }
    }
    if (boundary) {
      bool matched = false;
      for (const auto name : kSecretNames) {
        if (!iequal_at(text, i, name)) continue;
        const auto after = i + name.size();
        if (after < text.size() && ident_char(text[after])) continue;
        const auto v = value_start(text, after);
        if (v == std::string_view::npos) continue;
        // "Authorization: Basic xyz": the scheme word stays, the value goes.
        std::size_t start = v;
        if (name.ends_with("authorization")) {
          std::size_t word = v;
          while (word < text.size() && std::isalpha(static_cast<unsigned char>(text[word]))) ++word;
          if (word < text.size() && word > v && text[word] == ' ') start = word + 1;
        }
        std::size_t end = start;
        while (end < text.size() && value_char(text[end])) ++end;
        if (end == start) continue;
        out.append(text.substr(i, start - i));
        out += kRedacted;
        i = end;
        matched = true;
        break;
      }
      if (matched) continue;
    }
    if (boundary && token_char(text[i]) && (i == 0 || !token_char(text[i - 1]))) {
      std::size_t end = i;
      while (end < text.size() && token_char(text[end])) ++end;
      const auto run = text.substr(i, end - i);
      // A JSON web token: three dot-joined base64url parts, the first "eyJ".
      if (run.starts_with("eyJ") && end < text.size() && text[end] == '.') {
        std::size_t jwt_end = end;
        while (jwt_end < text.size() && (token_char(text[jwt_end]) || text[jwt_end] == '.')) ++jwt_end;
        if (std::count(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(jwt_end), '.') >= 2) {
          out += kRedacted;
          i = jwt_end;
          continue;
        }
      }
      const bool key_prefix = run.size() >= 20 && (run.starts_with("sk-") || run.starts_with("sk_"));
      if (key_prefix || secret_shaped(run)) {
        out += kRedacted;
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Redaction first: an escape would glue its letter to the word after it.
std::string log_safe(std::string_view message) { return escape_controls(redact_secrets(message)); }

}  // namespace pmx::log
