/*
 * Screens HTTP requests arriving on the loopback address and turns the acceptable ones into
 * JSON-RPC calls. A request passes screen, which checks Host, path and method, and a POST to /mcp
 * goes on to screen_post; the outcome is either a finished HTTP answer or a parsed request for
 * handle_json_rpc. serve wires this in twice: the handler screens complete requests, and the
 * refusal hook runs the same checks on the head of an oversized one. The order of the checks
 * decides which answer a request with several faults gets.
 */
#include "mcp/server.hpp"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <variant>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "mcp/json_rpc.hpp"

namespace pmx::mcp {
namespace {

using net::HttpRequest;
using net::HttpResponse;

constexpr std::string_view kTarget = "pelmarotix_lib::mcp::server";

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The result is a view into the argument's own buffer and must not outlive it. Text of blanks only
// gives an empty view.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HttpResponse answer(unsigned status, std::string content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

HttpResponse json_answer(unsigned status, std::string body) {
  return answer(status, "application/json", std::move(body));
}

HttpResponse text_answer(unsigned status, std::string body) {
  return answer(status, "text/plain; charset=utf-8", std::move(body));
}

HttpResponse method_not_allowed(std::string allow) {
  auto response = HttpResponse::empty(405);
  response.headers.emplace_back("Allow", std::move(allow));
  return response;
}

// application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(const HttpRequest& request) {
  const auto value = request.header("Content-Type");
  if (!value) return false;
  // Parameters are cut first, then blanks, then case: "Application/JSON ; charset=utf-8" becomes
  // "application/json". Without a semicolon find gives npos and substr keeps the whole value.
  const auto essence = lower(trim_spaces(value->substr(0, value->find(';'))));
  const auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  const auto subtype = std::string_view(essence).substr(slash + 1);
  // The length test refuses a bare "+json", five characters with nothing in front; "problem+json"
  // passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// What a POST to /mcp leads to: a final answer, or a request to dispatch.
using Screened = std::variant<HttpResponse, JsonRpcRequest>;

// The first failing check gives the answer: an oversized body of the wrong type gets 415, not 413,
// and a body that is not JSON gets 400 before Origin is looked at.
Screened screen_post(const HttpRequest& request, bool body_too_large) {
  if (!is_json_content_type(request)) {
    return text_answer(415, "Expected request with `Content-Type: application/json`");
  }
  // Has to stay ahead of the parser: the refusal hook in serve passes true along with a request
  // head, and this return means request.body is not needed.
  if (body_too_large) return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  auto parsed_body = json::parse_bounded<Json>(request.body);
  if (!parsed_body) return text_answer(400, "Failed to parse the request body as JSON: " + parsed_body.error());
  Json body = std::move(*parsed_body);
  if (!is_allowed_origin(request)) return json_answer(403, R"({"error":"Invalid origin"})");
  auto parsed = read_request(body);
  if (!parsed) {
    log::warn(kTarget, "[mcp][server] parse request failed: {}", parsed.error());
    // The body was JSON but read_request did not accept it, so the failure travels as a JSON-RPC
    // error inside a 200, unlike the plain 400 above.
    return json_answer(200, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})");
  }
  // *parsed is not a plain local name, so without the move the request would be copied into the
  // variant.
  return std::move(*parsed);
}

Screened screen(const HttpRequest& request, bool body_too_large) {
  // Comes before routing, so /health is covered as well as /mcp, and an unknown path with a
  // foreign Host gets 403 rather than 404.
  if (!is_allowed_host(request)) return json_answer(403, R"({"error":"Invalid host"})");
  const auto path = request.path();
  const auto& method = request.method;
  if (path == "/mcp") {
    if (method == "POST") return screen_post(request, body_too_large);
    if (method == "GET" || method == "HEAD") return json_answer(405, R"({"error":"SSE stream is not supported"})");
    return method_not_allowed("GET,HEAD,POST");
  }
  if (path == "/health") {
    if (method == "GET" || method == "HEAD") return json_answer(200, R"({"status":"ok"})");
    return method_not_allowed("GET,HEAD");
  }
  return HttpResponse::empty(404);
}

}  // namespace

