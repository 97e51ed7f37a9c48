/*
 * Tests ByokService directly, without the command layer, over a real settings file and FakeKeys.
 * The fixture stores a provider p-1 whose key lies in the key store under ref-1; tests change
 * either side and then ask the service for a new caller. They cover the order of the checks before
 * a call, the parameter string, one call to a loopback server, and what remains after a deletion
 * that fails.
 */
#include "ai_content/byok_service.hpp"

#include <gtest/gtest.h>

#include "ai_content/fake_keys.hpp"
#include "auth/account_fixture.hpp"
#include "common/runtime.hpp"
#include "support/net/loopback_server.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;

using fakes::FakeKeys;

class Byok : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = *settings::SettingsManager::with_bundled_models(dir.path(), false);
    AiSettings ai = settings->ai_settings();
    ProviderConfig p;
    p.id = "p-1";
    p.name = "Mine";
    p.api_base_url = "https://api.example.com/v1";
    p.models = {{"m-1", "M 1"}};
    p.credential_ref = "ref-1";
    // Appended behind the built-ins, so back() means p-1 in edit() and in the deletion test.
    ai.byok.providers.push_back(p);
    ASSERT_TRUE(settings->update_ai(ai));
    keys->items["ref-1"] = "sk-1";
    service = std::make_shared<ByokService>(settings, keys, runtime);
  }
  void TearDown() override { runtime->shutdown(); }
  // Writes through the settings manager and not through the service, so a test can store values
  // the service refuses, such as an address with a user name in it.
  void edit(const std::function<void(ProviderConfig&)>& change) {
    AiSettings ai = settings->ai_settings();
    change(ai.byok.providers.back());
    ASSERT_TRUE(settings->update_ai(ai));
  }
  std::string code_of(const ModelSelection& selection) {
    auto c = service->caller(selection);
    return c ? "ok" : std::string(c.error().code());
  }

  test::ScratchDir dir{"account"};
  std::shared_ptr<settings::SettingsManager> settings;
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
  std::shared_ptr<ByokService> service;
};

TEST_F(Byok, TheSystemPromptIsPinned) {
  // size() counts UTF-8 bytes, not characters, so most of the Chinese characters count as three.
  EXPECT_EQ(kByokSystemPrompt.size(), 480u);
  EXPECT_TRUE(kByokSystemPrompt.ends_with("不调用工具。\n"));
}

TEST_F(Byok, CallersAreCheckedInOrder) {
  EXPECT_EQ(code_of({"nope", "m-1"}), "417002");
  EXPECT_EQ(code_of({"p-1", "nope"}), "417002");
  EXPECT_EQ(code_of({"p-1", "m-1"}), "ok");

  keys->items["ref-1"] = "   ";
  EXPECT_EQ(code_of({"p-1", "m-1"}), "417003");
  // A key with a line break or a NUL cannot go into a header and is treated as missing. The length
  // 3 is needed because the constructor would otherwise stop at the NUL and yield just "s".
  for (const std::string& bad : {std::string("sk\r\n"), std::string("sk\n"), std::string("s\0k", 3)}) {
    keys->items["ref-1"] = bad;
    EXPECT_EQ(code_of({"p-1", "m-1"}), "417003");
  }
  keys->items.erase("ref-1");
  EXPECT_EQ(code_of({"p-1", "m-1"}), "417003");
  // The entry is absent at this point, yet the answer changes to 417004: a store that cannot be
  // read is not the same as a key that is not there.
  keys->fail_reads = true;
  EXPECT_EQ(code_of({"p-1", "m-1"}), "417004");

  // A hand-edited address is refused before any key is read.
  keys->fail_reads = false;
  edit([](ProviderConfig& p) { p.api_base_url = "https://u@api.example.com"; });
  const int before = keys->calls;
  // The model is unknown as well, but 417001 wins, so the address is checked before the model. The
  // unchanged count shows that the key store was not asked.
  EXPECT_EQ(code_of({"p-1", "nope"}), "417001");
  EXPECT_EQ(keys->calls, before);
  edit([](ProviderConfig& p) {
    p.api_base_url = "https://api.example.com/v1";
    p.credential_ref.reset();
  });
  EXPECT_EQ(code_of({"p-1", "m-1"}), "417003");
  // Without a reference there is nothing to look up, so this refusal does not touch the key store
  // either.
  EXPECT_EQ(keys->calls, before);
}

