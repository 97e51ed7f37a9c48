// The provider page's commands through the dispatcher, over a real settings
// file, an in-memory key store and a loopback provider.
#include "ai_content/byok_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_content/byok_service.hpp"
#include "ai_content/fake_keys.hpp"
#include "auth/account_fixture.hpp"
#include "support/net/loopback_server.hpp"
#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;
using fakes::FakeKeys;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using Reply = net::testing::ScriptedReply;

// TearDown looks for exactly this text in the captured log, so a test that types another key, such
// as "sk-old", is not covered by that scan.
const std::string kKey = "sk-secret-7731";

// The provider's answer when a test sets no script: a whole, unstreamed completion that ends with
// "stop".
Reply answer_ok() {
  return Reply::json(200, R"({"model":"m","choices":[{"message":{"content":"OK"},"finish_reason":"stop"}]})");
}

// Runs the commands against a ByokService built from a scratch settings file, FakeKeys and a
// loopback provider. The order of the members matters: they are built from top to bottom and
// destroyed in reverse, so the mutex, the request list and the script exist before the provider
// can call on_request, and are still there until the provider is gone.
class ByokCommands : public ::testing::Test {
 protected:
  ByokCommands() : provider([this](const RecordedRequest& r) { return on_request(r); }) {}

  void SetUp() override {
    settings = *settings::SettingsManager::with_bundled_models(dir.path(), false);
    ChatLimits limits;
    // The limit is copied here and not in the constructor, because SetUp runs after the
    // constructors of derived fixtures; that is how they can shorten it by assigning probe.
    limits.probe_timeout = probe;
    service = std::make_shared<ByokService>(settings, keys, runtime, limits);
    h.registry().manage(std::make_shared<ByokModuleState>(ByokModuleState{service}));
    register_byok_commands(h.table());
  }
  void TearDown() override {
    runtime->shutdown();
    // Applies to each test of this fixture and of those derived from it: a command that writes
    // kKey to the log fails the test, even if its answer was right.
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find(kKey), std::string::npos) << m;
  }

  // The script is called with the mutex held, so a script must not call seen(), which would lock
  // the same non-recursive mutex again. The request is recorded first and is therefore visible
  // even if its answer is delayed.
  Reply on_request(const RecordedRequest& r) {
    std::lock_guard guard(mutex);
    requests.push_back(r);
    return script ? script(r) : answer_ok();
  }
  // Returns a copy made under the lock, so a test can look through it while the provider goes on
  // recording.
  std::vector<RecordedRequest> seen() {
    std::lock_guard guard(mutex);
    return requests;
  }

  // The code of a rejected call, or "ok".
  std::string code(const test::Answer& a) { return a.resolved ? "ok" : a.value().value("code", a.text); }

  // A valid custom provider with one model whose name is left blank on purpose. Without an id the
  // form creates a new provider; with one it changes the saved provider of that id.
  Json form(std::optional<std::string> id = std::nullopt) {
    Json input = {{"name", "Mine"}, {"api_base_url", provider.base_url() + "/v1"}, {"models", {{{"id", "m-1"}, {"name", ""}}}}};
    if (id) input["id"] = *id;
    return input;
  }
  // For saves that must succeed; it returns the saved provider's view, including the id given to
  // it. Tests of refusals dispatch the command themselves, because this helper would count a
  // refusal as a test failure.
  Json save(Json input) {
    auto a = h.dispatch("save_byok_provider", {{"input", std::move(input)}});
    EXPECT_TRUE(a.resolved) << a.text;
    return a.value();
  }
  Json ai_view() { return h.dispatch("get_ai_settings").value(); }
  void break_settings_file() {
    // A non-empty directory where settings.json is renamed makes every save fail.
    std::filesystem::remove(settings->path());
    std::filesystem::create_directories(settings->path() / "occupied");
  }

  // Long enough to stay out of the way in ordinary tests; the two derived fixtures lower it.
  std::chrono::milliseconds probe = 30s;
  test::LogCapture logs;
  test::ScratchDir dir{"account"};
  std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::function<Reply(const RecordedRequest&)> script;
  LoopbackServer provider;
  std::shared_ptr<settings::SettingsManager> settings;
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 2);
  std::shared_ptr<ByokService> service;
  test::DispatchHarness h;
};

