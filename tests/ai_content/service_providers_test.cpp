// Organising runs against loopback fakes of both providers: an own-key
// chat-completions server and the maker's AI service, both streaming.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_content/byok_service.hpp"
#include "ai_content/key_store.hpp"
#include "ai_content/module_state.hpp"
#include "ai_content/official_ai_client.hpp"
#include "auth/account_fixture.hpp"
#include "auth/auth_service.hpp"
#include "common/event_emitter.hpp"
#include "common/runtime.hpp"
#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"
#include "support/net/loopback_server.hpp"
#include "settings/settings_manager.hpp"
#include "support/fake_secret_store.hpp"
#include "support/thread_census.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;
using net::testing::RecordedRequest;
using Reply = net::testing::ScriptedReply;

// Hands out one key whatever the reference, which is why the first test expects "Bearer sk-test"
// in the request header. Saving and removing report success and store nothing.
class MemoryKeys : public KeyStore {
 public:
  std::expected<std::optional<std::string>, ByokError> read(std::string_view) override {
    return std::optional<std::string>("sk-test");
  }
  std::expected<void, ByokError> save(std::string_view, std::string_view) override { return {}; }
  std::expected<void, ByokError> remove(std::string_view) override { return {}; }
};

// A job can emit while the test thread reads, so events is used under the mutex here and in the
// test that inspects it. An entry is the event name, a space and the payload as compact JSON.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(fmt::format("{} {}", event, payload.dump()));
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// The kind of round a request body asks for, read from its last message.
std::string kind_of(const nlohmann::json& body) {
  // Both fakes receive a body with a messages array, so one reader serves the two protocols. A
  // prompt that matches none of the checks counts as a single round, so reworded prompts show up
  // here as "single".
  const std::string prompt = body["messages"].back()["content"];
  if (prompt.starts_with("以下是新任务：判断")) return "classify";
  if (prompt.starts_with("第 ")) return "section";
  if (prompt.find("为后续逐节整理制定提纲") != std::string::npos) return "outline";
  return "single";
}

std::string answer_for(const std::string& kind) {
  if (kind == "classify") return R"({"scene":"meeting"})";
  // The range ends beyond the twelve lines of the long transcript below; the run still accepts it
  // and splits it into several sections.
  if (kind == "outline") return R"({"sections":[{"title":"全部","start":1,"end":99}]})";
  if (kind == "section") return "## 一节";
  return "# 会议记录\n\n- 决定上线";
}

std::string chunk(const std::string& delta) {
  // delta is pasted in as it is, so it must already be JSON text. The model name differs from the
  // requested m-1, which shows that the stored model comes from the reply.
  return "data: {\"model\":\"served-model\",\"choices\":[{\"index\":0,\"delta\":" + delta +
         ",\"finish_reason\":null}]}\n\n";
}

// A chat-completions stream: reasoning, then the answer in two pieces.
Reply chat_stream(const std::string& answer) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  // The cut counts bytes, and dump() throws on text that is not valid UTF-8, so an answer has to
  // split between characters. The meeting answer is 30 bytes and splits at 15, right after its
  // first newline.
  const auto half = answer.size() / 2;
  // A piece is a delay and the bytes sent after it. The stalling tests rely on the positions: 0 is
  // the reasoning, 1 and 2 are the halves of the answer, 3 ends the stream.
  r.pieces = {{0ms, chunk(R"({"reasoning_content":"想一想"})")},
              {5ms, chunk(nlohmann::json{{"content", answer.substr(0, half)}}.dump())},
              {5ms, chunk(nlohmann::json{{"content", answer.substr(half)}}.dump())},
              {0ms, "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"}};
  return r;
}

