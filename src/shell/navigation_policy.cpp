/*
 * Decides which addresses the window's frames may go to and writes the matching
 * Content-Security-Policy. It rests on web_origin, which brings an address to one canonical
 * spelling, so origins can be compared as whole strings. The constructor runs the configured frame
 * origins through it, and the navigation checks and page_policy then read the same stored list.
 */
#include "shell/navigation_policy.hpp"

#include <glib.h>

#include <algorithm>

#include "common/log.hpp"
#include "shell/bridge.hpp"

namespace pmx::shell {
namespace {

// Empty frames and the diagrams' srcdoc frames are "about:" documents of our
// page; the top frame shows our pages only (an "about:" page there is a
// blank window whose bridge refuses everything).
bool frame_document(std::string_view uri) { return is_local_origin(uri) || uri == "about:blank" || uri == "about:srcdoc"; }

// g_ascii_tolower changes A to Z only, whatever the locale, so an origin comes out the same under
// every language setting.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  const std::string scheme = lower(g_uri_get_scheme(parsed));
  const char* host = g_uri_get_host(parsed);
  const bool plain = g_uri_get_userinfo(parsed) == nullptr;
  const int port = g_uri_get_port(parsed);
  std::optional<std::string> origin;
  if ((scheme == "https" || scheme == "http") && host && *host && plain) {
    const int default_port = scheme == "https" ? 443 : 80;
    origin = scheme + "://" + lower(host);
    // Appended, not prepended: GCC 12 at -O3 reports a false overflow otherwise.
    if (port != -1 && port != default_port) {
      origin->push_back(':');
      origin->append(std::to_string(port));
    }
  }
  g_uri_unref(parsed);
  return origin;
}

NavigationPolicy::NavigationPolicy(std::vector<std::string> frame_origins) {
  for (const auto& entry : frame_origins) {
    // Only a bare origin names one; an address with a path is a mistake.
    GUri* parsed = g_uri_parse(entry.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) continue;
    const std::string_view path = g_uri_get_path(parsed);
    const bool bare = (path.empty() || path == "/") && !g_uri_get_query(parsed) && !g_uri_get_fragment(parsed);
    g_uri_unref(parsed);
    auto origin = web_origin(entry);
    if (bare && origin) frame_origins_.push_back(std::move(*origin));
  }
}

NavigationPolicy NavigationPolicy::for_interface(const AssetTable& assets, const char* override_origin) {
  // The override replaces the build's list instead of adding to it, and still passes the
  // constructor's check. Null or empty falls through to the embedded list.
  if (override_origin && *override_origin) return NavigationPolicy({override_origin});
  std::vector<std::string> origins;
  if (const EmbeddedFile* file = assets.find(kFrameOriginsFile)) {
    // A list that cannot be decompressed is logged and read as empty, so no outside origin is
    // admitted.
    const auto text = decompress(*file);
    if (!text) log::error("pelmarotix_lib::shell", "[shell][assets] decompress_failed key={}", file->path);
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a newline has `end` at npos. npos + 1 would wrap to 0 and read the
      // same text again, so `rest` is emptied to end the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) origins.emplace_back(line);
    }
  }
  return NavigationPolicy(std::move(origins));
}

bool NavigationPolicy::allows_navigation(std::string_view uri) const {
  if (frame_document(uri)) return true;
  const auto origin = web_origin(uri);
  return origin && std::ranges::find(frame_origins_, *origin) != frame_origins_.end();
}

bool NavigationPolicy::allows_response(std::string_view uri, bool main_frame) const {
  return main_frame ? is_local_origin(uri) : allows_navigation(uri);
}

std::string loopback_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> loopback_origins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    const auto end = list.find(' ');
    const auto word = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    const auto origin = web_origin(word);
    if (origin && origin->starts_with("http://127.0.0.1:") && *origin == word) origins.push_back(*origin);
  }
  return origins;
}

std::string NavigationPolicy::page_policy(const std::vector<std::string>& inline_scripts,
                                          const std::vector<std::string>& own_servers) const {
  const auto joined = [](const std::vector<std::string>& sources) {
    std::string out;
    for (const auto& source : sources) out += " " + source;
    return out;
  };
  const std::string frames = joined(frame_origins_);
  const std::string scripts = joined(inline_scripts);
  const std::string servers = joined(own_servers);
  // Styles may be inline: typeset math arrives as markup with style
  // attributes. Inline styles reach no other origin by themselves: images and
  // fonts they name are held to the sources below.
  return "default-src 'none'; "
         "script-src 'self'" + scripts + "; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; "
         "font-src 'self' data:; "
         "media-src 'self' blob:" + servers + "; "
         "connect-src 'self'" + servers + frames + "; "
         "frame-src 'self'" + frames + "; "
         "worker-src 'self' blob:; "
         "object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace pmx::shell