TEST_F(ByokCommands, AFreshFileShowsTheTwoBuiltInsWithoutKeys) {
  const auto view = ai_view();
  EXPECT_TRUE(view["default_model"].is_null());
  const auto& providers = view["byok"]["providers"];
  ASSERT_EQ(providers.size(), 2u);
  std::vector<std::string> keys_of_view;
  // The expected names are not in alphabetical order, so the comparison pins the order in which
  // the view lists its fields as well as their set.
  for (const auto& [k, v] : providers[0].items()) keys_of_view.push_back(k);
  EXPECT_EQ(keys_of_view, (std::vector<std::string>{"id", "preset_id", "is_builtin", "name", "protocol", "api_base_url",
                                                    "models", "config", "has_api_key"}));
  EXPECT_EQ(providers[0]["preset_id"], "deepseek");
  EXPECT_EQ(providers[1]["preset_id"], "openai");
  for (const auto& p : providers) {
    EXPECT_EQ(p["is_builtin"], true);
    EXPECT_EQ(p["has_api_key"], false);
  }
  const auto presets = h.dispatch("list_byok_presets");
  EXPECT_EQ(presets.value().size(), 2u);
  EXPECT_EQ(presets.value()[1]["config"]["output_token_parameter"], "max_completion_tokens");
}

TEST_F(ByokCommands, DefaultModelMustNameAnExistingModel) {
  const auto saved = save(form());
  const std::string id = saved["id"];
  struct Case {
    Json selection;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"provider_id", "pelmarotix"}, {"model_id", "deepseek-flash"}}, "ok"},
      {{{"provider_id", "pelmarotix"}, {"model_id", "deepseek-max"}}, "417002"},
      {{{"provider_id", id}, {"model_id", "m-2"}}, "417002"},
      {{{"provider_id", "gone"}, {"model_id", "m-1"}}, "417002"},
      // A provider without a key may still be the default.
      {{{"provider_id", id}, {"model_id", "m-1"}}, "ok"},
  };
  Json expected_default = nullptr;
  for (const auto& c : cases) {
    const auto a = h.dispatch("set_default_ai_model", {{"selection", c.selection}});
    EXPECT_EQ(code(a), c.code) << c.selection;
    // Remembers the last accepted selection, so that a refusal is checked to leave the default
    // alone. The first case sets "deepseek-flash", the three 417002 cases must keep it, and the
    // last case replaces it with "m-1" of the saved provider.
    if (a.resolved) expected_default = c.selection;
    EXPECT_EQ(ai_view()["default_model"], expected_default);
  }
}

TEST_F(ByokCommands, SavingKeepsKeysInTheStoreAndMakesTheFirstKeyedModelTheDefault) {
  // Without a key: stored without reference, default untouched, the blank
  // model name replaced by its id.
  const auto plain = save(form());
  EXPECT_EQ(plain["has_api_key"], false);
  EXPECT_EQ(plain["is_builtin"], false);
  EXPECT_EQ(plain["models"], Json::parse(R"([{"id":"m-1","name":"m-1"}])"));
  EXPECT_TRUE(ai_view()["default_model"].is_null());
  EXPECT_TRUE(keys->items.empty());
  EXPECT_TRUE(logs.contains("provider_saved provider_id=" + plain["id"].get<std::string>() +
                            " model_count=1 key_replaced=false"));

  // With a key: one entry under a fresh reference, and the default follows.
  auto input = form(plain["id"].get<std::string>());
  input["api_key"] = kKey;
  const auto keyed = save(input);
  EXPECT_EQ(keyed["has_api_key"], true);
  // The view says only that there is a key. The reference under which it is stored stays out of
  // the answer and is read from the settings below.
  EXPECT_FALSE(keyed.contains("credential_ref"));
  ASSERT_EQ(keys->items.size(), 1u);
  const std::string ref = keys->items.begin()->first;
  EXPECT_EQ(keys->items[ref], kKey);
  EXPECT_EQ(settings->ai_settings().byok.providers.back().credential_ref, ref);
  EXPECT_EQ(ai_view()["default_model"], Json({{"provider_id", keyed["id"]}, {"model_id", "m-1"}}));

  // A second key overwrites the same entry.
  input["api_key"] = "  sk-other  ";
  save(input);
  EXPECT_EQ(keys->items.size(), 1u);
  // The blanks around the key survive both in the store and in the revealed value: a key is kept
  // as it was typed, not trimmed.
  EXPECT_EQ(keys->items[ref], "  sk-other  ");
  EXPECT_EQ(h.dispatch("reveal_byok_api_key", {{"providerId", keyed["id"]}}).value(), "  sk-other  ");

  // Refusals change nothing.
  EXPECT_EQ(code(h.dispatch("save_byok_provider", {{"input", form("missing")}})), "417002");
  auto bad = form();
  bad["api_base_url"] = "ftp://example.com";
  EXPECT_EQ(code(h.dispatch("save_byok_provider", {{"input", bad}})), "417001");
  // The id is logged as Some("…") when the form carried one and as None when it did not. An
  // unknown id is refused with 417002 and does not create a provider under that id; the ftp
  // address gives 417001.
  EXPECT_TRUE(logs.contains(R"(provider_save_failed provider_id=Some("missing") code=417002)"));
  EXPECT_TRUE(logs.contains("provider_save_failed provider_id=None code=417001"));
  // Two built-ins and one custom provider: the three successful saves used the same provider, and
  // neither refused form added another.
  EXPECT_EQ(ai_view()["byok"]["providers"].size(), 3u);
}

