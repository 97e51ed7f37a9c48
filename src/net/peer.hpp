#pragma once
// Who is on the other end of a loopback socket: every local account can reach
// 127.0.0.1, so our servers answer only the user the program runs as, and a
// port taken by another account is worth telling the user about.
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "net/http_server.hpp"

namespace pmx::net {

// The owner of the peer's socket of an IPv4 loopback connection, or none when
// it cannot be found.
std::optional<uid_t> peer_uid(const ConnectionInfo& connection);

// The same question asked of every accepted connection: the kernel socket it
// asks through stays open between asks, so a process out of descriptors can
// still tell whom it would answer. One caller at a time.
class PeerUidLookup {
 public:
  PeerUidLookup();
  ~PeerUidLookup();
  PeerUidLookup(const PeerUidLookup&) = delete;
  PeerUidLookup& operator=(const PeerUidLookup&) = delete;

  std::optional<uid_t> operator()(const ConnectionInfo& connection);

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

// The owner of a listening TCP socket that keeps 127.0.0.1:`port` from us
// (bound to that address or to a wildcard, IPv4 or IPv6), or none.
std::optional<uid_t> listener_uid(std::uint16_t port);

}  // namespace pmx::net
