/*
 * Runs one round against the official AI service: posts the messages with the user's access token
 * and reads the answer. on_head decides from the content type how the body is read. An event
 * stream goes through the SSE decoder to on_event, which passes text on and sets outcome; any
 * other body is gathered whole and treated as a failure. After send returns, a stream is judged by
 * outcome, while other replies become an ApiClientError that map_official_error turns into the
 * error the caller sees.
 */
#include "ai_content/official_ai_client.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ai_content/error.hpp"
#include "auth/auth_service.hpp"
#include "common/json_reader.hpp"
#include "net/sse_decoder.hpp"

namespace pmx::ai_content {
namespace {

struct Delta {
  std::string text;
};
// What the closing event has to carry; recordId is compared with the record asked for.
struct Done {
  std::string record_id;
  std::string model;
};

// 64 KiB for a body that is not a stream, which is read for nothing but an error.
constexpr std::size_t kNonStreamLimit = 65536;
constexpr std::string_view kPath = "/v1/ai/chat/stream";

std::string_view effort_name(RoundEffort effort) {
  switch (effort) {
    case RoundEffort::High: return "high";
    case RoundEffort::Low: return "low";
    case RoundEffort::None: return "none";
  }
  return "none";
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The first Content-Type header decides. Its name matches in any case, its value from the start
// and in lower case: "text/event-stream; charset=utf-8" passes, "Text/Event-Stream" does not. A
// value with bytes outside printable ASCII, tabs aside, is refused.
bool is_event_stream(const std::vector<net::Header>& headers) {
  for (const auto& h : headers) {
    std::string name(h.name);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-type") continue;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    std::string_view value = h.value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return value.starts_with("text/event-stream");
  }
  return false;
}

AppError failed(AiKind kind) { return AppError(AiContentError(kind)); }

}  // namespace
}  // namespace pmx::ai_content

namespace pmx::json {
template <>
struct Traits<ai_content::Delta> {
  static Read<ai_content::Delta> read(const Json& v) {
    ai_content::Delta out;
    RecordReader r(v, "Delta");
    r.required("text", out.text);
    return r.finish(std::move(out));
  }
};
template <>
struct Traits<ai_content::Done> {
  static Read<ai_content::Done> read(const Json& v) {
    ai_content::Done out;
    RecordReader r(v, "Done");
    r.required("recordId", out.record_id);
    r.required("model", out.model);
    return r.finish(std::move(out));
  }
};
}  // namespace pmx::json

namespace pmx::ai_content {

// A rejected login becomes LoginRequired. Server code 100000 is handed on as it is, codes in the
// table get their own kind, and the rest, transport and decode failures included, end as
// OfficialFailed: 200805 gives OfficialBusy, an unlisted 200999 gives OfficialFailed.
AppError map_official_error(const auth::ApiClientError& error) {
  using auth::ApiClientError;
  if (error.kind() == ApiClientError::Kind::Unauthorized) return AppError(auth::AuthError(auth::AuthError::Kind::LoginRequired));
  if (error.kind() == ApiClientError::Kind::Server) {
    const auto& code = error.server_code();
    if (code == "100000") return AppError(ApiClientError(error));
    static constexpr std::pair<std::string_view, AiKind> kCodes[] = {
        {"200800", AiKind::OfficialUnavailable}, {"200803", AiKind::EmptySource},
        {"200804", AiKind::InputTooLong},        {"200805", AiKind::OfficialBusy},
        {"200806", AiKind::OfficialFailed},      {"200807", AiKind::InvalidOutput},
        {"200809", AiKind::OfficialModelUnavailable}, {"200810", AiKind::OutputTruncated},
        {"200811", AiKind::OfficialConcurrencyLimit}};
    for (const auto& [business, kind] : kCodes)
      if (code == business) return failed(kind);
  }
  return failed(AiKind::OfficialFailed);
}

std::expected<AiProviderOutput, AppError> OfficialAiClient::generate(std::string_view record_id, bool pro,
                                                                     RoundEffort effort,
                                                                     std::span<const ChatMessage> messages,
                                                                     const DeltaCallback& on_delta,
                                                                     std::stop_token stop) {
  // Without a valid token nothing is sent, and the auth error goes back unchanged.
  auto token = auth_->valid_access_token();
  if (!token) return std::unexpected(AppError(std::move(token.error())));

  nlohmann::json body = nlohmann::json::object();  // keys in alphabetical order
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  body["messages"] = std::move(list);
  body["model"] = pro ? "deepseek-pro" : "deepseek-flash";
  body["reasoningEffort"] = std::string(effort_name(effort));
  body["recordId"] = std::string(record_id);

  net::HttpRequest request;
  request.method = "POST";
  request.url = client_->url_for(kPath);
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back(auth::bearer_auth_value(token->token_type, token->token));
  // The replace handler writes U+FFFD for malformed UTF-8, where dump would by default throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  bool streaming = false;
  bool too_large = false;
  std::string whole;
  std::string answer;
  // Set by on_event once the stream has reached a verdict; still empty after send, it means the
  // stream broke off. The callbacks below refer to these locals, so they must not be called after
  // generate returns.
  std::optional<std::expected<AiProviderOutput, AppError>> outcome;
  net::SseDecoder decoder(kOfficialAnswerLimit + 4096);

  const auto on_event = [&](const net::SseEvent& e) -> bool {
    if (e.type == "thinking" || e.type == "delta") {
      auto delta = json::read_text<Delta>(e.data);
      if (!delta) {
        outcome = std::unexpected(failed(AiKind::InvalidOutput));
        return false;
      }
      // Thinking is passed on but not kept, and does not count towards the answer limit.
      if (e.type == "thinking") {
        if (on_delta) on_delta({StreamDelta::Kind::Thinking, std::move(delta->text)});
        return true;
      }
      // Tested before the append; an answer of exactly the limit passes.
      if (answer.size() + delta->text.size() > kOfficialAnswerLimit) {
        outcome = std::unexpected(failed(AiKind::InvalidOutput));
        return false;
      }
      // Appended first, because the callback's delta takes the text by move.
      answer += delta->text;
      if (on_delta) on_delta({StreamDelta::Kind::Text, std::move(delta->text)});
      return true;
    }
    if (e.type == "error") {
      // An error event is parsed like the body of a failed plain reply; one that cannot be read
      // counts as OfficialFailed.
      auto server = auth::parse_server_error_from_body(e.data);
      outcome = std::unexpected(server ? map_official_error(*server) : failed(AiKind::OfficialFailed));
      return false;
    }
    if (e.type == "done") {
      auto done = json::read_text<Done>(e.data);
      // The event alone is not success: it must name this record and a non-blank model of at most
      // 128 bytes, and non-blank answer text must have come before it.
      if (!done || done->record_id != record_id || blank(answer) || blank(done->model) || done->model.size() > 128) {
        outcome = std::unexpected(failed(AiKind::InvalidOutput));
      } else {
        outcome = AiProviderOutput{std::move(answer), std::move(done->model), std::nullopt, std::nullopt};
      }
      // Ends the transfer in both cases, so nothing after done is handled.
      return false;
    }
    return true;  // other and unnamed events change nothing
  };

  long status = 0;
  net::PerformOptions options;
  // The stream is bounded by its answer cap, a plain body by its own limit.
  options.max_body = std::numeric_limits<std::size_t>::max();
  options.on_head = [&](long s, const std::vector<net::Header>& headers) {
    status = s;
    streaming = is_event_stream(headers);
    return true;
  };
  options.on_body = [&](std::string_view piece) {
    if (streaming) {
      auto more = decoder.feed(piece, on_event);
      // False stops the transfer, either because the decoder failed or because on_event has its
      // verdict.
      return more && *more;
    }
    if (whole.size() + piece.size() > kNonStreamLimit) {
      too_large = true;
      return false;
    }
    whole.append(piece);
    return true;
  };

  auto reply = client_->send(request, "POST", kPath, std::move(options), stop);
  // The reply is not consulted for a stream: on_event stops the transfer on success as well, so
  // send may report a failure although the answer is complete.
  if (streaming) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(failed(AiKind::OfficialFailed));  // broke off or ended without "done"
  }

