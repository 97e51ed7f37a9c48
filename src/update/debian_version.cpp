/*
 * Orders two Debian version strings without copying them. Each is cut into an epoch and two views,
 * upstream and revision. Epochs are compared as numbers first, then upstream and revision go
 * through the same walk, and the first part that differs decides. If either string cannot be cut,
 * the result is none.
 */
#include "update/debian_version.hpp"

#include <algorithm>
#include <cstdint>

namespace pmx::update {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of a character in a non-digit run: "~" lowest, then the end of
// the run, then letters, then everything else.
int weight(std::string_view s, std::size_t i) {
  // A digit ends the run just as the end of the string does, so both weigh 0, a weight no
  // non-digit has.
  if (i >= s.size() || digit(s[i])) return 0;
  const char c = s[i];
  if (c == '~') return -1;
  if (letter(c)) return static_cast<unsigned char>(c);
  return static_cast<unsigned char>(c) + 256;
}

int compare_part(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Equal weights here mean the same non-digit on both sides, so the indexes advance together
    // and neither steps into a digit run.
    while ((i < a.size() && !digit(a[i])) || (j < b.size() && !digit(b[j]))) {
      const int wa = weight(a, i), wb = weight(b, j);
      if (wa != wb) return wa < wb ? -1 : 1;
      if (i < a.size()) ++i;
      if (j < b.size()) ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // With leading zeros gone, the longer run is the larger number, and the first differing digit
    // decides only between equal lengths. For 9 against 10 it says greater, but the digit left
    // over in 10 returns -1.
    int first_difference = 0;
    while (i < a.size() && digit(a[i]) && j < b.size() && digit(b[j])) {
      if (first_difference == 0 && a[i] != b[j]) first_difference = a[i] < b[j] ? -1 : 1;
      ++i;
      ++j;
    }
    if (i < a.size() && digit(a[i])) return 1;   // a longer number
    if (j < b.size() && digit(b[j])) return -1;
    if (first_difference != 0) return first_difference;
  }
  return 0;
}

struct Parts {
  std::uint64_t epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};

std::optional<Parts> parts_of(std::string_view v) {
  Parts p;
  if (const auto colon = v.find(':'); colon != std::string_view::npos) {
    const auto epoch = v.substr(0, colon);
    // At most nine digits, so the sum below cannot overflow.
    if (epoch.empty() || epoch.size() > 9 || !std::all_of(epoch.begin(), epoch.end(), digit)) return std::nullopt;
    for (const char c : epoch) p.epoch = p.epoch * 10 + static_cast<std::uint64_t>(c - '0');
    v.remove_prefix(colon + 1);
  }
  // The last dash splits, so 1.0-rc1-2 gives upstream 1.0-rc1 and revision 2. Without a dash the
  // revision stays empty, which compare_part finds equal to 0.
  if (const auto dash = v.rfind('-'); dash != std::string_view::npos) {
    p.revision = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  if (v.empty() || !digit(v.front())) return std::nullopt;
  p.upstream = v;
  return p;
}

}  // namespace

std::optional<int> compare_debian_versions(std::string_view a, std::string_view b) {
  const auto pa = parts_of(a), pb = parts_of(b);
  if (!pa || !pb) return std::nullopt;
  if (pa->epoch != pb->epoch) return pa->epoch < pb->epoch ? -1 : 1;
  if (const int c = compare_part(pa->upstream, pb->upstream); c != 0) return c;
  return compare_part(pa->revision, pb->revision);
}

}  // namespace pmx::update
