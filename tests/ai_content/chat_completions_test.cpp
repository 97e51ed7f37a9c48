/*
 * Checks how a chat request is written and how its answer is read, against a loopback server with
 * scripted replies. One helper builds a server-sent event, another turns events into a reply sent
 * in pieces, and call() makes a single request and keeps its outcome together with the deltas that
 * arrived on the way. The tests pin the bytes of the body, what counts as the end of a stream, the
 * time and size limits, and the refusal of keys that do not fit into a header.
 */
#include "ai_content/chat_completions.hpp"

#include <gtest/gtest.h>

#include "support/net/loopback_server.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using Reply = net::testing::ScriptedReply;

// Both arguments are pasted in as raw JSON, so a finish reason has to bring its own quotes; the
// default is a bare null. The empty line at the end closes the event.
std::string chunk(const std::string& delta_json, const std::string& finish = "null") {
  return "data: {\"model\":\"served-model\",\"choices\":[{\"index\":0,\"delta\":" + delta_json +
         ",\"finish_reason\":" + finish + "}]}\n\n";
}

// Each string becomes a piece of its own with the given gap, and a piece need not match an event:
// it may hold several of them or only a part.
Reply stream(std::vector<std::string> pieces, std::chrono::milliseconds gap = 0ms) {
  Reply r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  for (auto& p : pieces) r.pieces.emplace_back(gap, std::move(p));
  return r;
}

struct Provider {
  Provider() {
    config.id = "p-1";
    config.name = "Fake";
    // Plays no role in a request: the address comes from the ChatCallContext, which the tests fill
    // themselves.
    config.api_base_url = "http://ignored";
    model = {"m-1", "M 1"};
    config.models = {model};
  }
  ProviderConfig config;
  ModelConfig model;
};

struct Call {
  // Starts as an error, so a Call that was not filled in cannot pass for a success.
  std::expected<AiProviderOutput, ByokError> out = std::unexpected(ByokError(ByokKind::Network));
  std::vector<StreamDelta> deltas;
  std::string thinking() const {
    std::string s;
    for (const auto& d : deltas)
      if (d.kind == StreamDelta::Kind::Thinking) s += d.text;
    return s;
  }
};

// Runs one request from start to end. Server, provider, address and key are locals that live until
// generate() has returned, and the deltas are collected in the order in which they are delivered.
Call call(const Reply& reply, ChatLimits limits = {}, std::string key = "sk-test") {
  LoopbackServer server([&](const RecordedRequest&) { return reply; });
  Provider p;
  const std::string base = server.base_url() + "/v1";
  ChatCallContext context{p.config, p.model, base, key};
  Call c;
  const std::vector<ChatMessage> messages = {{"user", "hello"}};
  c.out = chat_completions::generate("system", messages, context, [&](const StreamDelta& d) { c.deltas.push_back(d); },
                                     {}, limits);
  return c;
}

std::string code(const Call& c) { return c.out ? "ok" : std::string(c.out.error().code()); }

TEST(ChatCompletions, TheBodyIsCompactAndInByteOrder) {
  Provider p;
  const std::vector<ChatMessage> messages = {{"user", "问"}, {"assistant", "答"}};
  ChatCallContext context{p.config, p.model, "http://x", "k"};
  // Compared as exact text: keys in alphabetical order, no spaces, Chinese characters unescaped.
  // Without a token limit and with the default effort, neither field appears.
  EXPECT_EQ(chat_completions::request_body("sys", messages, context),
            R"({"messages":[{"content":"sys","role":"system"},{"content":"问","role":"user"},{"content":"答","role":"assistant"}],"model":"m-1","stream":true})");
  // The context was made before these changes and the body follows them all the same, so it refers
  // to the provider's configuration instead of copying it. The provider must therefore outlive the
  // context.
  p.config.config.max_output_tokens = 2048;
  p.config.config.output_token_parameter = OutputTokenParameter::MaxTokens;
  p.config.config.reasoning_effort = ReasoningEffort::High;
  EXPECT_EQ(chat_completions::request_body("s", {}, context),
            R"({"max_tokens":2048,"messages":[{"content":"s","role":"system"}],"model":"m-1","reasoning_effort":"high","stream":true})");
  p.config.config.output_token_parameter = OutputTokenParameter::MaxCompletionTokens;
  p.config.config.reasoning_effort = ReasoningEffort::Default;
  EXPECT_EQ(chat_completions::request_body("s", {}, context),
            R"({"max_completion_tokens":2048,"messages":[{"content":"s","role":"system"}],"model":"m-1","stream":true})");
  p.config.config.output_token_parameter = OutputTokenParameter::MaxTokens;
  EXPECT_EQ(chat_completions::request_body("s", {}, context),
            R"({"max_tokens":2048,"messages":[{"content":"s","role":"system"}],"model":"m-1","stream":true})");
}