// A save with a key writes to the key store first and to the settings file second, so a failing
// file leaves a key to undo. The codes tell the outcomes apart: 417005 when the undo worked,
// 417016 when the undo failed too, and 417004 when the key could not be written in the first
// place.
TEST_F(ByokCommands, AFailedSaveUndoesTheKey) {
  auto input = form();
  input["api_key"] = "sk-old";
  const std::string id = save(input)["id"];
  const std::string ref = keys->items.begin()->first;
  // Taken before the file is broken. The settings file is gone afterwards, so the later comparison
  // shows that the manager did not take over the edit whose save failed.
  const auto before = settings->ai_settings();
  break_settings_file();

  // The previous key is written back.
  input = form(id);
  input["api_key"] = "sk-new";
  EXPECT_EQ(code(h.dispatch("save_byok_provider", {{"input", input}})), "417005");
  EXPECT_EQ(keys->items[ref], "sk-old");
  EXPECT_EQ(settings->ai_settings(), before);

  // A new provider's key is removed again.
  auto fresh = form();
  fresh["api_key"] = "sk-fresh";
  EXPECT_EQ(code(h.dispatch("save_byok_provider", {{"input", fresh}})), "417005");
  // The entry left is the one under ref; the key of the refused new provider is no longer in the
  // store.
  EXPECT_EQ(keys->items.size(), 1u);

  // The undo itself fails: the key under the reference is removed.
  keys->fail_saves_after = 1;
  // The write of "sk-new" gets through and the write-back of "sk-old" fails. The entry is then
  // deleted, so that the unsaved new key does not stay behind under a reference the old settings
  // still use.
  EXPECT_EQ(code(h.dispatch("save_byok_provider", {{"input", input}})), "417016");
  EXPECT_FALSE(keys->items.contains(ref));

  // A key that cannot be written leaves nothing behind.
  keys->fail_saves_after.reset();
  keys->fail_saves = true;
  // Frees the path of the settings file, which leaves the key store as the only failing part and
  // ties 417004 to it.
  std::filesystem::remove_all(settings->path());
  EXPECT_EQ(code(h.dispatch("save_byok_provider", {{"input", fresh}})), "417004");
  EXPECT_TRUE(keys->items.empty());
}