// Prepares a scratch database with the one-line transcript t1, and the settings. The service is
// missing until use_provider or the derived SetUp fills state, because it needs the address of a
// running server.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = std::make_unique<db::DatabasePool>(*db::init_pool(dir.path()));
    history = std::make_shared<history::SqliteResultRepository>(*pool);
    history::TranscriptionResult t;
    t.task_id = "t1";
    t.file_path = "/tmp/t1.wav";
    t.file_name = "t1.wav";
    t.segments.push_back(history::TranscriptionSegment::make(0, 1000, 1, "我们今天决定上线"));
    ASSERT_TRUE(history->save(t));
    settings = *settings::SettingsManager::with_bundled_models(dir.path() / "settings", false);
  }
  void TearDown() override {
    // The pointer is empty when a test failed before its service was made. Jobs end before the
    // runtime they may be using. One test has called shutdown already, so a second call has to be
    // harmless.
    if (state.service) state.service->shutdown();
    runtime->shutdown();
  }
  // The ids set here are the ones the tests pass to start. A failing ASSERT leaves just this
  // helper, not the test, and state then stays empty.
  void use_provider(const std::string& base_url, ChatLimits limits = {}) {
    AiSettings ai = settings->ai_settings();
    ProviderConfig p;
    p.id = "p-1";
    p.name = "Mine";
    p.api_base_url = base_url;
    p.models = {{"m-1", "M 1"}};
    p.credential_ref = "ref-1";
    ai.byok.providers = {p};
    ASSERT_TRUE(settings->update_ai(ai));
    auto byok = std::make_shared<ByokService>(settings, std::make_shared<MemoryKeys>(), runtime, limits);
    state = AiContentModuleState::create(emitter, *pool, history, byok, nullptr);
  }
  std::string row() {
    SQLite::Database db(pool->file());
    // quote() turns NULL into the word NULL; a bare NULL would make the whole concatenation NULL.
    // With generated_at_ms included, a later rewrite of the same markdown shows as a change too.
    SQLite::Statement q(db,
                        "SELECT quote(markdown)||quote(provider)||quote(model)||quote(byok_provider_id)||"
                        "quote(byok_provider_name)||quote(generated_at_ms)||quote(scene)||quote(conversation) "
                        "FROM ai_results WHERE task_id = 't1'");
    return q.executeStep() ? q.getColumn(0).getString() : "<none>";
  }

  test::ScratchDir dir{"account"};
  std::unique_ptr<db::DatabasePool> pool;
  std::shared_ptr<history::SqliteResultRepository> history;
  std::shared_ptr<settings::SettingsManager> settings;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  // Declared last and so destroyed first, while the pool, history and runtime it was built with
  // still exist.
  AiContentModuleState state;
};

TEST_F(Providers, AnOwnKeyRunStreamsIntoTheStateAndIsStored) {
  net::testing::LoopbackServer provider([](const RecordedRequest& r) {
    return chat_stream(answer_for(kind_of(nlohmann::json::parse(r.body))));
  });
  use_provider(provider.base_url());
  ASSERT_TRUE(state.service->start("t1", {"p-1", "m-1"}, "发言人"));
  ASSERT_TRUE(state.service->wait_idle(60s));

  const auto result = state.service->get_state("t1")->current_result.value();
  EXPECT_EQ(result.markdown, "# 会议记录\n\n- 决定上线");
  EXPECT_EQ(result.provider, AiProviderKind::Byok);
  EXPECT_EQ(result.model, "served-model");
  EXPECT_EQ(result.byok_provider_id, "p-1");
  EXPECT_EQ(result.byok_provider_name, "Mine");
  EXPECT_EQ(result.scene, Scene::Meeting);
  // One organising round and one classify round; a transcript this short gets no outline.
  ASSERT_EQ(provider.request_count(), 2u);
  EXPECT_EQ(provider.requests()[0].header("authorization"), "Bearer sk-test");

  std::lock_guard lock(emitter->mutex);
  ASSERT_FALSE(emitter->events.empty());
  for (const auto& e : emitter->events) EXPECT_EQ(e, R"(ai-content://changed {"task_id":"t1"})");
}

TEST_F(Providers, AnExitWhileAProviderStallsEndsTheRunUnsaved) {
  // Atomic because the server's handler reads it on another thread than the one that sets it.
  std::atomic<bool> stall = false;
  net::testing::LoopbackServer provider([&](const RecordedRequest& r) {
    Reply reply = chat_stream(answer_for(kind_of(nlohmann::json::parse(r.body))));
    if (stall) reply.pieces[1].first = 600s;  // reasoning arrives, then nothing
    return reply;
  });
  use_provider(provider.base_url());
  ASSERT_TRUE(state.service->start("t1", {"p-1", "m-1"}, "发言人"));
  ASSERT_TRUE(state.service->wait_idle(60s));
  // The first run is stored completely, scene included, and gives the row that the interrupted run
  // must leave alone.
  const auto before = row();
  ASSERT_NE(before.find("'meeting'"), std::string::npos);

  stall = true;
  ASSERT_TRUE(state.service->start("t1", {"p-1", "m-1"}, "发言人"));
  // Wait until the reasoning has reached the draft: the exchange is in flight.
  for (int i = 0; i < 6000 && !state.service->get_state("t1")->thinking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.service->get_state("t1")->thinking, "想一想");
  // The next piece is held back for 600 seconds, so success here means that shutdown broke into
  // the waiting exchange. The state can still be read afterwards.
  EXPECT_TRUE(state.service->shutdown());  // within its two seconds
  // Its thread is joined, not left to run on past the program's end.
  EXPECT_TRUE(test::eventually([] { return test::live_threads_named("ai-generation") == 0; }));
  const auto after = *state.service->get_state("t1");
  EXPECT_EQ(after.error->code, "416010");
  EXPECT_FALSE(after.is_generating);
  EXPECT_EQ(row(), before);
}

