#pragma once
// The wire side of the tool server: routes, the screening of every request
// (peer, Host, content type, size, JSON, Origin) and the JSON-RPC answer.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "mcp/app_state.hpp"
#include "net/http_server.hpp"

namespace pmx::mcp {

inline constexpr std::uint64_t kMaxBodyBytes = 2 * 1024 * 1024;
// Agents keep a few connections each; the cap bounds what our descriptors cost.
inline constexpr std::size_t kMaxConnections = 256;
// What an agent over the cap is told to wait ("Retry-After").
inline constexpr int kBusyRetrySeconds = 1;

bool is_allowed_origin(const net::HttpRequest& request);
// Only loopback names: a page whose name was rebound to 127.0.0.1 is refused.
bool is_allowed_host(const net::HttpRequest& request);

// Serves `state` on 127.0.0.1:`port` until the server is stopped.
// `on_failed` is told once if the server ends by itself.
std::expected<std::unique_ptr<net::HttpServer>, std::error_code> serve(std::uint16_t port, McpAppState state,
                                                                      std::function<void()> on_failed = {});

}  // namespace pmx::mcp
