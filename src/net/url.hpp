#pragma once
// The http/https part of the WHATWG URL standard, enough to normalise a base
// address the way browsers do: scheme and host lower-cased, IPv4 number forms
// and IPv6 serialised, international host names by UTS #46 (ICU), default
// ports dropped, dot segments resolved, path bytes percent-encoded. No base
// URL, no other schemes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pmx::net {

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // serialised: domain, dotted IPv4 or "[…]" IPv6
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string path;  // serialised, starts with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string href() const;
};

// None when the text is not an absolute http(s) URL.
std::optional<HttpUrl> parse_http_url(std::string_view input);

}  // namespace pmx::net