TEST_F(Providers, AProviderThatStallsMidAnswerTimesOutWithinAMinute) {
  net::testing::LoopbackServer provider([&](const RecordedRequest& r) {
    Reply reply = chat_stream(answer_for(kind_of(nlohmann::json::parse(r.body))));
    reply.pieces[2].first = 600s;  // the first half of the answer, then nothing
    return reply;
  });
  ChatLimits limits;
  // The limit is on silence between pieces: 300 ms is far above the 5 ms gaps of a normal reply
  // and far below the 600 s stall.
  limits.idle_timeout = 300ms;
  use_provider(provider.base_url(), limits);
  ASSERT_TRUE(state.service->start("t1", {"p-1", "m-1"}, "发言人"));
  ASSERT_TRUE(state.service->wait_idle(60s));
  const auto after = *state.service->get_state("t1");
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->code, "417010");
  EXPECT_FALSE(after.is_generating);
  EXPECT_FALSE(after.draft);  // a failed job's entry starts a fresh draft; its run is what is kept
  EXPECT_EQ(row(), "<none>");
  // The stall is ended about a minute after the last piece, as before the first.
  EXPECT_EQ(ChatLimits{}.idle_timeout, std::chrono::seconds(60));
}

// The maker's service: "thinking" and "delta" events, then "done" with the record id and model.
class Official : public Providers {
 protected:
  // The base SetUp comes first because it makes the pool and history used below. Account and AI
  // calls both go to the one fake server. The token expires 30 * 86400 = 2,592,000 seconds ahead,
  // so it outlasts the test.
  void SetUp() override {
    Providers::SetUp();
    auto tokens = *auth::AccessTokenRepository::create(dir.path(), std::make_shared<test::FakeSecretStore>());
    auto auth = std::make_shared<auth::AuthService>(tokens, *auth::ApiClient::create(service.base()));
    ASSERT_TRUE(auth->store_token_response({test::make_jwt(test::epoch_now() + 30 * 86400, "official"), "Bearer"},
                                           std::nullopt));
    auto client = std::make_shared<OfficialAiClient>(*auth::ApiClient::for_ai(service.base(), 65536), auth);
    state = AiContentModuleState::create(emitter, *pool, history, nullptr, client);
  }
  // The fake server, not the code under test, which is state.service.
  test::FakeAccountService service;
};

TEST_F(Official, ASectionedOfficialRunIsStoredWithoutOwnKeyFields) {
  // Twelve long lines: an outline and then several sections.
  history::TranscriptionResult t;
  t.task_id = "long";
  t.file_path = "/tmp/long.wav";
  t.file_name = "long.wav";
  std::string line;
  for (int i = 0; i < 1000; ++i) line += "字";
  for (std::uint64_t i = 0; i < 12; ++i) t.segments.push_back(history::TranscriptionSegment::make(i, i + 1, 1, line));
  ASSERT_TRUE(history->save(t));

  std::vector<std::string> seen;
  std::mutex seen_mutex;
  service.on("/v1/ai/chat/stream", [&](const RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body);
    const auto kind = kind_of(body);
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(fmt::format("{} {} {}", kind, body["model"].get<std::string>(),
                                 body["reasoningEffort"].get<std::string>()));
    }
    const auto event = [](std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; };
    Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    // The data of "done" is an array, unlike the objects before it. Its model name differs from
    // the requested one and is the name that gets stored.
    reply.pieces = {{0ms, event("thinking", R"({"text":"嗯"})")},
                    {0ms, event("delta", nlohmann::json{{"text", answer_for(kind)}}.dump())},
                    {0ms, event("done", R"(["long","deepseek-flash-1"])")}};
    return reply;
  });
  ASSERT_TRUE(state.service->start("long", {"pelmarotix", "deepseek-flash"}, "发言人"));
  ASSERT_TRUE(state.service->wait_idle(60s));

  const auto current = *state.service->get_state("long");
  ASSERT_FALSE(current.error) << current.error->code;
  const auto result = current.current_result.value();
  EXPECT_EQ(result.provider, AiProviderKind::Official);
  EXPECT_EQ(result.model, "deepseek-flash-1");
  EXPECT_FALSE(result.byok_provider_id);
  EXPECT_FALSE(result.byok_provider_name);
  EXPECT_EQ(result.scene, Scene::Meeting);
  // Read without the mutex, as no round is left to call the handler once wait_idle has returned.
  // The classify round comes last, after the sections.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "outline deepseek-flash low");
  EXPECT_EQ(seen[1], "section deepseek-flash none");
  EXPECT_EQ(seen.back(), "classify deepseek-flash none");
  EXPECT_EQ(to_json(result)["byok_provider_id"], nullptr);
}

}  // namespace
}  // namespace pmx::ai_content