TEST(ChatCompletions, TheRequestCarriesTheKeyAsBearer) {
  std::optional<RecordedRequest> seen;
  LoopbackServer server([&](const RecordedRequest& r) {
    seen = r;
    return stream({chunk(R"({"content":"ok"})", R"("stop")")});
  });
  Provider p;
  const std::string base = server.base_url() + "/v1";
  ChatCallContext context{p.config, p.model, base, "sk-secret"};
  // The delta callback is left empty, which is allowed; the full text still arrives in the result.
  auto out = chat_completions::generate("sys", {}, context, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, "ok");
  // The model named in the stream takes precedence over the requested "m-1".
  EXPECT_EQ(out->model, "served-model");
  EXPECT_EQ(out->provider_id, "p-1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/v1/chat/completions");
  EXPECT_EQ(seen->header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(seen->header("content-type"), "application/json");
}

TEST(ChatCompletions, StreamsEndAsTheirChunksSay) {
  const auto text = chunk(R"({"content":"Hi"})");
  struct Case {
    std::string name;
    Reply reply;
    std::string code;
    std::string content;
  };
  Reply cut = stream({text, "data: {\"choices\":[{\"delta\":{\"con"});
  // Announces far more bytes than are sent, so the connection ends inside an event and inside the
  // body.
  cut.declared_length = 100000;
  // A stream is complete with [DONE] or with a "stop" reason; text alone is not enough, so "bare
  // end" is an error although "Hi" arrived. In "length" the text that follows cannot undo the
  // failure, and in "refusal" the refusal text takes the place of the null content.
  const std::vector<Case> cases = {
      {"done", stream({text, "data: [DONE]\n\n"}), "ok", "Hi"},
      {"stop without done", stream({text, chunk("{}", R"("stop")")}), "ok", "Hi"},
      {"bare end", stream({text}), "417009", ""},
      {"cut mid-chunk", cut, "417009", ""},
      {"error chunk", stream({text, "data: {\"error\":{\"message\":\"x\"}}\n\n"}), "417009", ""},
      {"length", stream({chunk(R"({"content":"a"})", R"("length")"), text}), "417012", ""},
      {"content filter", stream({chunk("{}", R"("content_filter")")}), "417013", ""},
      {"aborted", stream({chunk("{}", R"("aborted")")}), "417009", ""},
      {"malformed chunk", stream({"data: {not json\n\n"}), "417011", ""},
      {"bad utf-8", stream({"data: {\"x\":\"\xFF\"}\n\n"}), "417011", ""},
      {"refusal", stream({chunk(R"({"content":null,"refusal":"no"})", R"("stop")")}), "ok", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = call(c.reply);
    EXPECT_EQ(code(result), c.code);
    if (result.out) {
      EXPECT_EQ(result.out->content, c.content);
    }
  }
}

TEST(ChatCompletions, ReasoningChunksAreThinkingOnly) {
  const auto result = call(stream({chunk(R"({"content":null,"reasoning_content":"let me "})"),
                                   chunk(R"({"content":"","reasoning":"think"})"),
                                   chunk(R"({"content":"Answer"})", R"("stop")")}));
  ASSERT_TRUE(result.out);
  EXPECT_EQ(result.out->content, "Answer");
  EXPECT_EQ(result.thinking(), "let me think");
  // Three chunks give three deltas: the null and the empty content beside the reasoning produce no
  // text delta. Both field names, reasoning_content and reasoning, count as thinking, and neither
  // gets into the content.
  ASSERT_EQ(result.deltas.size(), 3u);
  EXPECT_EQ(result.deltas[2].kind, StreamDelta::Kind::Text);
}

TEST(ChatCompletions, SplitsAnywhereGiveTheSameDeltas) {
  const std::string whole = chunk(R"({"content":"你好，"})") + chunk(R"({"content":"世界"})", R"("stop")");
  const auto reference = call(stream({whole}));
  ASSERT_TRUE(reference.out);
  // Cuts the bytes in two at offsets 1, 8, 15 and so on, which may fall inside a field name, a
  // character of several bytes or the end of an event. The 5 ms gap lets the halves arrive apart,
  // so the reader has to hold back what is incomplete.
  for (std::size_t cut = 1; cut < whole.size(); cut += 7) {
    const auto result = call(stream({whole.substr(0, cut), whole.substr(cut)}, 5ms));
    ASSERT_TRUE(result.out) << cut;
    EXPECT_EQ(result.out->content, "你好，世界");
    // One delta for each event, not for each piece received.
    ASSERT_EQ(result.deltas.size(), 2u) << cut;
    EXPECT_EQ(result.deltas[0].text, "你好，");
  }
}

TEST(ChatCompletions, IdleLimitEndsStallsButNotSlowStreams) {
  ChatLimits limits;
  limits.idle_timeout = 1s;
  std::vector<std::string> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(chunk(R"({"content":"x"})"));
  slow.push_back(chunk("{}", R"("stop")"));
  // Five pieces 500 ms apart take about 2.5 s, well over the 1 s limit, but no single pause
  // reaches it: the limit applies to the silence between pieces, not to the whole stream.
  EXPECT_EQ(code(call(stream(slow, 500ms), limits)), "ok");

  Reply stalled = stream({chunk(R"({"content":"x"})")});
  stalled.pieces.emplace_back(30s, chunk("{}", R"("stop")"));
  EXPECT_EQ(code(call(stalled, limits)), "417010");
}

TEST(ChatCompletions, AProviderThatNeverAnswersTimesOutAtTheFirstByteLimit) {
  // Accepts the request and sends nothing; the idle limit alone would wait
  // minutes, the first-byte limit ends it as the Part's time-out error.
  ChatLimits limits;
  limits.first_byte_timeout = 300ms;
  Reply silent = stream({chunk(R"({"content":"late"})", R"("stop")")});
  silent.delay_before_head = 30s;
  EXPECT_EQ(code(call(silent, limits)), "417010");
  EXPECT_EQ(ChatLimits{}.first_byte_timeout, std::chrono::seconds(60));
}

TEST(ChatCompletions, StatusesAndWholeAnswers) {
  const std::vector<std::pair<int, std::string>> statuses = {
      {302, "417011"}, {401, "417006"}, {403, "417007"}, {404, "417011"}, {429, "417008"}, {500, "417009"}};
  for (const auto& [status, expected] : statuses) {
    Reply r = Reply::json(status, R"({"error":"no"})");
    // Gives the client somewhere to go; the expected 417011 means that the redirect itself is
    // judged and not followed.
    if (status == 302) r.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
    EXPECT_EQ(code(call(r)), expected) << status;
  }
  const auto refusal = call(Reply::json(200, R"({"choices":[{"message":{"content":null,"refusal":"declined"},"finish_reason":"stop"}]})"));
  ASSERT_TRUE(refusal.out);
  EXPECT_EQ(refusal.out->content, "declined");
  // This answer names no model, so the requested one is reported.
  EXPECT_EQ(refusal.out->model, "m-1");
  // An answer that comes as one JSON document is returned whole, without deltas.
  EXPECT_TRUE(refusal.deltas.empty());
  EXPECT_EQ(code(call(Reply::json(200, R"({"choices":[]})"))), "417011");

  ChatLimits small;
  // The limit holds for both forms of answer: 65 blanks are one byte too many, and the 70 letters
  // alone put the streamed event over it.
  small.max_bytes = 64;
  EXPECT_EQ(code(call(Reply::json(200, std::string(65, ' ')), small)), "417011");
  EXPECT_EQ(code(call(stream({chunk("{\"content\":\"" + std::string(70, 'a') + "\"}")}), small)), "417011");
}

TEST(ChatCompletions, AKeyThatCouldEndTheHeaderIsNeverSent) {
  std::size_t requests = 0;
  LoopbackServer server([&](const RecordedRequest&) {
    ++requests;
    return Reply::json(200, "{}");
  });
  Provider p;
  const std::string base = server.base_url();
  // The length 4 keeps the NUL and the "x" behind it in the string; without it the key would be a
  // plain "sk" and pass.
  for (const std::string& key : std::vector<std::string>{"sk\r\nX: y", std::string("sk\0x", 4), "sk\n"}) {
    ChatCallContext context{p.config, p.model, base, key};
    EXPECT_EQ(chat_completions::generate("s", {}, context, {}).error().code(), "417003");
  }
  // The handler was not run once, so the key is checked before a request is sent.
  EXPECT_EQ(requests, 0u);
}

}  // namespace
}  // namespace pmx::ai_content
