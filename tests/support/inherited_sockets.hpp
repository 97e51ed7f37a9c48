#pragma once
// Which sockets a child process started now would inherit: the socket
// inodes a freshly executed program finds among its descriptors, and the
// inodes of the TCP sockets (listening or connected) on a local port.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace pmx::test {

inline std::set<std::string> socket_inodes_in_child() {
  std::set<std::string> inodes;
  const std::unique_ptr<FILE, int (*)(FILE*)> listing(::popen("ls -l /proc/self/fd 2>/dev/null", "r"), ::pclose);
  if (!listing) return inodes;
  char line[512];
  while (std::fgets(line, sizeof line, listing.get())) {
    const std::string text(line);
    const auto at = text.find("socket:[");
    if (at == std::string::npos) continue;
    const auto start = at + 8;
    inodes.insert(text.substr(start, text.find(']', start) - start));
  }
  return inodes;
}

// Both ends' inodes where either address holds `port`.
inline std::set<std::string> tcp_socket_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      if (inode != "0" && (port_of(local) == port || port_of(remote) == port)) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace pmx::test
