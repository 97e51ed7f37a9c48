/*
 * Sends one chat request over HTTP and turns the answer, streamed or whole, into a single
 * AiProviderOutput or a ByokError. generate builds the body, then perform drives two callbacks:
 * the head decides whether to read on and in which form, and the body is either collected or
 * passed through the SSE decoder to StreamReader. The callbacks only record state; the outcome is
 * decided after perform returns, and the order of those checks matters, because a stream that has
 * already finished can outweigh a later transport error.
 */
#include "ai_content/chat_completions.hpp"

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "net/http_client.hpp"
#include "net/sse_decoder.hpp"

namespace pmx::ai_content::chat_completions {
namespace {

using Sorted = nlohmann::json;  // keys in byte order, as the body wants them

// Shortens the error returns; the result converts to any expected whose error type is ByokError.
std::unexpected<ByokError> fail(ByokKind kind) { return std::unexpected(ByokError(kind)); }

// A non-empty string member, if there is one.
const std::string* text_member(const Sorted& object, const char* key) {
  // The check on the type comes first because callers pass values straight from the server, such
  // as a delta that is null. The returned pointer refers into object and lasts no longer than it
  // does.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

enum class Finish { Finished, NotFinished };

// A missing or null reason means the answer is still running. Three groups of reasons become
// errors, and any other string, such as "stop", counts as a regular end.
std::expected<Finish, ByokError> finish_reason(const Sorted& choice) {
  const auto it = choice.find("finish_reason");
  if (it == choice.end() || !it->is_string()) return Finish::NotFinished;
  const auto& reason = it->get_ref<const std::string&>();
  if (reason == "length") return fail(ByokKind::OutputTruncated);
  if (reason == "content_filter") return fail(ByokKind::InvalidOutput);
  if (reason == "aborted" || reason == "insufficient_system_resource") return fail(ByokKind::Network);
  return Finish::Finished;
}

bool is_event_stream(const std::vector<net::Header>& headers) {
  for (const auto& h : headers) {
    // "content-type" has 12 characters, so headers of another length are skipped without making a
    // lowercase copy.
    if (h.name.size() != 12) continue;
    std::string lower(h.name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "content-type") continue;
    // Control characters other than tab, and bytes outside ASCII, make the value unreadable as
    // text, and the answer is then treated as not streamed.
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    std::string_view value = h.value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A prefix test, so "text/event-stream; charset=utf-8" matches too. The first content-type
    // header with a readable value decides.
    return value.starts_with("text/event-stream");
  }
  return false;
}

// The streaming read: state and one step per event.
struct StreamReader {
  const ChatCallContext& context;
  const DeltaCallback& on_delta;
  std::size_t max_bytes;
  std::string content;
  std::optional<std::string> model;
  bool finished = false;
  bool done = false;  // "[DONE]" seen
  std::optional<ByokError> error;

  // False once reading must stop.
  bool event(const net::SseEvent& e) {
    // Tested before parsing, because this end marker is not JSON.
    if (e.data == "[DONE]") {
      finished = done = true;
      return false;
    }
    const auto parsed = json::parse_bounded<Sorted>(e.data);
    if (!parsed || !parsed->is_object()) return stop(ByokKind::Protocol);
    const Sorted& chunk = *parsed;
    // A server can report a failure inside a stream that began with status 200. Text already
    // passed to on_delta stays delivered, but generate returns the error.
    if (chunk.contains("error")) return stop(ByokKind::Network);
    // The last non-blank name wins. If none arrives, generate falls back to the configured model
    // id.
    if (const auto* m = text_member(chunk, "model"); m && !blank(*m)) model = *m;
    const auto choices = chunk.find("choices");
    // A chunk without choices is no error; it is skipped and reading goes on.
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
    const Sorted& choice = (*choices)[0];
    if (!choice.is_object()) return true;
    const auto delta = choice.find("delta");
    if (delta != choice.end()) {
      const std::string* text = text_member(*delta, "content");
      // A refusal is treated as answer text, so the user sees it and it becomes part of the
      // content.
      if (!text) text = text_member(*delta, "refusal");
      if (text) {
        // Checked before appending and before the callback, so the caller never receives text
        // beyond the limit. With max_bytes 10 and 8 bytes held, a piece of 2 fits and a piece of 3
        // gives Protocol.
        if (content.size() + text->size() > max_bytes) return stop(ByokKind::Protocol);
        content += *text;
        if (on_delta) on_delta({StreamDelta::Kind::Text, *text});
      } else {
        const std::string* thinking = text_member(*delta, "reasoning_content");
        if (!thinking) thinking = text_member(*delta, "reasoning");
        // Reasoning goes only to the callback. It is not added to content and does not count
        // towards the check on max_bytes above.
        if (thinking && on_delta) on_delta({StreamDelta::Kind::Thinking, *thinking});
      }
    }
    // Read after the delta, so a last chunk carrying both text and a finish reason does not lose
    // its text.
    auto reason = finish_reason(choice);
    if (!reason) {
      error = std::move(reason.error());
      return false;
    }
    // Reading continues until "[DONE]" or the end of the stream. The flag is not reset by later
    // chunks, and generate uses it to accept an answer whose connection breaks off after this
    // point.
    if (*reason == Finish::Finished) finished = true;
    return true;
  }

  bool stop(ByokKind kind) {
    error = ByokError(kind);
    return false;
  }
};

std::expected<AiProviderOutput, ByokError> parse_response(std::string_view body, const ChatCallContext& context) {
  const auto parsed = json::parse_bounded<Sorted>(body);
  if (!parsed || !parsed->is_object()) return fail(ByokKind::Protocol);
  const Sorted& answer = *parsed;
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return fail(ByokKind::Protocol);
  const Sorted& choice = (*choices)[0];
  // Only the error reasons matter here. The body is complete, so a missing finish reason is
  // accepted, unlike in a stream.
  if (auto reason = finish_reason(choice); !reason) return std::unexpected(std::move(reason.error()));
  const auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return fail(ByokKind::Protocol);
  std::string content;
  // A null content falls through to the refusal. If neither is a string there is no answer to
  // return, which gives Protocol.
  if (auto c = message->find("content"); c != message->end() && c->is_string()) content = c->get<std::string>();
  else if (auto r = message->find("refusal"); r != message->end() && r->is_string()) content = r->get<std::string>();
  else return fail(ByokKind::Protocol);
  std::string model = context.model.id;
  if (const auto* m = text_member(answer, "model"); m && !blank(*m)) model = *m;
  return AiProviderOutput{std::move(content), std::move(model), context.provider.id, context.provider.name};
}

}  // namespace

std::string request_body(std::string_view system_prompt, std::span<const ChatMessage> messages,
                         const ChatCallContext& context) {
  Sorted body = Sorted::object();
  const auto& config = context.provider.config;
  // Without a configured limit neither field is sent. Otherwise the value goes under exactly one
  // of the two names, as the provider's configuration chooses.
  if (config.max_output_tokens) {
    const char* key = config.output_token_parameter == OutputTokenParameter::MaxCompletionTokens
                          ? "max_completion_tokens"
                          : "max_tokens";
    body[key] = *config.max_output_tokens;
  }
  Sorted list = Sorted::array();
  // The system prompt always comes first, followed by the messages in the order given. Each inner
  // list of two string-keyed pairs becomes a JSON object, not an array.
  list.push_back({{"content", system_prompt}, {"role", "system"}});
  for (const auto& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  // The order of these assignments does not affect the output, since the keys are sorted: for
  // example max_tokens, messages, model, reasoning_effort, stream.
  body["messages"] = std::move(list);
  body["model"] = context.model.id;
  // Default leaves the field out, so the server applies its own setting.
  if (config.reasoning_effort != ReasoningEffort::Default)
    body["reasoning_effort"] = std::string(json::enum_name(config.reasoning_effort));
  body["stream"] = true;
  // Transcripts may contain invalid UTF-8; the replace handler substitutes it, where the default
  // would throw.
  return body.dump(-1, ' ', false, Sorted::error_handler_t::replace);
}

std::expected<AiProviderOutput, ByokError> generate(std::string_view system_prompt,
                                                    std::span<const ChatMessage> messages,
                                                    const ChatCallContext& context, const DeltaCallback& on_delta,
                                                    std::stop_token stop, ChatLimits limits) {
  // A key that could end the header line never leaves the program.
  if (!net::is_valid_header_value(context.api_key)) return fail(ByokKind::MissingKey);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(context.base_url) + "/chat/completions";
  request.headers.push_back({"Authorization", "Bearer " + std::string(context.api_key), true});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = request_body(system_prompt, messages, context);

  net::HttpClientConfig config;
  config.connect_timeout = limits.connect_timeout;
  // A redirect is not followed, so the key and the transcript go only to the configured address. A
  // 3xx answer ends as a status error.
  config.redirects = net::RedirectPolicy::None;
  config.idle_timeout = limits.idle_timeout;
  config.first_byte_timeout = limits.first_byte_timeout;
  auto client = net::HttpClient::create(std::move(config));
  if (!client) return fail(ByokKind::Network);

  bool streaming = false;
  bool too_large = false;
  std::string whole;
  net::SseDecoder decoder(limits.max_bytes);
  std::optional<net::SseError> decode_error;
  StreamReader reader{context, on_delta, limits.max_bytes};

  // Zero means that no answer was refused. on_head stores the status here because stopping the
  // transfer makes perform fail, and its error alone would not say why.
  long refused_status = 0;
  net::PerformOptions options;
  options.on_head = [&](long status, const std::vector<net::Header>& headers) {
    if (status < 200 || status > 299) {  // a failed answer's body is never read
      refused_status = status;
      return false;
    }
    streaming = is_event_stream(headers);
    return true;
  };
  options.on_body = [&](std::string_view piece) {
    if (!streaming) {
      // Counts raw bytes of the whole body, JSON included, whereas the stream check in
      // StreamReader counts answer text.
      if (whole.size() + piece.size() > limits.max_bytes) {
        too_large = true;
        return false;
      }
      whole.append(piece);
      return true;
    }
    auto more = decoder.feed(piece, [&](const net::SseEvent& e) { return reader.event(e); });
    if (!more) {
      decode_error = more.error();
      return false;
    }
    // False here means the reader has stopped, either at "[DONE]" or with an error, and the
    // transfer ends with it.
    return *more;
  };

  auto reply = (*client)->perform(request, options, stop);
  // Looked at before reply, because the reader ends the transfer itself and perform may then
  // report a failure. A reader error goes first, even if a finish reason had been seen; "[DONE]"
  // makes the answer complete whatever happened to the connection.
  if (streaming) {
    if (reader.error) return std::unexpected(std::move(*reader.error));
    if (reader.done) return AiProviderOutput{std::move(reader.content), reader.model.value_or(context.model.id),
                                             context.provider.id, context.provider.name};
  }
  if (!reply) {
    if (refused_status != 0) return std::unexpected(byok_status_error(refused_status));
    if (too_large) return fail(ByokKind::Protocol);
    if (streaming && decode_error) {
      // Undecodable data after the finish reason does not spoil an answer that is already
      // complete.
      if (reader.finished) return AiProviderOutput{std::move(reader.content), reader.model.value_or(context.model.id),
                                                   context.provider.id, context.provider.name};
      return fail(ByokKind::Protocol);
    }
    // A connection lost or timed out after the finish reason still yields the answer. Cancellation
    // is excluded, so a caller that asked to stop gets an error unless "[DONE]" had already
    // arrived.
    if (streaming && reader.finished && reply.error().kind != net::FailureKind::Cancelled)
      return AiProviderOutput{std::move(reader.content), reader.model.value_or(context.model.id), context.provider.id,
                              context.provider.name};
    return fail(reply.error().kind == net::FailureKind::Timeout ? ByokKind::Timeout : ByokKind::Network);
  }
  // Covers a reply that perform reports as successful although its status is outside 200 to 299.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(byok_status_error(reply->status));
  if (!streaming) return parse_response(whole, context);
  if (reader.finished) return AiProviderOutput{std::move(reader.content), reader.model.value_or(context.model.id),
                                               context.provider.id, context.provider.name};
  return fail(ByokKind::Network);  // the stream ended unfinished
}

}  // namespace pmx::ai_content::chat_completions