TEST_F(ByokCommands, DeletingProvidersAndKeys) {
  auto input = form();
  input["api_key"] = kKey;
  const std::string id = save(input)["id"];
  // The built-ins come first in the list and a saved provider is appended, so index 0 is a
  // built-in here and index 2 further down is the custom one.
  const std::string builtin = ai_view()["byok"]["providers"][0]["id"];

  // A built-in refuses deletion with a code of its own, 417014, while an unknown id gives 417002.
  // The count of three then shows that neither attempt changed the list.
  EXPECT_EQ(code(h.dispatch("delete_byok_provider", {{"providerId", builtin}})), "417014");
  EXPECT_EQ(code(h.dispatch("delete_byok_provider", {{"providerId", "gone"}})), "417002");
  EXPECT_EQ(ai_view()["byok"]["providers"].size(), 3u);

  // A key removed outside the program still shows as there, but cannot be revealed.
  const auto saved_items = keys->items;
  keys->items.clear();
  // has_api_key follows the reference in the settings and not the content of the key store, which
  // is why it stays true after the store was emptied; only revealing the key notices the loss.
  EXPECT_EQ(ai_view()["byok"]["providers"][2]["has_api_key"], true);
  EXPECT_EQ(code(h.dispatch("reveal_byok_api_key", {{"providerId", id}})), "417003");
  keys->items = saved_items;
  // A key made of blanks is treated like a missing one and gives the same 417003.
  keys->items.begin()->second = "   ";
  EXPECT_EQ(code(h.dispatch("reveal_byok_api_key", {{"providerId", id}})), "417003");

  // Deleting the key of a provider without one succeeds.
  const auto no_key = h.dispatch("delete_byok_api_key", {{"providerId", builtin}});
  EXPECT_EQ(no_key.value()["has_api_key"], false);
  const auto dropped = h.dispatch("delete_byok_api_key", {{"providerId", id}});
  EXPECT_EQ(dropped.value()["has_api_key"], false);
  EXPECT_TRUE(keys->items.empty());
  EXPECT_TRUE(logs.contains("key_deleted provider_id=" + id));

  // Deleting the default provider clears the default.
  keys->items.clear();
  input = form(id);
  input["api_key"] = kKey;
  save(input);
  // Checked first, so that the null after the deletion can only come from the deletion and not
  // from a default that was never set.
  ASSERT_EQ(ai_view()["default_model"]["provider_id"], id);
  EXPECT_TRUE(h.dispatch("delete_byok_provider", {{"providerId", id}}).resolved);
  EXPECT_TRUE(ai_view()["default_model"].is_null());
  // Deleting a provider also removes its key; otherwise the store would keep an entry that no
  // provider refers to.
  EXPECT_TRUE(keys->items.empty());
  EXPECT_EQ(ai_view()["byok"]["providers"].size(), 2u);
  EXPECT_TRUE(logs.contains("provider_deleted provider_id=" + id));
}

TEST_F(ByokCommands, ConnectionTestSendsOneShortRequestAndStoresNothing) {
  auto input = Json{{"api_base_url", provider.base_url() + "/v1"}, {"api_key", kKey}, {"model", {{"id", "m-1"}, {"name", "M"}}}};
  const auto before = settings->ai_settings();
  const auto ok = h.dispatch("test_byok_connection", {{"input", input}});
  ASSERT_TRUE(ok.resolved) << ok.text;
  // The form named no saved provider, so the answer has null here, and the key that was typed is
  // the one sent.
  EXPECT_EQ(ok.value()["provider_id"], nullptr);
  EXPECT_EQ(ok.value()["model_id"], "m-1");
  EXPECT_TRUE(ok.value()["elapsed_ms"].is_number_unsigned());
  const auto sent = seen();
  // Exactly one request: a connection test neither lists the models first nor repeats the call.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kKey);
  const auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"content":"请简短回复用户。","role":"system"},{"content":"连接测试：请回复 OK。","role":"user"}])"));
  EXPECT_EQ(settings->ai_settings(), before);
  EXPECT_TRUE(keys->items.empty());
  EXPECT_TRUE(logs.contains(R"(test_completed provider_id=None model="m-1" elapsed_ms=)"));

  // The stored key of a saved provider is used when none is typed.
  auto saved_form = form();
  saved_form["api_key"] = kKey;
  const std::string id = save(saved_form)["id"];
  input.erase("api_key");
  input["provider_id"] = id;
  EXPECT_EQ(code(h.dispatch("test_byok_connection", {{"input", input}})), "ok");

  struct Case {
    std::string what;
    Json input;
    std::string code;
  };
  // These inputs have several things wrong at once, so the code reveals which check comes first.
  // "unknown" has a vanished provider, a bad address and no typed key, and answers 417002;
  // "unsaved_bad_url" has a bad address and no key, and answers 417001; "unsaved" lacks only the
  // key and answers 417003.
  auto unknown = input;
  unknown["provider_id"] = "gone";
  unknown["api_base_url"] = "not a url";
  auto unsaved = input;
  unsaved.erase("provider_id");
  auto unsaved_bad_url = unsaved;
  unsaved_bad_url["api_base_url"] = "https://u@h";
  const std::vector<Case> cases = {
      {"a vanished provider is looked up before the form is checked", unknown, "417002"},
      {"a bad form is refused before the key is looked for", unsaved_bad_url, "417001"},
      {"an unsaved form without key", unsaved, "417003"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(h.dispatch("test_byok_connection", {{"input", c.input}})), c.code) << c.what;
  EXPECT_TRUE(logs.contains(R"(test_failed provider_id=Some("gone") model="m-1" elapsed_ms=)"));

  // The input still names the saved provider, so the address and key checks pass and 417006 comes
  // from the provider's own refusal.
  script = [](const RecordedRequest&) { return Reply::json(401, "{}"); };
  EXPECT_EQ(code(h.dispatch("test_byok_connection", {{"input", input}})), "417006");
}

