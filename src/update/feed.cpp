/*
 * Turns the feed's JSON text into a Release for one platform. The Traits specialisations say which
 * fields are required, read_text fills a Document, and parse_feed checks the version and date
 * before it picks one pair of url and signature. The pair comes from the platforms map if there is
 * one, otherwise from the top level. The signature is only carried along here, not verified.
 */
#include "update/feed.hpp"

#include <map>

#include "common/json_reader.hpp"

namespace pmx::update {
namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Document {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // An absent map differs from an empty one: only when it is absent are the url and signature
  // below used.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// An RFC 3339 date-time: 2026-03-01T10:00:00Z, with optional fraction and offset.
bool is_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // The size test comes before the first direct index, so s[4] to s[19] exist. It also means that
  // something must follow the seconds.
  if (!(digits(0, 4) && s.size() > 19 && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) &&
        (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && digits(11, 2) && s[13] == ':' && digits(14, 2) && s[16] == ':' &&
        digits(17, 2)))
    return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    ++at;
    const auto start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A point needs at least one digit after it.
    if (at == start) return false;
  }
  // In 2026-03-01T10:00:00.25+01:00, at has moved from 19 to 22 and the six characters +01:00 are
  // left. Without a zone this is empty and the date fails.
  const auto zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) && zone[3] == ':' && digits(at + 4, 2);
}

}  // namespace
}  // namespace pmx::update

namespace pmx::json {

// A specialisation must be declared before the code that instantiates it, so both stand ahead of
// parse_feed.
template <>
struct Traits<update::PlatformEntry> {
  static Read<update::PlatformEntry> read(const Json& v) {
    update::PlatformEntry out;
    RecordReader r(v, "PlatformEntry");
    r.required("url", out.url);
    r.required("signature", out.signature);
    return r.finish(std::move(out));
  }
};

template <>
struct Traits<update::Document> {
  static Read<update::Document> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    update::Document out;
    RecordReader r(v, "RemoteRelease");
    r.required("version", out.version);
    r.optional("notes", out.notes);
    r.optional("pub_date", out.pub_date);
    r.optional("platforms", out.platforms);
    r.optional("url", out.url);
    r.optional("signature", out.signature);
    return r.finish(std::move(out));
  }
};

}  // namespace pmx::json

namespace pmx::update {

std::expected<Release, std::string> parse_feed(std::string_view body, std::string_view release_name) {
  auto doc = json::read_text<Document>(body);
  if (!doc) return std::unexpected(doc.error());
  auto version = Version::parse(doc->version);
  if (!version) return std::unexpected("the release version `" + doc->version + "` is not a semantic version");
  if (doc->pub_date && !is_rfc3339(*doc->pub_date)) return std::unexpected("the release date `" + *doc->pub_date + "` is not an RFC 3339 date-time");

  Release release;
  release.version = *version;
  release.version_text = doc->version;
  release.notes = doc->notes;
  release.pub_date = doc->pub_date;
  release.raw_json = std::string(body);
  if (doc->platforms) {
    std::vector<std::string> keys;
    if (!release_name.empty()) keys.push_back(std::string(kReleaseKeyPrefix) + std::string(release_name));
    for (auto key : kPlatformKeys) keys.emplace_back(key);
    // The first key found wins. For deb13 the order is linux-x86_64-deb13, linux-x86_64-deb,
    // linux-x86_64.
    for (const auto& key : keys) {
      auto found = doc->platforms->find(key);
      if (found == doc->platforms->end()) continue;
      release.url = found->second.url;
      release.signature = found->second.signature;
      return release;
    }
    // There is no fallback to the top-level pair: a map without a fitting key fails, and the
    // message names every key tried.
    std::string names;
    for (const auto& key : keys) names += (names.empty() ? "" : ", ") + key;
    return std::unexpected("the release lists none of the platforms " + names);
  }
  if (!doc->url || !doc->signature) return std::unexpected("the release has neither `platforms` nor `url` and `signature`");
  release.url = *doc->url;
  release.signature = *doc->signature;
  return release;
}

}  // namespace pmx::update
