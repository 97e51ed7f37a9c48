#pragma once
// The one small HTTP/1.1 server of the program (playback server, agent tool
// server). It listens on one address, runs its own named I/O thread(s), keeps
// connections alive, limits request heads and bodies, closes idle connections,
// and hands every request to a handler that answers with a body or with a pull
// stream of chunks. Handlers run on the server's I/O thread: keep them short.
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

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/abc?x=1"
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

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

struct HttpServerConfig {
  std::string thread_name = "http-server";  // at most 15 characters are kept
  std::size_t threads = 1;
  std::uint32_t max_header_bytes = 16 * 1024;
  std::uint64_t max_body_bytes = 1024 * 1024;
  // A connection with no request in this time (or a write making no progress) is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // Called once if accepting fails for good (the server then answers nobody new).
  std::function<void(const std::error_code&)> on_accept_failed;
};

class HttpServer {
 public:
  // Binds `address`:`port` (0 = the system's choice) and starts serving.
  static std::expected<std::unique_ptr<HttpServer>, std::error_code> start(std::string_view address,
                                                                          std::uint16_t port, HttpHandler handler,
                                                                          HttpServerConfig config = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Refuses new connections, closes idle ones, lets answers being written
  // finish, then joins the I/O threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pmx::net
