/*
 * Finds which user account owns a TCP socket on this machine by asking the kernel. For an accepted
 * connection it turns both ends into IPv4 endpoints, asks over a netlink socket first and falls
 * back to reading /proc/net/tcp. The two ends trade places on the way, because the peer's local
 * end is our remote end. A PeerUidLookup keeps its netlink socket and a sequence number between
 * asks, while the search for a listener reads only the text tables. Failures come back as an empty
 * optional.
 */
#include "net/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace pmx::net {
namespace {

// The address stays in network byte order as inet_pton writes it, the port in host order, so the
// port needs htons where the kernel wants network order.
struct Endpoint {
  in_addr address{};
  std::uint16_t port = 0;
};

// Only dotted IPv4 text parses; an IPv6 address such as "::1" gives none, and the lookup then ends
// without an answer.
std::optional<Endpoint> endpoint(const std::string& address, std::uint16_t port) {
  Endpoint out;
  if (::inet_pton(AF_INET, address.c_str(), &out.address) != 1) return std::nullopt;
  out.port = port;
  return out;
}

int open_sock_diag() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // One second at most for each recv, so a reply that does not come cannot block the caller for
  // good.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Asks the kernel, through `fd`, for the one socket whose local end is `peer`
// and whose remote end is `ours`: the peer's own socket. Replies to an
// earlier ask that timed out carry another sequence number and are skipped.
std::optional<uid_t> from_sock_diag(int fd, std::uint32_t sequence, const Endpoint& peer, const Endpoint& ours) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The socket wanted is the peer's, so its port is the source and ours the destination; both go
  // in network byte order.
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(ours.port);
  std::memcpy(&message.request.id.idiag_src[0], &peer.address, sizeof peer.address);
  std::memcpy(&message.request.id.idiag_dst[0], &ours.address, sizeof ours.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  for (;;) {
    alignas(nlmsghdr) char buffer[8192];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(n);
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(h, length)) return std::nullopt;
    if (h->nlmsg_seq != sequence) continue;  // a late answer to an earlier ask
    for (; NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
      const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A reply for another socket is not an answer: a listener on the peer's port, for one, has
      // remote port 0 and fails this test.
      if (reply->id.idiag_sport == htons(peer.port) && reply->id.idiag_dport == htons(ours.port)) {
        return static_cast<uid_t>(reply->idiag_uid);
      }
    }
    return std::nullopt;
  }
}

// The same answer from the text table, for kernels without the diagnostics
// interface.
std::optional<uid_t> from_proc(const Endpoint& peer, const Endpoint& ours) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  const auto hex = [](const Endpoint& e) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(e.address.s_addr), e.port);
    return std::string(text);
  };
  const auto local = hex(peer);
  const auto remote = hex(ours);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The uid is the eighth column, so seven text columns are read before it; a row that does not
    // parse this far is skipped.
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local_field == local && remote_field == remote) return uid;
  }
  return std::nullopt;
}

// A listening socket on `port` in one of the kernel's text tables whose
// address is loopback or a wildcard (either would stop our bind).
std::optional<uid_t> listener_in(const char* table_path, std::uint16_t port) {
  std::ifstream table(table_path);
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local_field.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local_field.c_str() + colon + 1, nullptr, 16) != port) continue;
    const std::string address = local_field.substr(0, colon);
    // Host byte order of the kernel's words: 0100007F is 127.0.0.1.
    const bool wildcard = address.find_first_not_of('0') == std::string::npos;
    const bool loopback4 = address == "0100007F";
    const bool loopback6 = address == "00000000000000000000000001000000";
    const bool mapped_loopback = address == "0000000000000000FFFF00000100007F";
    if (wildcard || loopback4 || loopback6 || mapped_loopback) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> peer_uid(const ConnectionInfo& connection) {
  PeerUidLookup lookup;
  return lookup(connection);
}

PeerUidLookup::PeerUidLookup() : fd_(open_sock_diag()) {}

PeerUidLookup::~PeerUidLookup() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> PeerUidLookup::operator()(const ConnectionInfo& connection) {
  const auto peer = endpoint(connection.remote_address, connection.remote_port);
  const auto ours = endpoint(connection.local_address, connection.local_port);
  if (!peer || !ours) return std::nullopt;
  if (fd_ < 0) fd_ = open_sock_diag();
  if (fd_ >= 0) {
    // A fresh number for each ask lets from_sock_diag tell its own reply from a late one. If this
    // ask fails, the text table still gets its turn.
    if (auto uid = from_sock_diag(fd_, ++sequence_, *peer, *ours)) return uid;
  }
  return from_proc(*peer, *ours);
}


// IPv6 sockets are listed in the second table, including a dual-stack wildcard that also occupies
// the IPv4 port.
std::optional<uid_t> listener_uid(std::uint16_t port) {
  if (auto uid = listener_in("/proc/net/tcp", port)) return uid;
  return listener_in("/proc/net/tcp6", port);
}

}  // namespace pmx::net
