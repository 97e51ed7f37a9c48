#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: binds port 0, answers each
// request with what the test's handler scripts (status, headers, body, delays,
// a stall half way through the body, or a bare close), and records requests.
// Every connection is closed after one answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pmx::net::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                       // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay_before_head{0};
  // Send the head and this many body bytes, then wait `stall_for` before the rest.
  std::optional<std::size_t> stall_after_bytes;
  std::chrono::milliseconds stall_for{0};
  bool close_without_reply = false;
  // Streamed body: each piece sent after its delay, then the connection
  // closes (no Content-Length unless `declared_length` is set, so a declared
  // length longer than the pieces is a cut mid-stream). Replaces `body`.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  std::optional<std::size_t> declared_length;

  // A body produced piece by piece instead of held whole (large files): its
  // Content-Length, a reader of up to `max` bytes at an offset, an optional
  // cut of the connection after that many body bytes, and an optional rate.
  struct Stream {
    std::uint64_t length = 0;
    std::function<std::string(std::uint64_t offset, std::size_t max)> read;
    std::optional<std::uint64_t> cut_after;
    std::uint64_t bytes_per_second = 0;  // 0: as fast as the socket takes it
  };
  std::optional<Stream> stream;

  static ScriptedReply json(int status, std::string body);
};

class LoopbackServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();  // stops: wakes every delay, closes every connection, joins
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void set_handler(Handler handler);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nobody listens on (bound, then released).
std::uint16_t closed_port();

}  // namespace pmx::net::testing
