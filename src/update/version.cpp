/*
 * Turns a version text into three numbers and a list of pre-release identifiers, prints it back
 * and orders two versions. Parsing cuts from the end, build metadata first and the pre-release
 * next, then splits the rest at its dots; a part that breaks a rule makes the whole text invalid.
 * Build metadata is checked but not stored, so neither printing nor comparing sees it. Comparing
 * relies on the parser having refused leading zeros.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace pmx::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value past 64 bits, such as 18446744073709551616, is refused here and does not wrap.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The flag is set for pre-release identifiers only: "1.0.0-01" is refused, "1.0.0+01" is accepted.
bool identifier_ok(std::string_view s, bool numeric_leading_zero_forbidden) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  if (numeric_leading_zero_forbidden && all_digits(s) && s.size() > 1 && s[0] == '0') return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    // Empty pieces are kept, so "1..2" gives "1", "" and "2", and the callers' checks refuse the
    // empty one.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Compare numerically without overflow: shorter (no leading zeros) is smaller.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts before one with letters: "1.0.0-2" comes before "1.0.0-beta".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  // The plus is looked for first because metadata may hold hyphens: "1.0.0+b-7" has no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // From here on an empty pre means a release, so "1.0.0-" would otherwise pass as "1.0.0".
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_ok(id, true)) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const auto n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // With all shared identifiers equal the longer list is greater: "1.0.0-beta" sorts before
  // "1.0.0-beta.2".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace pmx::update
