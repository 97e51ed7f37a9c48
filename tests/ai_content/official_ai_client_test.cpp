/*
 * Drives the official AI client against a fake account service, from a stored sign-in token to a
 * finished answer or an error code. Each test starts signed in, scripts the service's reply with
 * answer, and sends a fixed two-message conversation with run, which also collects the streamed
 * deltas. code_of reduces the result to one string, "ok" on success. After each test the captured
 * log is searched for the tokens listed in secrets.
 */
#include "ai_content/official_ai_client.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "auth/auth_service.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;
using Reply = net::testing::ScriptedReply;

// An empty name leaves out the event line, and the blank line ends the event: event("ping", "{}")
// gives "event: ping\ndata: {}\n\n".
std::string event(const std::string& name, const std::string& data) {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data + "\n\n";
}
Reply sse(std::vector<std::string> events, int status = 200) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/event-stream"}};
  for (auto& e : events) r.pieces.emplace_back(0ms, std::move(e));
  return r;
}

class OfficialClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the auth service needs the repository, and the client needs an auth
    // service that already holds a token, or run would end as login required. Tests reach the same
    // repository and auth objects the client uses, so they can change the sign-in under it.
    repository = *auth::AccessTokenRepository::create(dir.path(), store);
    auth = std::make_shared<auth::AuthService>(repository, *auth::ApiClient::create(service.base()));
    ASSERT_TRUE(auth->store_token_response({token, "Bearer"}, std::nullopt));
    client = std::make_shared<OfficialAiClient>(*auth::ApiClient::for_ai(service.base(), 65536), auth);
  }
  void TearDown() override {
    // No token the client signed with reaches the log, whatever the case did.
    for (const auto& m : logs.messages())
      for (const auto& secret : secrets) EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
  void answer(Reply reply) {
    // The reply is captured by value because the handler is called after this function has
    // returned. A later call must take the place of the earlier handler, which the table of
    // failures relies on.
    service.on("/v1/ai/chat/stream", [reply](const auto&) { return reply; });
  }
  std::string code_of(const std::expected<AiProviderOutput, AppError>& out) {
    return out ? "ok" : std::string(out.error().code());
  }
  std::expected<AiProviderOutput, AppError> run() {
    // Tests may call run more than once; clearing keeps only the deltas of the latest call.
    deltas.clear();
    const std::vector<ChatMessage> messages = {{"user", "整理"}, {"assistant", "好"}};
    return client->generate("task-1", true, RoundEffort::Low, messages,
                            [&](const StreamDelta& d) { deltas.push_back(d); });
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  test::LogCapture logs;
  const std::string token = test::make_jwt(test::epoch_now() + 30 * 86400, "official");
  // A test that signs in with another token must add it here, or TearDown won't look for it. This
  // list copies token, so token has to be declared above it.
  std::vector<std::string> secrets = {token};
  test::ScratchDir dir{"account"};
  test::FakeAccountService service;
  std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<auth::AccessTokenRepository> repository;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<OfficialAiClient> client;
  std::vector<StreamDelta> deltas;
};

TEST_F(OfficialClient, StreamsThinkingAndAnswerUntilDone) {
  // The unnamed event and the ping produce no delta, which leaves one thinking and two answer
  // deltas. The done data is an array here, read by position as record id and model; the failure
  // cases use the object form.
  answer(sse({event("thinking", R"({"text":"想一想"})"), event("", R"({"text":"ignored"})"),
              event("ping", "{}"), event("delta", R"({"text":"# 标题\n"})"), event("delta", R"({"text":"正文"})"),
              event("done", R"(["task-1","deepseek-pro-2"])")}));
  auto out = run();
  ASSERT_TRUE(out) << out.error().code();
  EXPECT_EQ(out->content, "# 标题\n正文");
  // The model is the one named by the done event, not the "deepseek-pro" that was requested.
  EXPECT_EQ(out->model, "deepseek-pro-2");
  EXPECT_EQ(out->provider_id, std::nullopt);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].kind, StreamDelta::Kind::Thinking);
  const auto request = service.requests_to("/v1/ai/chat/stream").at(0);
  // The body is compared as text, so a change in key order fails as well.
  EXPECT_EQ(request.body,
            R"({"messages":[{"content":"整理","role":"user"},{"content":"好","role":"assistant"}],"model":"deepseek-pro","reasoningEffort":"low","recordId":"task-1"})");
  EXPECT_EQ(request.header("authorization"), "Bearer " + token);
}

