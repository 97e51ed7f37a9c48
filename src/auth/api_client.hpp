#pragma once
// The one client of the maker's online services (account, usage upload,
// official AI). It joins a service path to the base address, sends JSON,
// reads the reply within an optional size limit, checks the HTTP status and
// the reply envelope {"code","message","data"}, decodes `data` into the
// caller's record, and turns every failure into an ApiClientError.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "auth/api_client_error.hpp"
#include "net/http_client.hpp"

namespace pmx::json {
template <class T>
struct Traits;  // common/json_reader.hpp; needed where a record is decoded
}

namespace pmx::auth {

using Json = nlohmann::ordered_json;

// The base address of the maker's services: the build-time default, unless
// PMX_SERVICE_BASE_URL is set in the environment (read once, on first use).
const std::string& service_base_url();

// Reply data that the caller does not read: any `data` is accepted.
struct NoData {};

// How long one exchange may take; each constructor has its own defaults.
struct ApiClientTimeouts {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> total;
  // Not one byte of the answer by then: a silent service is a transport time-out.
  std::optional<std::chrono::milliseconds> first_byte = std::nullopt;
};

// The Authorization header for a token: "Bearer <token>" when the type is
// "bearer" in any case, otherwise "<type> <token>". Marked sensitive.
net::Header bearer_auth_value(std::string_view token_type, std::string_view token);

// True exactly for "0" and "000000", ignoring surrounding white space.
bool is_success_code(std::string_view code);

// The service error an envelope in `body` carries; none when the body is not
// an envelope or its code is a success code.
std::optional<ApiClientError> parse_server_error_from_body(std::string_view body);

// "服务端 HTTP 状态异常 status={} message={}" with the most useful text of the body.
std::string http_status_error_message(long status, std::string_view body);

class ApiClient {
 public:
  // The account client: 10 s to connect, 60 s in all, redirects only to https.
  static std::expected<std::shared_ptr<ApiClient>, ApiClientError> create(std::string_view base,
                                                                          ApiClientTimeouts timeouts = account_timeouts());
  // The usage upload client: 10 s / 10 s, no redirects, replies of at most 4096 bytes.
  static std::expected<std::shared_ptr<ApiClient>, ApiClientError> for_analytics(
      std::string_view base, ApiClientTimeouts timeouts = analytics_timeouts());
  // The official AI client: 10 s / 230 s, no redirects, replies of at most `limit` bytes.
  static std::expected<std::shared_ptr<ApiClient>, ApiClientError> for_ai(std::string_view base, std::size_t limit,
                                                                           ApiClientTimeouts timeouts = ai_timeouts());

  static ApiClientTimeouts account_timeouts();
  static ApiClientTimeouts analytics_timeouts();
  static ApiClientTimeouts ai_timeouts();

  const std::string& base_address() const { return base_; }
  std::optional<std::size_t> response_limit() const { return limit_; }
  // Base address, one "/", and the path without its leading slashes.
  std::string url_for(std::string_view path) const;

  // Requesting a stop on `stop` abandons the request (nothing is logged).
  template <class T = NoData>
  std::expected<T, ApiClientError> post_public(std::string_view path, const Json& body,
                                               std::stop_token stop = {}) const {
    return decoded<T>([&](const DataSink& sink) { return send_request("POST", path, path, nullptr, &body, sink, stop); });
  }

  // As post_public, but the transport log line names `logged_path` instead of
  // the real path (which may carry a value that must not reach the log).
  template <class T = NoData>
  std::expected<T, ApiClientError> post_public_as(std::string_view path, std::string_view logged_path,
                                                  const Json& body, std::stop_token stop = {}) const {
    return decoded<T>(
        [&](const DataSink& sink) { return send_request("POST", path, logged_path, nullptr, &body, sink, stop); });
  }

  template <class T = NoData>
  std::expected<T, ApiClientError> post_bearer(std::string_view path, std::string_view token_type,
                                               std::string_view token, const Json& body,
                                               std::stop_token stop = {}) const {
    const auto auth = bearer_auth_value(token_type, token);
    return decoded<T>([&](const DataSink& sink) { return send_request("POST", path, path, &auth, &body, sink, stop); });
  }

  template <class T = NoData>
  std::expected<T, ApiClientError> get_bearer(std::string_view path, std::string_view token_type,
                                              std::string_view token, std::stop_token stop = {}) const {
    const auto auth = bearer_auth_value(token_type, token);
    return decoded<T>([&](const DataSink& sink) { return send_request("GET", path, path, &auth, nullptr, sink, stop); });
  }

  // Sends and waits for the reply head and body, without looking at status
  // or envelope. Transport failures come back classified (and logged unless
  // abandoned); a body past the limit is Decode "AI response too large".
  // `options.max_body` defaults to the client's response limit.
  std::expected<net::HttpResponse, ApiClientError> send(const net::HttpRequest& request, std::string_view method,
                                                        std::string_view path, net::PerformOptions options = {},
                                                        std::stop_token stop = {}) const;

  // Reads `data` (JSON null when absent); returns the reader's error text.
  using DataSink = std::function<std::optional<std::string>(const Json& data)>;

  // The reading of every reply of the requests above: status, envelope, and
  // `data` through `sink` (none: any data is accepted). `strict_encoding`
  // (clients with a response limit) refuses a body that is not UTF-8 instead
  // of repairing it.
  static std::expected<void, ApiClientError> read_reply(long status, std::string body, bool strict_encoding,
                                                        const DataSink& sink);

 private:

  ApiClient(std::string base, std::optional<std::size_t> limit, std::shared_ptr<net::HttpClient> http);

  static std::expected<std::shared_ptr<ApiClient>, ApiClientError> build(std::string_view base,
                                                                         std::optional<std::size_t> limit,
                                                                         net::HttpClientConfig config,
                                                                         std::string_view failure_detail,
                                                                         bool append_cause);

  std::expected<void, ApiClientError> send_request(std::string_view method, std::string_view path,
                                                   std::string_view logged_path, const net::Header* auth, const Json* body, const DataSink& sink,
                                                   std::stop_token stop) const;

  template <class T, class Send>
  static std::expected<T, ApiClientError> decoded(Send&& send) {
    if constexpr (std::is_same_v<T, NoData>) {
      if (auto sent = send(DataSink{}); !sent) return std::unexpected(std::move(sent.error()));
      return NoData{};
    } else {
      std::optional<T> out;
      auto sent = send(DataSink([&out](const Json& data) -> std::optional<std::string> {
        auto value = json::Traits<T>::read(data);
        if (!value) return std::move(value.error());
        out.emplace(std::move(*value));
        return std::nullopt;
      }));
      if (!sent) return std::unexpected(std::move(sent.error()));
      return std::move(*out);
    }
  }

  std::string base_;
  std::optional<std::size_t> limit_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace pmx::auth
