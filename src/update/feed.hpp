#pragma once
// The update feed: one JSON document naming the newest release and, per
// platform, where its package is and its signature.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "update/version.hpp"

namespace pmx::update {

// Keys looked up in this order: the program is shipped as a Debian package;
// a package built for a Debian release first looks up that release's entry
// ("linux-x86_64-deb13"), since each release has a package of its own.
inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64-deb", "linux-x86_64"};
inline constexpr std::string_view kReleaseKeyPrefix = "linux-x86_64-";
inline constexpr std::string_view kFetchFailed = "Could not fetch a valid release JSON from the remote";

struct Release {
  Version version;
  std::string version_text;  // as the feed wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 text of the minisign signature file
  std::string raw_json;   // the document as received
};

// Reads the feed document; fails on any form other than the one described.
// `release` is the program's Debian release ("deb13"; empty: none).
std::expected<Release, std::string> parse_feed(std::string_view body, std::string_view release = {});

}  // namespace pmx::update
