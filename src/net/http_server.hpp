#pragma once
// The one small HTTP/1.1 server of the program (playback server, agent tool
// server). It listens on one address, runs its own named I/O thread(s), keeps
// connections alive, limits request heads and bodies, closes idle connections,
// and hands every request to a handler that answers with a body or with a pull
// stream of chunks. Handlers run on the server's I/O thread: keep them short;
// a deferred handler answers later, from any thread, through its responder.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pmx::net {
// Its own inline namespace: the HTTP client has records of the same names,
// and the two must never be mistaken for each other at link time.
inline namespace server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The two ends of one accepted connection, addresses as text ("127.0.0.1").
struct ConnectionInfo {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
};

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/abc?x=1"
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  ConnectionInfo connection;

  // First header of that name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target without its query.
  std::string_view path() const;
};

// One pull of a streamed body: a chunk, an empty string at the end, or an error
// text that aborts the connection.
using ChunkSource = std::function<std::expected<std::string, std::string>()>;

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;  // Content-Length and Connection are set by the server
  std::string body;
  // A streamed body of `content_length` bytes; `body` is ignored then. A stream
  // that ends short of its length closes the connection.
  ChunkSource stream;
  std::uint64_t content_length = 0;

  static HttpResponse empty(unsigned status) {
    HttpResponse response;
    response.status = status;
    return response;
  }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Answers one request exactly once, from any thread. Dropping it unanswered
// answers 500. While it is pending the server's I/O thread keeps running.
class HttpResponder {
 public:
  struct State;
  explicit HttpResponder(std::shared_ptr<State> state);
  HttpResponder(HttpResponder&&) noexcept;
  HttpResponder& operator=(HttpResponder&&) noexcept;
  ~HttpResponder();
  void operator()(HttpResponse response);

 private:
  std::shared_ptr<State> state_;
};

using DeferredHttpHandler = std::function<void(HttpRequest, HttpResponder)>;

// Connections the server closed on accept, told at most once per reason and
// peer user within the report interval (another account can open them by
// the thousand): `count` is how many since the last report.
struct ConnectionRefusal {
  enum class Reason { OtherUser, TooManyConnections };
  Reason reason = Reason::OtherUser;
  std::optional<uid_t> uid;  // none: the owner could not be found
  std::uint64_t count = 0;
};

std::string_view reason_name(ConnectionRefusal::Reason reason);  // "other_user", "too_many_connections"

struct HttpServerConfig {
  std::string thread_name = "http-server";  // at most 15 characters are kept
  std::size_t threads = 1;
  std::uint32_t max_header_bytes = 16 * 1024;
  std::uint64_t max_body_bytes = 1024 * 1024;
  // A connection with no complete request in this time (or a write making no
  // progress) is closed, however slowly it trickles bytes in.
  std::chrono::milliseconds idle_timeout{60'000};
  // Every local account can reach a loopback port: connections whose peer is
  // not the user we run as are closed on accept, before anything is read.
  bool same_user_only = true;
  // Open connections at most (each costs a descriptor); more are closed on accept.
  std::size_t max_connections = 256;
  // When set, a connection of our own user over the cap is never closed
  // unanswered. It takes the place of the oldest connection still waiting
  // for its first request, which gets this answer (a 503 with Retry-After)
  // and closes; with none waiting, its own request gets the answer (at most
  // `max_connections / 8 + 1` wait for their requests, for a few seconds;
  // one more ends the oldest of those waits, and with every place answering
  // it hears the answer at once). Out of descriptors, a descriptor kept in
  // reserve takes each new connection for the answer.
  std::optional<HttpResponse> busy;
  std::chrono::milliseconds refusal_report_interval{60'000};
  std::function<void(const ConnectionRefusal&)> on_refused;
  // Called once if accepting fails for good (the server then answers nobody new).
  std::function<void(const std::error_code&)> on_accept_failed;
  // Listen backlog; 0 = the system's largest.
  int backlog = 0;
  // The answer to a request the server refuses itself (413 body too large,
  // 431 head too large, 400 malformed), given what was read of its head.
  // Empty: the bare status.
  std::function<HttpResponse(unsigned status, const HttpRequest& head)> refusal;
  // Asked once per accepted connection; an answer refuses every request on
  // it with that answer (then the connection closes).
  std::function<std::optional<HttpResponse>(const ConnectionInfo&)> admit;
};

class HttpServer {
 public:
  // Binds `address`:`port` (0 = the system's choice) and starts serving.
  static std::expected<std::unique_ptr<HttpServer>, std::error_code> start(std::string_view address,
                                                                          std::uint16_t port, HttpHandler handler,
                                                                          HttpServerConfig config = {});
  // The same with a handler that may answer later (see HttpResponder).
  static std::expected<std::unique_ptr<HttpServer>, std::error_code> start_deferred(std::string_view address,
                                                                                   std::uint16_t port,
                                                                                   DeferredHttpHandler handler,
                                                                                   HttpServerConfig config = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Refuses new connections, closes idle ones, lets answers being written
  // (or awaited from a responder) finish, then joins the I/O threads.
  // Idempotent; the destructor runs it.
  void stop();
  // Closes the listener before returning, without waiting for open
  // connections: each answers the request it is serving, then closes, and the
  // I/O threads end on their own; stop() then joins them.
  void stop_accepting();
  // True once the I/O threads have ended by themselves after stop_accepting
  // (every answer is out): stop() then returns at once.
  bool finished() const;
  // The bounded stop: closes the listener and every connection, cutting
  // answers being written or awaited, and joins the I/O threads, which wait
  // only for a handler running at that moment. A responder still held
  // answers into nothing. Idempotent, also after stop_accepting.
  void abort();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace server
}  // namespace pmx::net
