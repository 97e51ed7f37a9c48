#pragma once
// What the window may load. The top frame shows our own pages only; a frame
// inside them may also show the origins the interface build names for its
// frames (the WeChat sign-in widget's), and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace pmx::shell {

// The interface build's list of frame origins, one a line.
inline constexpr std::string_view kFrameOriginsFile = "/frame-origins.txt";
// Test runs: replaces the build's frame origin (a loopback stand-in).
inline constexpr const char* kFrameOriginEnv = "PMX_WECHAT_FRAME_ORIGIN";
// Test runs: loopback origins the page may also reach, separated by spaces
// (a test's own playback server in front of the window).
inline constexpr const char* kTestServersEnv = "PMX_TEST_PAGE_SERVERS";

// The loopback origins ("http://127.0.0.1:{port}") of a space-separated
// list; anything else in it is left out.
std::vector<std::string> loopback_origins(std::string_view list);

// "http://127.0.0.1:{port}", the origin of one of our loopback servers.
std::string loopback_origin(std::uint16_t port);

// "scheme://host[:port]" of an absolute http(s) address with the scheme and
// host in lower case and the scheme's default port left out; nullopt for
// anything else (other schemes, user information, no host).
std::optional<std::string> web_origin(std::string_view uri);

class NavigationPolicy {
 public:
  explicit NavigationPolicy(std::vector<std::string> frame_origins = {});

  // The build's list from the embedded interface, or the test override.
  static NavigationPolicy for_interface(const AssetTable& assets, const char* override_origin);

  // A navigation of some frame, before anything is requested. The view does
  // not say which frame, so an admitted frame origin passes here and the top
  // frame is held to our pages when the answer arrives.
  bool allows_navigation(std::string_view uri) const;
  // An answer about to be shown in a frame.
  bool allows_response(std::string_view uri, bool main_frame) const;

  const std::vector<std::string>& frame_origins() const { return frame_origins_; }

  // The Content-Security-Policy of the interface's page: scripts from our
  // scheme only, connections and media to our scheme and `own_servers` (the
  // origins of the loopback servers the page uses, "http://127.0.0.1:41234";
  // no other port: another account's listener there is not ours to reach),
  // connections also to the admitted frame origins, images from our scheme,
  // data: and blob:, and frames from our scheme (the sign-in page) and the
  // admitted origins. A script that gets into the page cannot send anything
  // to another origin. `inline_scripts` admits the page's own inline scripts
  // by their hashes ("'sha256-…'").
  std::string page_policy(const std::vector<std::string>& inline_scripts = {},
                          const std::vector<std::string>& own_servers = {}) const;

 private:
  std::vector<std::string> frame_origins_;
};

}  // namespace pmx::shell
