#pragma once
// Who is on the other end of a loopback connection: every local account can
// reach 127.0.0.1, so the tool server answers only the user it runs as.
#include <sys/types.h>

#include <optional>

#include "net/http_server.hpp"

namespace pmx::mcp {

// The owner of the peer's socket of an IPv4 loopback connection, or none when
// it cannot be found.
std::optional<uid_t> peer_uid(const net::ConnectionInfo& connection);

}  // namespace pmx::mcp
