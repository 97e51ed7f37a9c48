#pragma once
// Semantic versions as the update feed writes them ("0.5.2", "1.0.0-beta.2+b7"),
// ordered by the semantic-versioning rules: build metadata is ignored, a
// pre-release sorts before its release.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

  static std::optional<Version> parse(std::string_view text);
  std::string text() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace pmx::update