// A separate fixture value: the whole-test limit is short here.
class ByokSilentProvider : public ByokCommands {
 protected:
  // Far below the 60 s the provider stays silent in the test, so it is this limit that ends the
  // wait.
  ByokSilentProvider() { probe = 1500ms; }
};

TEST_F(ByokSilentProvider, TestAndListingEndAtTheirLimit) {
  script = [](const RecordedRequest&) {
    Reply r = Reply::json(200, "{}");
    r.delay_before_head = 60s;
    return r;
  };
  const Json test_input = {{"api_base_url", provider.base_url()}, {"api_key", kKey}, {"model", {{"id", "m"}, {"name", "m"}}}};
  const auto tested = h.dispatch("test_byok_connection", {{"input", test_input}});
  EXPECT_EQ(code(tested), "417010");
  // The answer of a failed test leaves the time out; it is found in the test_failed log line
  // instead.
  EXPECT_FALSE(tested.value().contains("elapsed_ms"));
  const Json list_input = {{"api_base_url", provider.base_url()}, {"api_key", kKey}};
  // Listing models runs under the same shortened limit as the connection test and ends with the
  // same code.
  EXPECT_EQ(code(h.dispatch("list_byok_models", {{"input", list_input}})), "417010");
}

class ByokHangingProvider : public ByokCommands {
 protected:
  // Leaves time for two other commands to finish while both tests still hang, and yet ends the
  // tests well before the provider's 60 s delay is over.
  ByokHangingProvider() { probe = 5s; }
};

// The network wait holds no lock: other commands go on beside two hanging tests.
TEST_F(ByokHangingProvider, OtherCommandsAnswerWhileTwoTestsWait) {
  script = [](const RecordedRequest&) {
    Reply r = Reply::json(200, "{}");
    r.delay_before_head = 60s;
    return r;
  };
  const Json input = {{"api_base_url", provider.base_url()}, {"api_key", kKey}, {"model", {{"id", "m"}, {"name", "m"}}}};
  auto first = h.dispatch_async("test_byok_connection", {{"input", input}});
  auto second = h.dispatch_async("test_byok_connection", {{"input", input}});
  // Both requests must have reached the provider before going on; otherwise the commands below
  // might run before the tests had started to wait, and would prove nothing.
  ASSERT_TRUE(provider.wait_for_requests(2, 30s));
  const auto settings_answer = h.dispatch("get_ai_settings");
  EXPECT_TRUE(settings_answer.resolved);
  auto saved = form();
  saved["api_key"] = "sk-x";
  EXPECT_TRUE(h.dispatch("save_byok_provider", {{"input", saved}}).resolved);
  // The first test is still waiting, so the settings query and the save were answered beside it
  // and not after it. The get() calls below then block until the 5 s limit ends each test.
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(code(first.get()), "417010");
  EXPECT_EQ(code(second.get()), "417010");
}

