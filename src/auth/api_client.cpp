/*
 * Sends JSON requests to the service and turns each reply into data or an ApiClientError. The
 * header's post and get templates call send_request, which builds the request; send performs it
 * and classifies transport failures; read_reply checks encoding, status and envelope and hands
 * `data` to the caller's sink. The client's optional limit does more than cap the body: it also
 * makes invalid UTF-8 an error and shortens the text of read failures. The Traits specialisations
 * must be declared before read_text is first used with ServerEnvelope, hence their place between
 * the two halves of pmx::auth.
 */
#include "auth/api_client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "auth/text.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/test_variables.hpp"

#ifndef PMX_SERVICE_BASE_URL
#error "PMX_SERVICE_BASE_URL must be defined by the build"
#endif
#ifndef PMX_APP_VERSION
#error "PMX_APP_VERSION must be defined by the build"
#endif

namespace pmx::auth {
namespace {

constexpr std::string_view kLogTarget = "pelmarotix_lib::auth::api_client";
constexpr std::string_view kTooLarge = "AI response too large";
constexpr std::string_view kReadFailed = "AI response read failed";
constexpr std::string_view kBadEncoding = "Invalid AI response encoding";

std::string user_agent() { return std::string("pelmarotix/") + PMX_APP_VERSION; }

// Folds only A to Z and ignores the C locale, so the result does not shift with language settings.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The envelope's `code`: a string as it is, a number as JSON writes it.
struct ServerCode {
  std::string text;
};

struct ServerEnvelope {
  ServerCode code;
  std::optional<std::string> message;
  std::optional<Json> data;
};

// Phase is examined before kind because one kind can mean different things: a Timeout while
// connecting is Connect, one while waiting for the answer is Timeout, and any failure in the body
// phase is Body. The inner default turns other connecting failures into Tls.
TransportCause cause_of(const net::TransportFailure& failure) {
  using net::FailureKind;
  switch (failure.phase) {
    case net::FailurePhase::Connecting:
      switch (failure.kind) {
        case FailureKind::Dns: return TransportCause::Dns;
        case FailureKind::Connect:
        case FailureKind::Timeout: return TransportCause::Connect;
        default: return TransportCause::Tls;
      }
    case net::FailurePhase::Requesting:
      return failure.kind == FailureKind::Timeout ? TransportCause::Timeout : TransportCause::Request;
    case net::FailurePhase::ReadingBody:
      return TransportCause::Body;
  }
  return TransportCause::Request;
}

}  // namespace
}  // namespace pmx::auth

namespace pmx::json {

template <>
struct Traits<auth::ServerCode> {
  static Read<auth::ServerCode> read(const Json& v) {
    if (v.is_string()) return auth::ServerCode{v.get<std::string>()};
    // A numeric code is kept as text so that one comparison serves both forms: 0 becomes "0" and
    // counts as success, while 0.0 becomes "0.0" and does not. Other JSON types, null included,
    // are an error.
    if (v.is_number()) return auth::ServerCode{v.dump()};
    return std::unexpected(std::string("服务端响应 code 类型无效"));
  }
};

template <>
struct Traits<auth::ServerEnvelope> {
  static Read<auth::ServerEnvelope> read(const Json& v) {
    auth::ServerEnvelope out;
    RecordReader r(v, "ServerEnvelope");
    // Only `code` is required; parse_server_error_from_body relies on this to tell service errors
    // from other JSON error bodies.
    r.required("code", out.code);
    r.optional("message", out.message);
    r.optional("data", out.data);
    return r.finish(std::move(out));
  }
};

}  // namespace pmx::json

