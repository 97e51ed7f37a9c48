/*
 * One thread accepts connections and starts another for each, which reads a single request,
 * records it, asks the handler for a reply, sends it and closes. Waits for a socket or a delay
 * also poll the read end of a pipe. stop() writes a byte there that nobody reads, so the pipe
 * stays readable and wakes every such wait. One mutex guards the handler, the recorded requests
 * and the connection list, and it is released before a handler runs.
 */
#include "support/net/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace pmx::net::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// The comparison is exact, so the caller must pass lower case. If a header is repeated, the first
// one wins.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

struct LoopbackServer::Impl {
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};  // readable once stop() is called
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  Handler handler;
  std::vector<RecordedRequest> requests;
  struct Connection {
    std::thread thread;
    // Held by pointer because the thread sets it while the vector may be moving this Connection.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;

  // Waits until `fd` is ready for `events` or the server stops; false on stop.
  bool wait_fd(int fd, short events, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd, events, 0}, {wake_pipe[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    // Stop wins even when `fd` is ready too. A hang-up or error on `fd` counts as ready, and the
    // recv or send that follows reports it.
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }

  // Sleeps, waking early when the server stops; false on stop.
  bool sleep(std::chrono::milliseconds delay) const {
    if (delay.count() <= 0) return !stopping.load();
    pollfd fd{wake_pipe[0], POLLIN, 0};
    // poll returns 0 only when the whole delay has passed; a readable pipe makes it 1.
    return ::poll(&fd, 1, static_cast<int>(delay.count())) == 0;
  }

  bool send_all(int fd, std::string_view data) const {
    while (!data.empty()) {
      if (!wait_fd(fd, POLLOUT)) return false;
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error instead of
      // a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<RecordedRequest> read_request(int fd) const {
    std::string buffer;
    std::size_t head_end;
    char chunk[4096];
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_fd(fd, POLLIN)) return std::nullopt;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (buffer[0] == '\x16') {
        // A TLS handshake: answer in plain text, as a plain HTTP server would.
        send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return std::nullopt;
      }
    }
    RecordedRequest request;
    std::string_view head(buffer.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so this takes 2 characters from offset 4:
    // "/a".
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view line = head.substr(pos, next - pos);
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        if (request.headers.back().first == "content-length") content_length = std::stoul(std::string(value));
      }
      pos = next + 2;
    }
    // The last recv may have read past the blank line, so those bytes start the body; 4 is the
    // length of the blank line's "\r\n\r\n".
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < content_length) {
      if (!wait_fd(fd, POLLIN)) return std::nullopt;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      request.body.append(chunk, static_cast<std::size_t>(n));
    }
    return request;
  }

  void serve(int fd) {
    auto request = read_request(fd);
    if (request) {
      Handler h;
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is made, so wait_for_requests can return while the client is
        // still waiting for its answer.
        requests.push_back(*request);
        // Copied so that it runs without the lock: a slow handler does not hold up other
        // connections, and a handler may itself call requests() or set_handler().
        h = handler;
      }
      arrived.notify_all();
      const ScriptedReply reply = h ? h(*request) : ScriptedReply::json(404, "");
      answer(fd, reply);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void answer(int fd, const ScriptedReply& reply) const {
    // The delay also applies before a bare close. From here on, a failed send or a stop abandons
    // the rest of the reply.
    if (!sleep(reply.delay_before_head) || reply.close_without_reply) return;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (!reply.pieces.empty()) {
      if (reply.declared_length) head += fmt::format("Content-Length: {}\r\n", *reply.declared_length);
      head += "Connection: close\r\n\r\n";
      if (!send_all(fd, head)) return;
      for (const auto& [delay, piece] : reply.pieces)
        if (!sleep(delay) || !send_all(fd, piece)) return;
      return;
    }
    const std::uint64_t length = reply.stream ? reply.stream->length : reply.body.size();
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", length);
    if (!send_all(fd, head)) return;
    if (reply.stream) {
      send_stream(fd, reply);
      return;
    }
    std::string_view body = reply.body;
    if (reply.stall_after_bytes) {
      // A stall point past the end is capped: with 50 for a 20-byte body, all 20 bytes go out and
      // the stall comes before the close.
      const std::size_t first = std::min(*reply.stall_after_bytes, body.size());
      if (!send_all(fd, body.substr(0, first)) || !sleep(reply.stall_for)) return;
      body.remove_prefix(first);
    }
    send_all(fd, body);
  }

  void send_stream(int fd, const ScriptedReply& reply) const {
    const auto& stream = *reply.stream;
    // The head has already declared the full stream.length, so a smaller cut_after makes the
    // client see the body end early. A larger one changes nothing.
    const std::uint64_t end = std::min(stream.length, stream.cut_after.value_or(stream.length));
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    bool stalled = false;
    while (sent < end) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - sent, 64 * 1024));
      // A throttled piece is at most a twentieth of a second's bytes, 5000 at 100000 per second,
      // which keeps the flow even. The minimum of 1 stops rates below 20 from giving an empty
      // piece.
      if (stream.bytes_per_second > 0) piece = std::min<std::size_t>(piece, std::max<std::uint64_t>(stream.bytes_per_second / 20, 1));
      // The stall happens once, and not at all if its point is at or past `end`.
      if (reply.stall_after_bytes && !stalled) {
        if (sent >= *reply.stall_after_bytes) {
          stalled = true;
          if (!sleep(reply.stall_for)) return;
        } else {
          // Shortened to land exactly on the stall point: for 100000 without a throttle, 65536
          // bytes are followed by 34464.
          piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, *reply.stall_after_bytes - sent));
        }
      }
      const std::string data = stream.read(sent, piece);
      // A reader that returns nothing ends the reply here; otherwise `sent` would stop growing and
      // the loop would not finish.
      if (data.empty() || !send_all(fd, data)) return;
      sent += data.size();
      if (stream.bytes_per_second > 0) {
        // Due times count from the start of the stream, not from the last piece, so small delays
        // do not add up. At 100000 bytes per second, 5000 bytes are due after 50 ms.
        const auto due = start + std::chrono::microseconds(sent * 1'000'000 / stream.bytes_per_second);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (wait.count() > 0 && !sleep(wait)) return;
      }
    }
  }

  void accept_loop() {
    while (!stopping.load()) {
      if (!wait_fd(listen_fd, POLLIN)) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mutex);
      // Join the connections that have finished, so threads do not pile up.
      std::erase_if(connections, [](Connection& c) {
        // `done` is set as the thread's last step, so joining here under the lock waits hardly at
        // all.
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
      connections.push_back({std::thread([this, fd, done] {
                               serve(fd);
                               done->store(true);
                             }),
                             done});
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (::pipe2(impl_->wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the loop uses the pipe and the listening socket without a lock.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The pipe may be closed only after this has joined the threads that poll it.
  stop();
  ::close(impl_->wake_pipe[0]);
  ::close(impl_->wake_pipe[1]);
}

void LoopbackServer::stop() {
  // Only the first call does the work, so the destructor can follow an explicit stop() without
  // joining twice.
  if (impl_->stopping.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake_pipe[1], &byte, 1);
  // Once the acceptor has ended, no connection can be added, so the list taken below is complete.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out under the lock but joined outside it: a connection thread may still need the mutex
    // to record its request, and joining while holding it would deadlock.
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts every request since the server started, so it returns at once if enough have already
  // arrived.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Requests that have already copied the old handler still finish with it.
  impl_->handler = std::move(handler);
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The chosen port must be read while the socket is still open.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pmx::net::testing
