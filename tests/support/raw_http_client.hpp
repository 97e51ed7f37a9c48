#pragma once
// A plain blocking HTTP/1.1 client over one TCP connection, for tests that
// need exact control of what is sent and of how the answer ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pmx::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the whole Content-Length arrived

  std::optional<std::string> header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{30, 0};  // never hang a test on a silent server
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view text) {
    while (!text.empty()) {
      const auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends a GET with the given extra header lines ("Name: value\r\n" each).
  bool get(std::string_view path, std::string_view extra = {}) {
    return send(std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
                "\r\n");
  }

  // Reads one answer: the head, then Content-Length bytes or what arrives
  // before the connection ends. `body_limit` stops early for partial reads.
  std::optional<RawResponse> read_response(std::size_t body_limit = SIZE_MAX) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const auto head_end = pending_.find("\r\n\r\n");
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    RawResponse response;
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    response.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const auto start = line_end + 2;
      line_end = head.find("\r\n", start);
      const auto line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers[name] = value;
    }
    const auto length = std::stoull(response.header("content-length").value_or("0"));
    const auto want = std::min<std::uint64_t>(length, body_limit);
    while (pending_.size() < want && fill()) {
    }
    const auto take = std::min<std::size_t>(pending_.size(), want);
    response.body = pending_.substr(0, take);
    pending_.erase(0, take);
    response.complete = response.body.size() == length;
    return response;
  }

  // Reads and drops up to `count` further bytes; false when the connection ended first.
  bool skip(std::uint64_t count) {
    while (count > 0) {
      if (pending_.empty() && !fill()) return false;
      const auto take = std::min<std::uint64_t>(count, pending_.size());
      pending_.erase(0, take);
      count -= take;
    }
    return true;
  }

  // True when the peer closed the connection (or reset it).
  bool closed_by_peer() {
    if (!pending_.empty()) return false;
    return !fill();
  }

  // Reads whatever still comes until the peer closes or resets the
  // connection (true), or the receive time-out runs out first (false).
  bool ends() {
    pending_.clear();
    for (;;) {
      char buffer[65536];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  bool fill() {
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace pmx::test