// A request without the header passes, as programs other than browsers commonly send none. Where
// the value names a host, it must equal a loopback name in full, so "localhost.example" fails; the
// port is cut off and not compared.
bool is_allowed_origin(const HttpRequest& request) {
  const auto origin = request.header("Origin");
  if (!origin) return true;
  const auto value = *origin;
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u != '\t' && (u < 0x20 || u > 0x7E);
      })) {
    return false;
  }
  if (value == "null") return true;
  // Either scheme "://" authority [path], or an authority alone
  // ("localhost:3000"); the host is what the authority names before its port
  // (an IPv6 host keeps its brackets).
  std::string_view authority;
  if (const auto separator = value.find("://"); separator != std::string_view::npos) {
    const auto scheme = value.substr(0, separator);
    // The empty test must come first, because front() on an empty view is undefined.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
      return false;
    }
    const auto rest = value.substr(separator + 3);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  } else {
    if (value.find_first_of("/?# \t") != std::string_view::npos) return false;
    authority = value;
  }
  if (authority.empty()) return false;
  // User information is dropped before the port is cut. "localhost:80@example" leaves "example"
  // and is refused; cutting at the colon first would have left "localhost".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// Unlike Origin, a missing Host is refused. The port is cut off and not compared:
// "LocalHost:36158" gives "LocalHost", which matches after lowering, and "[::1]:36158" gives
// "[::1]". An IPv6 address without brackets is cut at its first colon and does not match.
bool is_allowed_host(const HttpRequest& request) {
  const auto value = request.header("Host");
  if (!value) return false;
  const auto text = trim_spaces(*value);
  std::string_view host;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
  } else {
    host = text.substr(0, text.find(':'));
  }
  return host == "127.0.0.1" || host == "[::1]" || lower(host) == "localhost";
}

std::expected<std::unique_ptr<net::HttpServer>, std::error_code> serve(std::uint16_t port, McpAppState state,
                                                                      std::function<void()> on_failed) {
  net::HttpServerConfig config;
  config.thread_name = "mcp-server";
  config.threads = 1;
  // The system's largest queue: with a short one, a process holding many
  // connections fills it, and a new agent's connection is dropped and tried
  // again by its system seconds later, before the server sees it.
  config.backlog = 0;
  config.max_body_bytes = kMaxBodyBytes;
  // For a body over the limit the head is screened as usual, so a wrong Host, path, method or
  // content type is answered as such and 413 is left for requests that are otherwise in order.
  // Other statuses go out with an empty body.
  config.refusal = [](unsigned status, const HttpRequest& head) -> HttpResponse {
    if (status != 413) return HttpResponse::empty(status);
    auto screened = screen(head, true);
    if (auto* response = std::get_if<HttpResponse>(&screened)) return std::move(*response);
    // With body_too_large set, screen yields a finished answer on every path, so this line only
    // covers a change to that rule.
    return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  };
  config.max_connections = kMaxConnections;
  // An agent of our own user over the cap hears why and when to come back,
  // instead of waiting for its own time-out.
  config.busy = text_answer(503, "Too many connections; retry shortly");
  config.busy->headers.emplace_back("Retry-After", std::to_string(kBusyRetrySeconds));
  config.on_refused = [](const net::ConnectionRefusal& refusal) {
    log::warn(kTarget, "[mcp][server] connections_refused reason={} uid={} count={}", net::reason_name(refusal.reason),
              refusal.uid ? std::to_string(*refusal.uid) : std::string("unknown"), refusal.count);
  };
  config.on_accept_failed = [on_failed = std::move(on_failed)](const std::error_code& error) {
    log::warn(kTarget, "[mcp][server] stopped with error: {}", error.message());
    // on_failed is empty by default, and calling an empty std::function throws.
    if (on_failed) on_failed();
  };
  // The handler owns state from here on, and the requests it handles share that one copy.
  auto handler = [state = std::move(state)](HttpRequest request, net::HttpResponder respond) {
    auto screened = screen(request, false);
    if (auto* response = std::get_if<HttpResponse>(&screened)) return respond(std::move(*response));
    // respond is used on one path only: called above for a finished answer, or moved into this
    // callback, which answers when handle_json_rpc calls it. The std::get cannot throw, as the
    // other alternative was ruled out just before.
    handle_json_rpc(state, std::get<JsonRpcRequest>(std::move(screened)),
                    [respond = std::move(respond)](std::optional<JsonRpcResponse> response) mutable {
                      // No response means the message calls for no reply; the HTTP exchange still
                      // needs an answer, so it gets 202 with an empty body.
                      if (!response) return respond(HttpResponse::empty(202));
                      respond(json_answer(200, response->text()));
                    });
  };
  return net::HttpServer::start_deferred("127.0.0.1", port, std::move(handler), std::move(config));
}

}  // namespace pmx::mcp