namespace pmx::auth {

const std::string& service_base_url() {
  // C++ initialises a static local once even when threads race here. A variable that is set but
  // empty falls back to the build-time address.
  static const std::string url = [] {
    if (const char* env = test_variable("PMX_SERVICE_BASE_URL"); env && *env) return std::string(env);
    return std::string(PMX_SERVICE_BASE_URL);
  }();
  return url;
}

net::Header bearer_auth_value(std::string_view token_type, std::string_view token) {
  if (ascii_iequals(token_type, "bearer"))
    return net::Header{"Authorization", fmt::format("Bearer {}", token), true};
  return net::Header{"Authorization", fmt::format("{} {}", token_type, token), false};
}

bool is_success_code(std::string_view code) {
  const auto trimmed = text::trim(code);
  return trimmed == "0" || trimmed == "000000";
}

std::optional<ApiClientError> parse_server_error_from_body(std::string_view body) {
  auto envelope = json::read_text<ServerEnvelope>(body);
  if (!envelope || is_success_code(envelope->code.text)) return std::nullopt;
  return ApiClientError::server(envelope->code.text, std::move(envelope->message));
}

std::string http_status_error_message(long status, std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  std::string message;
  if (!trimmed.empty()) {
    // A body that fails the bounded parse becomes JSON null, which is_object() rejects, so plain
    // text and HTML go straight to the raw fallback below.
    const auto bounded = json::parse_bounded(trimmed);
    const Json parsed = bounded ? *bounded : Json();
    if (parsed.is_object()) {
      // The first key holding a non-blank string wins. {"message":" ","error":"quota"} gives
      // "quota"; {"error":{"id":7}} has no usable string, so the raw body text is used.
      for (const char* key : {"message", "error", "detail", "title"}) {
        const auto it = parsed.find(key);
        if (it == parsed.end() || !it->is_string()) continue;
        const std::string value = it->get<std::string>();
        if (const auto t = text::trim(value); !t.empty()) {
          // Copies out of `t`, which only views `value` and would dangle once this iteration ends.
          message = std::string(t);
          break;
        }
      }
    }
    if (message.empty()) message = std::string(text::first_chars(trimmed, 300));
  }
  if (text::trim(message).empty()) return fmt::format("服务端 HTTP 状态异常 status={}", status);
  return fmt::format("服务端 HTTP 状态异常 status={} message={}", status, message);
}

ApiClientTimeouts ApiClient::account_timeouts() {
  // A silent service answers "cannot reach the server" after 15 s instead of
  // leaving the user without feedback for the whole minute.
  return {std::chrono::seconds(10), std::chrono::seconds(60), std::chrono::seconds(15)};
}
ApiClientTimeouts ApiClient::analytics_timeouts() {
  return {std::chrono::seconds(10), std::chrono::seconds(10)};
}
// A long answer may run for 230 s in all, but a service that sends nothing is given up after 60 s.
ApiClientTimeouts ApiClient::ai_timeouts() {
  return {std::chrono::seconds(10), std::chrono::seconds(230), std::chrono::seconds(60)};
}

ApiClient::ApiClient(std::string base, std::optional<std::size_t> limit, std::shared_ptr<net::HttpClient> http)
    : base_(std::move(base)), limit_(limit), http_(std::move(http)) {}

// The shared last step of the three factories. With append_cause the HttpClient error text is
// added to failure_detail, which must then end in its own separator, as create()'s does.
std::expected<std::shared_ptr<ApiClient>, ApiClientError> ApiClient::build(std::string_view base,
                                                                          std::optional<std::size_t> limit,
                                                                          net::HttpClientConfig config,
                                                                          std::string_view failure_detail,
                                                                          bool append_cause) {
  auto http = net::HttpClient::create(std::move(config));
  if (!http) {
    std::string detail(failure_detail);
    if (append_cause) detail += http.error();
    return std::unexpected(ApiClientError::transport(std::move(detail), TransportCause::Init));
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Trailing slashes are gone by now, because url_for adds its own. The constructor is private, so
  // std::make_shared could not call it.
  return std::shared_ptr<ApiClient>(new ApiClient(std::string(base), limit, std::move(*http)));
}

std::expected<std::shared_ptr<ApiClient>, ApiClientError> ApiClient::create(std::string_view base,
                                                                           ApiClientTimeouts timeouts) {
  // Bounded, unlike a bare HTTP client: one stalled request must not hang
  // every signed-in feature; redirects may not leave https.
  net::HttpClientConfig config{user_agent(), timeouts.connect, timeouts.total, net::RedirectPolicy::HttpsOnly};
  config.first_byte_timeout = timeouts.first_byte;
  return build(base, std::nullopt, std::move(config), "初始化 HTTP 客户端失败: ", true);
}

std::expected<std::shared_ptr<ApiClient>, ApiClientError> ApiClient::for_analytics(std::string_view base,
                                                                                  ApiClientTimeouts timeouts) {
  return build(base, std::size_t{4096}, {user_agent(), timeouts.connect, timeouts.total, net::RedirectPolicy::None},
               "Analytics HTTP initialization failed", false);
}

std::expected<std::shared_ptr<ApiClient>, ApiClientError> ApiClient::for_ai(std::string_view base, std::size_t limit,
                                                                           ApiClientTimeouts timeouts) {
  net::HttpClientConfig config{user_agent(), timeouts.connect, timeouts.total, net::RedirectPolicy::None};
  config.first_byte_timeout = timeouts.first_byte;
  return build(base, limit, std::move(config), "AI HTTP initialization failed", false);
}

std::string ApiClient::url_for(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // With a base ending in "/api", the path "//v1/x" gives "/api/v1/x"; an empty path leaves a
  // trailing slash.
  return base_ + "/" + std::string(path);
}

std::expected<net::HttpResponse, ApiClientError> ApiClient::send(const net::HttpRequest& request,
                                                                 std::string_view method, std::string_view path,
                                                                 net::PerformOptions options,
                                                                 std::stop_token stop) const {
  if (!options.max_body) options.max_body = limit_;
  auto reply = http_->perform(request, options, stop);
  if (reply) return std::move(*reply);

  const net::TransportFailure& failure = reply.error();
  // Tested before cause_of, which has no case for this kind and would class it by other rules.
  if (failure.kind == net::FailureKind::BodyTooLarge) return std::unexpected(ApiClientError::decode(std::string(kTooLarge)));
  // cause_of has no case for Cancelled either and would call a stop during connecting Tls. Stops
  // before the body become Request; a stop while reading the body keeps Body.
  const TransportCause cause = failure.kind == net::FailureKind::Cancelled && failure.phase != net::FailurePhase::ReadingBody
                                   ? TransportCause::Request
                                   : cause_of(failure);
  if (failure.kind == net::FailureKind::Cancelled)  // the caller stopped waiting: nothing to log
    return std::unexpected(ApiClientError::transport("请求服务端失败: " + failure.text, cause));
  // Body failures return before the warning below. With a limit the text is fixed and omits the
  // underlying failure.
  if (cause == TransportCause::Body) {
    if (limit_) return std::unexpected(ApiClientError::transport(std::string(kReadFailed), cause));
    return std::unexpected(ApiClientError::transport("读取服务端响应失败: " + failure.text, cause));
  }
  // Reached only by failures that are neither stopped, too large nor in the body phase. Coming
  // from send_request, `path` is its logged_path.
  log::warn(kLogTarget, "[auth][api_client] transport_error method={} path={} cause={} error={}", method, path,
            transport_cause_name(cause), failure.text);
  return std::unexpected(ApiClientError::transport("请求服务端失败: " + failure.text, cause));
}

std::expected<void, ApiClientError> ApiClient::send_request(std::string_view method, std::string_view path,
                                                            std::string_view logged_path, const net::Header* auth, const Json* body,
                                                            const DataSink& sink, std::stop_token stop) const {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = url_for(path);
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    // Compact output. The replace handler writes U+FFFD for invalid UTF-8 in a string, where the
    // default handler would throw.
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (auth) {
    // A token with a line break or NUL could smuggle headers: refuse it.
    if (!net::is_valid_header_value(auth->value)) {
      // The text leaves out the header value, so the token reaches neither the log nor the error.
      const std::string_view why = "failed to build request: invalid HTTP header value";
      log::warn(kLogTarget, "[auth][api_client] transport_error method={} path={} cause={} error={}", method,
                logged_path, transport_cause_name(TransportCause::Request), why);
      return std::unexpected(ApiClientError::transport(fmt::format("请求服务端失败: {}", why), TransportCause::Request));
    }
    request.headers.push_back(*auth);
  }

  auto reply = send(request, method, logged_path, {}, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_reply(reply->status, std::move(reply->body), limit_.has_value(), sink);
}

// Order decides the outcome: encoding first, then 401, other statuses, the envelope code, and last
// `data`. With strict encoding, an undecodable body is therefore Decode even on a 401.
std::expected<void, ApiClientError> ApiClient::read_reply(long status, std::string body, bool strict_encoding,
                                                          const DataSink& sink) {
  std::string text;
  if (strict_encoding) {
    if (!text::is_valid_utf8(body)) return std::unexpected(ApiClientError::decode(std::string(kBadEncoding)));
    text = std::move(body);
  } else {
    text = text::to_utf8_lossy(body);
  }

  if (status == 401) return std::unexpected(ApiClientError::unauthorized());
  if (status < 200 || status > 299) {
    // An envelope with a failure code beats the HTTP status. A 500 with {"code":"E7"} becomes
    // Server E7; a 502 with an HTML page, or an envelope whose code is "0", becomes Transport with
    // cause HttpStatus.
    if (auto server = parse_server_error_from_body(text)) return std::unexpected(std::move(*server));
    return std::unexpected(
        ApiClientError::transport(http_status_error_message(status, text), TransportCause::HttpStatus));
  }

  auto envelope = json::read_text<ServerEnvelope>(text);
  if (!envelope) return std::unexpected(ApiClientError::decode("解析服务端响应失败: " + envelope.error()));
  // A 2xx status alone is not success. ApiClientError::server may also return Unauthorized here,
  // for the codes that mean a rejected token.
  if (!is_success_code(envelope->code.text))
    return std::unexpected(ApiClientError::server(envelope->code.text, std::move(envelope->message)));
  if (sink) {
    // A missing `data` becomes null, and the sink's reader decides whether its type accepts that.
    // decoded() needs the sink to run before success is returned, as it then dereferences the
    // stored value.
    const Json data = envelope->data.value_or(Json());
    if (auto failure = sink(data)) return std::unexpected(ApiClientError::decode("解析服务端响应 data 失败: " + *failure));
  }
  return {};
}

}  // namespace pmx::auth