TEST_F(Byok, TheFingerprintFollowsAddressAndLimitOnly) {
  // Asks for a new caller each time, so that the string reflects the settings as they are after
  // the last edit.
  const auto fingerprint = [&] { return (*service->caller({"p-1", "m-1"}))->params(); };
  const auto first = fingerprint();
  EXPECT_EQ(first,
            R"({"config":{"max_output_tokens":null,"output_token_parameter":"max_completion_tokens","reasoning_effort":"default"},"url":"https://api.example.com/v1"})");
  keys->items["ref-1"] = "sk-other";
  edit([](ProviderConfig& p) { p.models.push_back({"m-2", "M 2"}); });
  EXPECT_EQ(fingerprint(), first);
  edit([](ProviderConfig& p) { p.api_base_url = "https://api.example.com/v2"; });
  EXPECT_NE(fingerprint(), first);
  // Taken again after the address change, so that the next comparison shows the effect of the
  // token limit alone.
  const auto second = fingerprint();
  edit([](ProviderConfig& p) { p.config.max_output_tokens = 100; });
  EXPECT_NE(fingerprint(), second);
}

TEST_F(Byok, ACallSendsTheSystemPromptAndTheStoredKey) {
  // Declared before the server, whose handler writes to it, so it is destroyed after the server.
  std::optional<net::testing::RecordedRequest> seen;
  net::testing::LoopbackServer provider([&](const net::testing::RecordedRequest& r) {
    seen = r;
    return net::testing::ScriptedReply::json(200, R"({"choices":[{"message":{"content":"OK"},"finish_reason":"stop"}]})");
  });
  edit([&](ProviderConfig& p) { p.api_base_url = provider.base_url(); });
  auto caller = service->caller({"p-1", "m-1"});
  ASSERT_TRUE(caller);
  const std::vector<ChatMessage> messages = {{"user", "hi"}};
  auto out = (*caller)->call(messages, RoundEffort::High, {}, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, "OK");
  EXPECT_EQ(out->provider_name, "Mine");
  EXPECT_EQ(seen->header("authorization"), "Bearer sk-1");
  const auto body = nlohmann::json::parse(seen->body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kByokSystemPrompt));
  // The call asks for High while the provider's configuration keeps its default effort; the body
  // has no such field, so the effort of the call is not passed on.
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

TEST_F(Byok, ADeletionWhoseSaveFailsPutsTheKeyBack) {
  AiSettings next = settings->ai_settings();
  next.byok.providers.back().credential_ref.reset();
  // A non-empty directory where settings.json is renamed makes every save fail.
  std::filesystem::remove(settings->path());
  std::filesystem::create_directories(settings->path() / "occupied");
  auto failed = service->persist_deletion(next, std::string("ref-1"));
  EXPECT_EQ(failed.error().code(), "417005");
  // The key is taken out before the settings are saved; when that save fails, it is written back
  // under the same reference.
  EXPECT_EQ(keys->items["ref-1"], "sk-1");
  keys->fail_saves = true;
  failed = service->persist_deletion(next, std::string("ref-1"));
  EXPECT_EQ(failed.error().code(), "417015");
  // Now the write-back fails too. The key is lost while the saved settings still refer to it, and
  // 417015 sets this apart from the undone deletion with 417005.
  EXPECT_FALSE(keys->items.contains("ref-1"));

  // Frees the path and restores the key, so the same deletion can be shown to succeed from the
  // starting state.
  std::filesystem::remove_all(settings->path());
  keys->fail_saves = false;
  keys->items["ref-1"] = "sk-1";
  ASSERT_TRUE(service->persist_deletion(next, std::string("ref-1")));
  EXPECT_FALSE(keys->items.contains("ref-1"));
  EXPECT_FALSE(settings->ai_settings().byok.providers.back().credential_ref.has_value());
}

}  // namespace
}  // namespace pmx::ai_content
