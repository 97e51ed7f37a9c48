#pragma once
// The program's HTTP client on libcurl: one shared connection pool per client,
// fixed user agent, time-outs and redirect policy, a bounded or streamed reply
// body, and cancellation from another thread through a stop token. Failures
// say what went wrong and in which phase of the exchange, so that callers can
// tell a refused connection from a reply that broke off half way.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::net {

enum class RedirectPolicy {
  Follow,     // follow to any http(s) location
  HttpsOnly,  // follow, but only to https locations
  None,       // hand a 3xx answer back like any other status
};

struct HttpClientConfig {
  std::string user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Covers the whole exchange, reading of the body included.
  std::optional<std::chrono::milliseconds> total_timeout;
  RedirectPolicy redirects = RedirectPolicy::Follow;
  // Fails the exchange as Timeout when no byte arrives for this long (the
  // wait for the reply head counts too); the clock restarts with every piece.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Fails the exchange as Timeout when not one byte of the answer (head or
  // body) has arrived this long after it began: a peer that accepts the
  // connection and then stays silent.
  std::optional<std::chrono::milliseconds> first_byte_timeout;
  // Bytes curl reads from the socket at a time; large for bulk downloads.
  std::optional<long> receive_buffer;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a credential: never shown in diagnostic output
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::vector<Header> headers;  // of the final answer, names as sent
  std::string body;             // empty when the body went to a sink

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where the exchange stood when it failed.
enum class FailurePhase {
  Connecting,   // name resolution, TCP connect, TLS handshake
  Requesting,   // connected; sending the request or waiting for the reply head
  ReadingBody,  // the reply head has arrived
};

enum class FailureKind {
  Dns,
  Connect,
  Tls,
  Timeout,
  BodyTooLarge,  // the reply body went past PerformOptions::max_body
  Cancelled,     // the stop token fired, or the body sink asked to stop
  Other,
};

struct TransportFailure {
  FailureKind kind = FailureKind::Other;
  FailurePhase phase = FailurePhase::Connecting;
  std::string text;  // libcurl's description followed by its detail, if any
};

struct PerformOptions {
  // Refuse bodies longer than this many bytes (exactly this many is fine).
  std::optional<std::size_t> max_body;
  // Streams the body instead of collecting it; returning false stops the
  // exchange with FailureKind::Cancelled.
  std::function<bool(std::string_view chunk)> on_body;
  // Called once with the final answer's status and headers (never those of a
  // followed redirect) before its first body byte; returning false stops the
  // exchange with FailureKind::Cancelled before any of the body is handed on.
  std::function<bool(long status, const std::vector<Header>& headers)> on_head;
  // Ends the exchange as Timeout when it has not finished by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class HttpClient {
 public:
  // Fails with a description when libcurl cannot be set up.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientConfig config);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientConfig& config() const { return config_; }

  // Runs one exchange on the calling thread. Safe to call from many threads
  // at once; requesting a stop on `stop` abandons the exchange promptly.
  std::expected<HttpResponse, TransportFailure> perform(const HttpRequest& request,
                                                        const PerformOptions& options = {},
                                                        std::stop_token stop = {}) const;

 private:
  struct Pool;
  HttpClient(HttpClientConfig config, std::unique_ptr<Pool> pool);

  HttpClientConfig config_;
  std::unique_ptr<Pool> pool_;
};

// The standard reason phrase of a status ("Service Unavailable"); empty for
// codes without one.
std::string_view reason_phrase(long status);

// True when the value can go into a header line as it is (no CR, LF or NUL).
bool is_valid_header_value(std::string_view value);

}  // namespace pmx::net