TEST_F(ByokCommands, ModelListingChoosesItsKeyThenAsksTheProvider) {
  script = [](const RecordedRequest&) {
    return Reply::json(200, R"({"object":"list","data":[{"id":"b"},{"id":" a "},{"id":"b"},{"id":""},{"id":"ab","owned_by":"x"}]})");
  };
  auto keyed = form();
  keyed["api_key"] = kKey;
  const std::string id = save(keyed)["id"];
  // No key is typed, so the stored one must be used. The slash at the end of the address must not
  // be doubled: "/v1/" still leads to "/v1/models".
  const Json by_provider = {{"provider_id", id}, {"api_base_url", provider.base_url() + "/v1/"}};
  const auto listed = h.dispatch("list_byok_models", {{"input", by_provider}});
  ASSERT_TRUE(listed.resolved) << listed.text;
  // Ids are trimmed, empty and repeated ones dropped, and the rest sorted: "b", " a ", "b", "" and
  // "ab" become a, ab, b. The id also serves as the name, and further fields such as owned_by are
  // left out.
  EXPECT_EQ(listed.value(), Json::parse(R"([{"id":"a","name":"a"},{"id":"ab","name":"ab"},{"id":"b","name":"b"}])"));
  EXPECT_EQ(seen().back().target, "/v1/models");
  EXPECT_EQ(seen().back().header("authorization"), "Bearer " + kKey);

  struct Case {
    std::string what;
    Json input;
    std::string code;
  };
  const std::string base = provider.base_url();
  // A typed key does not spare the provider lookup, so "gone" is still 417002. A key that is typed
  // but blank, or that holds a line break which would end its header line, is bad input (417001),
  // whereas no key at all is 417003.
  const std::vector<Case> cases = {
      {"typed key, unknown provider", {{"provider_id", "gone"}, {"api_base_url", base}, {"api_key", "sk"}}, "417002"},
      {"key of spaces", {{"api_base_url", base}, {"api_key", "   "}}, "417001"},
      {"key with a line break", {{"api_base_url", base}, {"api_key", "sk\r\nX-Evil: 1"}}, "417001"},
      {"neither key nor provider", {{"api_base_url", base}, {"api_key", nullptr}}, "417003"},
      {"address that does not normalise", {{"api_base_url", "https://h/chat/completions"}, {"api_key", "sk"}}, "417001"},
  };
  // Counted after the successful listing, to show that each refused form is turned away before a
  // request goes out.
  const auto count = seen().size();
  for (const auto& c : cases) EXPECT_EQ(code(h.dispatch("list_byok_models", {{"input", c.input}})), c.code) << c.what;
  EXPECT_EQ(seen().size(), count);

  script = [](const RecordedRequest&) { return Reply::json(401, "{}"); };
  EXPECT_EQ(code(h.dispatch("list_byok_models", {{"input", by_provider}})), "417006");
  // An id that is a number makes the whole answer invalid, unlike the empty id above, which is
  // merely skipped.
  script = [](const RecordedRequest&) { return Reply::json(200, R"({"data":[{"id":42}]})"); };
  EXPECT_EQ(code(h.dispatch("list_byok_models", {{"input", by_provider}})), "417011");
}

TEST_F(ByokCommands, ClosedInputsRefuseUnknownKeysBeforeTheCommandRuns) {
  struct Case {
    std::string command;
    Json input;
  };
  const Json model = {{"id", "m"}, {"name", "m"}};
  // Each input breaks the shape of the arguments: a key the command does not know (name, models,
  // extra), a null config, or no api_base_url. Null is refused for config although an empty object
  // is accepted at the end of this test.
  const std::vector<Case> cases = {
      {"test_byok_connection", {{"api_base_url", "https://h"}, {"model", model}, {"name", "x"}}},
      {"test_byok_connection", {{"api_base_url", "https://h"}, {"model", model}, {"config", nullptr}}},
      {"test_byok_connection", {{"model", model}}},
      {"list_byok_models", {{"api_base_url", "https://h"}, {"models", Json::array()}}},
      {"save_byok_provider", {{"name", "n"}, {"api_base_url", "https://h"}, {"models", Json::array()}, {"extra", 1}}},
  };
  for (const auto& c : cases) {
    const auto a = h.dispatch(c.command, {{"input", c.input}});
    EXPECT_FALSE(a.resolved) << c.input;
    EXPECT_TRUE(a.value().is_string()) << a.text;  // an argument failure, not an error record
  }
  EXPECT_TRUE(seen().empty());
  // `config` {} reads as the defaults.
  const auto a = h.dispatch("test_byok_connection",
                            {{"input", {{"api_base_url", provider.base_url()}, {"api_key", "sk"}, {"model", model}, {"config", Json::object()}}}});
  EXPECT_TRUE(a.resolved) << a.text;
}

}  // namespace
}  // namespace pmx::ai_content