TEST_F(OfficialClient, FailuresMapToTheirCodes) {
  const std::string done = event("done", R"({"recordId":"task-1","model":"m"})");
  const std::string text = event("delta", R"({"text":"x"})");
  struct Case {
    std::string name;
    Reply reply;
    std::string code;
  };
  // The envelope code is understood both as a string and as a number: "200805" and 200805 each
  // give 416013. An event stream is read even under status 500, while a success envelope in place
  // of a stream is an error. A stream that stops before done gives 416014, but a done event for
  // another record gives 416007.
  const std::vector<Case> cases = {
      {"busy in a body", Reply::json(500, R"({"code":"200805","message":"busy"})"), "416013"},
      {"busy in an event", sse({text, event("error", R"({"code":200805,"message":"busy"})")}), "416013"},
      {"error event without envelope", sse({event("error", "oops")}), "416014"},
      {"other record", sse({text, event("done", R"({"recordId":"task-2","model":"m"})")}), "416007"},
      {"empty answer", sse({event("delta", R"({"text":"  "})"), done}), "416007"},
      {"long model", sse({text, event("done", "{\"recordId\":\"task-1\",\"model\":\"" + std::string(129, 'm') + "\"}")}),
       "416007"},
      {"bad delta", sse({event("delta", R"({"txt":"x"})")}), "416007"},
      {"no done", sse({text}), "416014"},
      {"stream with status 500", sse({text, done}, 500), "ok"},
      {"success envelope", Reply::json(200, R"({"code":"0","data":null})"), "416014"},
      {"pass-through 100000", Reply::json(400, R"({"code":"100000","message":"bad"})"), "401002"},
      {"too large", Reply::json(500, std::string(65537, ' ')), "416014"},
      {"unavailable", Reply::json(200, R"({"code":"200800","message":"closed"})"), "416006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    EXPECT_EQ(code_of(run()), c.code);
  }
}

TEST_F(OfficialClient, TheAnswerCapIsExact) {
  // Two halves reach the limit exactly and are accepted; one further byte turns the same answer
  // into 416007.
  const std::string half(kOfficialAnswerLimit / 2, 'a');
  const std::string done = event("done", R"({"recordId":"task-1","model":"m"})");
  const std::string piece = event("delta", "{\"text\":\"" + half + "\"}");
  answer(sse({piece, piece, done}));
  auto exact = run();
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->content.size(), kOfficialAnswerLimit);
  answer(sse({piece, piece, event("delta", R"({"text":"b"})"), done}));
  EXPECT_EQ(code_of(run()), "416007");
}

TEST_F(OfficialClient, ARejectedTokenIsClearedOnlyWhileItIsStillStored) {
  answer(Reply::json(401, ""));
  EXPECT_EQ(code_of(run()), "402001");
  // The rejected token was still the stored one, so its file is gone and the test must sign in
  // again before the second part.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "access_token.json"));

  ASSERT_TRUE(auth->store_token_response({token, "Bearer"}, std::nullopt));
  const std::string newer = test::make_jwt(test::epoch_now() + 40 * 86400, "newer");
  secrets.push_back(newer);
  // The handler stores the newer token before it returns 401. The rejected token then no longer
  // matches the stored one, so clearing must leave the newer sign-in in place, though the call
  // itself still fails.
  service.on("/v1/ai/chat/stream", [&](const auto&) {
    // A new sign-in lands while the rejected request is in flight.
    (void)auth->store_token_response({newer, "Bearer"}, std::nullopt);
    return Reply::json(401, "");
  });
  EXPECT_EQ(code_of(run()), "402001");
  EXPECT_EQ(store->item("access_token"), newer);
}

TEST_F(OfficialClient, NoSignInIsLoginRequiredWithoutARequest) {
  ASSERT_TRUE(repository->remove());
  EXPECT_EQ(code_of(run()), "402001");
  // A count of zero shows that the refusal comes before any network use.
  EXPECT_EQ(service.server().request_count(), 0u);
}

}  // namespace
}  // namespace pmx::ai_content