  std::optional<auth::ApiClientError> error;
  // The order matters. Stopping an oversized body can make send fail too, so too_large is tested
  // first, and a 401 counts as unauthorized whatever its body says.
  if (too_large) error = auth::ApiClientError::decode("AI response too large");
  else if (!reply) error = std::move(reply.error());
  else if (status == 401) error = auth::ApiClientError::unauthorized();
  else if (status < 200 || status > 299) {
    // A 500 whose body carries code 200805 still becomes OfficialBusy; without a readable server
    // error the status itself is reported.
    if (auto server = auth::parse_server_error_from_body(whole)) error = std::move(*server);
    else error = auth::ApiClientError::transport(auth::http_status_error_message(status, whole), auth::TransportCause::HttpStatus);
  } else {
    // A 2xx that is not a stream is a failure too. A server error in the body is used if there is
    // one: code 200804 under status 200 gives InputTooLong. The other branches are decode errors
    // and end as OfficialFailed.
    const auto parsed = json::parse_strict(whole);
    if (!parsed || !parsed->is_object() || !parsed->contains("code")) {
      error = auth::ApiClientError::decode("解析服务端响应失败: " + (parsed ? std::string("not an envelope") : parsed.error()));
    } else if (auto server = auth::parse_server_error_from_body(whole)) {
      error = std::move(*server);
    } else {
      error = auth::ApiClientError::decode("Expected an event stream");
    }
  }
  // Gets the token this request used and the full error, before the mapping below reduces it to a
  // kind.
  auth_->clear_rejected_token(token->token, *error);
  return std::unexpected(map_official_error(*error));
}

}  // namespace pmx::ai_content
