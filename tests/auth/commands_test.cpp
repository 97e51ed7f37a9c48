/*
 * Drives the account and profile commands end to end, from dispatched JSON arguments to the answer
 * text, with the account service, the secret store and the analytics server replaced by local
 * fakes. A test scripts the service's reply, dispatches a command and then compares what that left
 * behind: the answer, the request the service received, the token and profile files, the stored
 * secret, the log and the analytics event. The analytics spy is shared by the whole process, so a
 * test takes its event count before the dispatch and looks only past that point. The other state
 * belongs to the fixture and starts fresh for each test.
 */
#include "auth/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "analytics/analytics.hpp"
#include "auth/account_fixture.hpp"
#include "auth/auth_service.hpp"
#include "common/atomic_file.hpp"
#include "common/runtime.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"
#include "user/commands.hpp"
#include "user/user_info_service.hpp"

namespace pmx::auth {
namespace {

using namespace std::chrono_literals;
using test::make_jwt;
using Reply = net::testing::ScriptedReply;

// The process's one analytics pipeline, uploading to a spy every few ms.
class AnalyticsSpy {
 public:
  static AnalyticsSpy& get() {
    // A function-local static is built on first use and kept until the process ends, so the
    // analytics pipeline is started once however many tests run, and events of earlier tests stay
    // in the list.
    static AnalyticsSpy spy;
    return spy;
  }
  // The properties of the first event of that name queued after `since`
  // events had been seen, waiting for it; null when none came.
  nlohmann::json wait_event(const std::string& name, std::size_t since) {
    // Delivery is asynchronous, so this polls every 10 ms and gives up after 20 s. The null
    // returned then differs from the expected object, so a lost event shows up as a failed
    // comparison in the caller.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = events();
      // Starting at `since` skips events of the same name left by earlier steps. With 3 events
      // seen before, the search begins at index 3, the first new one.
      for (std::size_t i = since; i < all.size(); ++i)
        if (all[i]["name"] == name) return nlohmann::json::parse(all[i]["props"].dump());
      std::this_thread::sleep_for(10ms);
    }
    return nlohmann::json();
  }
  std::size_t count() const { return events().size(); }
  // Lets queued events reach the spy, then the names seen after `since`.
  std::vector<std::string> names_after(std::size_t since) {
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> out;
    const auto all = events();
    for (std::size_t i = since; i < all.size(); ++i) out.push_back(all[i]["name"]);
    return out;
  }

 private:
  // The server is built in the initializer list because its address is needed for the options
  // below. The lambda answers each batch with the same success body, whatever was sent.
  AnalyticsSpy() : server_([](const auto&) { return Reply::json(200, R"({"code":0})"); }) {
    analytics::Options options;
    options.base_url = server_.base_url();
    options.flush_interval = 10ms;
    analytics::start({true, "install"}, options);
  }
  // Flattens the uploaded batches into one list, in the order of the requests and then of the
  // events within each. The list is rebuilt from the recorded requests on every call and only
  // grows at its end, which is what makes an earlier count usable as an index.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& r : server_.requests()) {
      const Json batch = Json::parse(r.body);
      for (const auto& e : batch["events"]) out.push_back(e);
    }
    return out;
  }
  net::testing::LoopbackServer server_;
};

// Wires the real auth and user modules to the fakes. Members are destroyed in reverse order, so
// the harness `h`, declared last, goes first, while the service, store and directory its modules
// work with still exist.
class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    AnalyticsSpy::get();
    register_auth_commands(h.table());
    user::register_user_commands(h.table());
    auto auth = AuthModuleState::create(dir.path(), service.base(), store);
    ASSERT_TRUE(auth);
    // The fixture and the registry share this one state, so a token stored through `sign_in` is
    // what the dispatched commands then find.
    auth_state = std::make_shared<AuthModuleState>(std::move(*auth));
    h.registry().manage(auth_state);
    auto users = user::UserModuleState::create(dir.path());
    ASSERT_TRUE(users);
    h.registry().manage(std::make_shared<user::UserModuleState>(std::move(*users)));
    // The commands start their profile sync on this runtime. It is registered like the module
    // states, and the fixture keeps its own pointer so that `TearDown` can shut it down.
    h.registry().manage(background);
    // A successful sign-in triggers a profile fetch, so every test gets a working reply by
    // default. A test that needs another outcome scripts the same path again.
    service.on("/v1/users/info", 200, profile_reply);
  }
  void TearDown() override {
    // Comes before the log scan, so that background work is told to stop before the messages are
    // read.
    background->shutdown();
    // Nothing secret reaches the log, whatever the test did.
    for (const auto& m : logs.messages()) {
      for (const auto& secret : secrets) EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }

  std::filesystem::path token_file() const { return dir.path() / "access_token.json"; }
  std::filesystem::path profile_file() const { return dir.path() / "user_info.json"; }
  // Signs in without a login request by handing the token straight to the service, so the request
  // lists of the fake service stay empty. A failed assertion leaves only this helper; the calling
  // test carries on.
  void sign_in(const std::string& value, std::string type = "Bearer") {
    ASSERT_TRUE(auth_state->service->store_token_response({value, std::move(type)}, std::nullopt));
  }
  // The profile is written by a background task after the command has answered, so its file has to
  // be waited for.
  bool wait_for_file(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Expires 30 days ahead (30 * 86400 = 2592000 seconds), so it stays valid for the whole run. It
  // is declared before `secrets`, whose initializer copies it.
  const std::string token = make_jwt(test::epoch_now() + 30 * 86400, "user-token");
  const std::string profile_reply = test::ok_envelope(
      {{"id", "u-1"}, {"email", "a@b.c"}, {"nickname", "N"}, {"level", 2}, {"plan", "pro"}, {"phone", nullptr}});
  // `TearDown` looks for these texts in every log message. A test that brings in another secret
  // must append it here, or the scan will not cover it.
  std::vector<std::string> secrets = {token, "a@b.c", "123456", "poll-secret-1", "state-9", "bt-secret"};
  test::LogCapture logs;
  test::ScratchDir dir{"account"};
  test::FakeAccountService service;
  std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<AuthModuleState> auth_state;
  std::shared_ptr<Runtime> background = std::make_shared<Runtime>(2, 1);
  test::DispatchHarness h;
};

TEST_F(AccountCommands, EmailLoginStoresTheTokenAndSyncsTheProfile) {
  service.on("/v1/auth/email-login", 200, test::token_data(token, "Bearer", true));
  // Taken before the dispatch; taken afterwards, the count could already include the event and the
  // wait would miss it.
  const auto seen = AnalyticsSpy::get().count();
  auto answer = h.dispatch("email_login", {{"email", "a@b.c"}, {"code", "123456"}});
  ASSERT_TRUE(answer.resolved) << answer.text;
  // The expiry in the answer comes from the token itself, so the expected number is read from the
  // same token.
  const auto exp = parse_jwt_exp(token).value();
  EXPECT_EQ(answer.text, R"({"isLoggedIn":true,"tokenType":"Bearer","expiresAtEpochSeconds":)" +
                             std::to_string(exp) + "}");
  const auto requests = service.requests_to("/v1/auth/email-login");
  ASSERT_EQ(requests.size(), 1u);
  // Compared as text, so the order of the members counts too: email, code, source.
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.c","code":"123456","source":"DESKTOP"})");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_TRUE(logs.contains("[auth][command] email_login email_len=5 code_len=6"));
  EXPECT_TRUE(logs.contains("[auth][service] email_login email_len=5 code_len=6"));

  EXPECT_EQ(store->item("access_token"), token);
  const auto text = fs::read_file(token_file()).value();
  // The token file exists but must not contain the token, which is held by the secret store
  // checked above.
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(h.dispatch("has_access_token").text, "true");
  EXPECT_EQ(h.dispatch("account_avatar").text, "null");
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_success", seen), nlohmann::json({{"is_new", true}, {"method", "email"}}));

  // The background sync fetched the profile with the new token.
  ASSERT_TRUE(wait_for_file(profile_file()));
  // Two requests are expected in all: the login and the profile fetch that follows it.
  ASSERT_TRUE(service.server().wait_for_requests(2, 20s));
  const auto info = service.requests_to("/v1/users/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].header("authorization"), "Bearer " + token);
  const auto cached = h.dispatch("get_user_info").value();
  EXPECT_EQ(cached["id"], "u-1");
  EXPECT_EQ(cached["level"], 2);
}

TEST_F(AccountCommands, CodeRequestFailuresReportTheirCodeAndOnlyTransportCauses) {
  service.on("/v1/auth/send-email-code", 200, test::error_envelope("100000"));
  auto seen = AnalyticsSpy::get().count();
  // The address has a space on either side and is passed on untrimmed: the body below holds it as
  // typed, and the logged length is 7, not 5.
  auto answer = h.dispatch("send_email_code", {{"email", " a@b.c "}, {"locale", "zh-CN"}});
  EXPECT_EQ(answer.text, R"({"code":"402011","message":"邮箱格式不正确"})");
  EXPECT_EQ(service.requests_to("/v1/auth/send-email-code").at(0).body, R"({"email":" a@b.c ","locale":"zh-CN"})");
  EXPECT_TRUE(logs.contains("[auth][command] send_email_code email_len=7"));
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_code_fail", seen), nlohmann::json({{"error_code", "402011"}}));

  service.on("/v1/auth/send-email-code", [](const auto&) {
    Reply r = Reply::json(200, R"({"code":0})");
    // The reply is held back for 3 s, ten times the 300 ms limit given to the client below, so the
    // request ends in a timeout.
    r.delay_before_head = 3s;
    return r;
  });
  auto client = *ApiClient::create(service.base(), {1s, 300ms});
  auto quick = std::make_shared<AuthService>(
      *AccessTokenRepository::create(dir.path(), store), client);
  // Puts a state with the impatient client in place of the one from `SetUp`; the next dispatch
  // goes through it. It shares the directory and the store with the first.
  h.registry().manage(std::make_shared<AuthModuleState>(AuthModuleState{quick}));
  seen = AnalyticsSpy::get().count();
  answer = h.dispatch("send_email_code", {{"email", "a@b.c"}, {"locale", "en"}});
  EXPECT_EQ(answer.value()["code"], "401003");
  // A timeout adds a `cause` to the event. The business error above carried the error code alone.
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_code_fail", seen),
            nlohmann::json({{"error_code", "401003"}, {"cause", "timeout"}}));
}

TEST_F(AccountCommands, LoginBusinessCodesAnswerTheirErrors) {
  // Each row pairs the code sent by the service with the error the command answers. For example,
  // 200017 becomes 402006, while 777777 ends in the general 401002 answer.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"200003", {{"code", "402002"}, {"message", "验证码发送过于频繁"}}},
      {"200004", {{"code", "402003"}, {"message", "验证码不存在或已过期"}}},
      {"200009", {{"code", "402004"}, {"message", "验证码已使用"}}},
      {"200016", {{"code", "402005"}, {"message", "验证码已过期"}}},
      {"200017", {{"code", "402006"}, {"message", "验证码不正确"}}},
      {"120003", {{"code", "402001"}, {"message", "用户未登录或登录已过期"}}},
      {"777777", {{"code", "401002"}, {"message", "服务暂时不可用，请稍后重试"}}},
  };
  for (const auto& [business, expected] : cases) {
    service.on("/v1/auth/email-login", 200, test::error_envelope(business));
    // Counted anew for each row, because every round queues another `login_fail` and an old one
    // would match first.
    const auto seen = AnalyticsSpy::get().count();
    EXPECT_EQ(h.dispatch("email_login", {{"email", "a@b.c"}, {"code", "123456"}}).value(), expected) << business;
    EXPECT_EQ(AnalyticsSpy::get().wait_event("login_fail", seen), nlohmann::json({{"error_code", expected["code"]}}));
  }
  // A token whose expiry cannot be read is not stored.
  service.on("/v1/auth/email-login", 200, test::token_data("no-dot-token"));
  // The service accepted this login, so the refusal comes from the client: the text has no dots to
  // part a JWT's sections, and no expiry can be taken from it.
  EXPECT_EQ(h.dispatch("email_login", {{"email", "a@b.c"}, {"code", "123456"}}).value()["code"], "402009");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(AccountCommands, TheTokenTypeDecidesTheAuthorizationScheme) {
  for (const std::string type : {"bearer", "Token"}) {
    // Needed in each round, since a successful deletion also removes the sign-in.
    sign_in(token, type);
    service.on("/v1/users/delete", 200, test::ok_envelope(nullptr));
    ASSERT_TRUE(h.dispatch("delete_account", {{"code", "123456"}}).resolved);
    // Lower-case "bearer" is sent as "Bearer", while "Token" is sent as stored. `back()` picks
    // this round's request, as earlier ones stay recorded.
    EXPECT_EQ(service.requests_to("/v1/users/delete").back().header("authorization"),
              (type == "bearer" ? "Bearer " : "Token ") + token);
    EXPECT_EQ(service.requests_to("/v1/users/delete").back().body, R"({"code":"123456"})");
  }
}

// Walks through four outcomes: signed out, refused by the service, token rejected, and deleted.
// The order matters, because each step relies on the files left by the one before.
TEST_F(AccountCommands, DeletingTheAccountClearsOnlyWhatTheOutcomeAllows) {
  const auto seed_profile = [&] { ASSERT_TRUE(fs::write_file_atomic(profile_file(), "{}", 0600)); };

  // Without a sign-in the command fails before any request is sent.
  EXPECT_EQ(h.dispatch("delete_account", {{"code", "1"}}).value()["code"], "402001");
  EXPECT_TRUE(service.requests_to("/v1/users/delete").empty());

  sign_in(token);
  seed_profile();
  service.on("/v1/users/delete", 200, test::error_envelope("200017"));
  // A wrong code is a business failure inside a 200 reply. It says nothing against the token, so
  // token and profile both stay.
  EXPECT_EQ(h.dispatch("delete_account", {{"code", "1"}}).value()["code"], "402006");
  EXPECT_TRUE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(std::filesystem::exists(profile_file()));

  service.on("/v1/users/delete", 401, "");
  // An HTTP 401 means the token itself was rejected, so the token file goes. The profile stays,
  // because the account was not deleted.
  EXPECT_EQ(h.dispatch("delete_account", {{"code", "1"}}).value()["code"], "402001");
  EXPECT_TRUE(logs.contains("[auth][service] protected_auth_failed path=/v1/users/delete"));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(std::filesystem::exists(profile_file()));

  // The 401 above removed the token, so a new sign-in is needed; the seeded profile is still in
  // place for the deletion to remove.
  sign_in(token);
  service.on("/v1/users/delete", 200, test::ok_envelope(nullptr));
  EXPECT_EQ(h.dispatch("delete_account", {{"code", "123456"}}).text, "null");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_FALSE(std::filesystem::exists(profile_file()));
  EXPECT_EQ(store->item("access_token"), std::nullopt);
  EXPECT_TRUE(logs.contains("[auth][command] delete_account code_len=6"));

  EXPECT_EQ(h.dispatch("logout").text, "null");  // signed out already: still fine
}

TEST_F(AccountCommands, QrSignInPollsUntilItsOutcome) {
  const std::string start_path = "/v1/auth/wechat/web/sessions";
  service.on(start_path, 200,
             R"({"code":"000000","data":["https://open.example/qr?appid=a","state-9","poll-secret-1"]})");
  // The service sent `data` as an array here, and its three texts become authorizeUrl, state and
  // pollSecret by position.
  auto started = h.dispatch("external_login_start", {{"provider", "wechat"}});
  EXPECT_EQ(started.text, R"({"authorizeUrl":"https://open.example/qr?appid=a","state":"state-9","pollSecret":"poll-secret-1"})");
  EXPECT_EQ(service.requests_to(start_path).at(0).body, "{}");

  const std::string poll_path = "/v1/auth/wechat/web/sessions/state-9/poll";
  const Json poll_args = {{"provider", "wechat"}, {"loginState", "state-9"}, {"pollSecret", "poll-secret-1"}};
  service.on(poll_path, 200, test::ok_envelope({{"status", "PENDING"}}));
  EXPECT_EQ(h.dispatch("external_login_poll", poll_args).text, R"({"status":"PENDING","bindToken":null,"avatarUrl":null})");
  EXPECT_EQ(service.requests_to(poll_path).at(0).body, R"({"pollSecret":"poll-secret-1"})");

  // The positional form again: status, token record, bind token, avatar. A token comes along, but
  // with BIND_REQUIRED it must not sign the user in, hence no token file below.
  service.on(poll_path, 200, test::ok_envelope({"BIND_REQUIRED", {{"token", token}, {"tokenType", "Bearer"}}, "bt-secret", nullptr}));
  EXPECT_EQ(h.dispatch("external_login_poll", poll_args).text,
            R"({"status":"BIND_REQUIRED","bindToken":"bt-secret","avatarUrl":null})");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(logs.contains("[auth][service] external_login_poll provider=Wechat status=BindRequired"));

  service.on(poll_path, 200, test::ok_envelope({{"status", "SUCCESS"}, {"jwt", nullptr}, {"bindToken", "bt-secret"}}));
  // SUCCESS without a token cannot sign anyone in, so it is answered as FAILED, and the bind token
  // that came with it is dropped.
  EXPECT_EQ(h.dispatch("external_login_poll", poll_args).text, R"({"status":"FAILED","bindToken":null,"avatarUrl":null})");
  EXPECT_TRUE(logs.contains("[auth][service] external_login_poll success_without_token provider=Wechat"));

  service.on(poll_path, 200, test::ok_envelope({{"status", "success"}}));
  // Status names are case-sensitive: "success" is an unreadable reply (401004), not a sign-in.
  EXPECT_EQ(h.dispatch("external_login_poll", poll_args).value()["code"], "401004");

  const auto seen = AnalyticsSpy::get().count();
  service.on(poll_path, 200,
             test::ok_envelope({{"status", "SUCCESS"},
                                {"jwt", {{"token", token}, {"tokenType", "Bearer"}, {"registered", true}}},
                                {"avatarUrl", "https://img/a.png"}}));
  EXPECT_EQ(h.dispatch("external_login_poll", poll_args).text,
            R"({"status":"SUCCESS","bindToken":null,"avatarUrl":"https://img/a.png"})");
  EXPECT_EQ(h.dispatch("account_avatar").text, R"("https://img/a.png")");
  // `is_new` is false although the reply says registered is true. A login completed by polling is
  // reported as an existing account.
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_success", seen), nlohmann::json({{"is_new", false}, {"method", "wechat"}}));
  ASSERT_TRUE(wait_for_file(profile_file()));
  // The five polls together led to one profile fetch: the four before the last did not complete a
  // sign-in and started no sync.
  EXPECT_EQ(service.requests_to("/v1/users/info").size(), 1u);
}

TEST_F(AccountCommands, PollStatesAreOneEncodedSegmentAndNeverLogged) {
  // The state "../x" must arrive as one path segment. Its dots become %2E and its slash %2F, so it
  // cannot move the request to another path.
  service.on("/v1/auth/wechat/web/sessions/%2E%2E%2Fx/poll", 200, test::ok_envelope({{"status", "EXPIRED"}}));
  EXPECT_EQ(h.dispatch("external_login_poll", {{"provider", "wechat"}, {"loginState", "../x"}, {"pollSecret", "s"}})
                .value()["status"],
            "EXPIRED");
  EXPECT_EQ(h.dispatch("external_login_poll", {{"provider", "wechat"}, {"loginState", ""}, {"pollSecret", "s"}})
                .value()["code"],
            "402008");
  // Provider names match exactly, so "WeChat" is refused like an unknown one. The refusal is a
  // plain string, the form of an argument failure, not a code and message record.
  for (const auto* provider : {"WeChat", "qq"}) {
    auto refused = h.dispatch("external_login_start", {{"provider", provider}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_TRUE(refused.value().is_string()) << refused.text;
  }
  // Counts the first poll alone: the empty state and both refused providers were stopped before
  // anything was sent.
  EXPECT_EQ(service.server().request_count(), 1u);

  // A transport failure logs the path's pattern, not the state.
  secrets.push_back("state-secret-7");
  // With the server stopped the next poll fails in transport. Its answer is ignored, as the check
  // is on what gets logged.
  service.server().stop();
  h.dispatch("external_login_poll", {{"provider", "wechat"}, {"loginState", "state-secret-7"}, {"pollSecret", "s"}});
  EXPECT_TRUE(logs.contains("path=/v1/auth/wechat/web/sessions/{state}/poll"));
}

TEST_F(AccountCommands, RegistrationAndBindingSendSortedBodiesAndKeepAvatars) {
  service.on("/v1/auth/wechat/register", 200, test::token_data(token, "Bearer", false));
  auto seen = AnalyticsSpy::get().count();
  EXPECT_TRUE(h.dispatch("external_login_register",
                         {{"provider", "wechat"}, {"bindToken", "bt-secret"}, {"avatarUrl", "https://img/w.png"}})
                  .resolved);
  // The avatar is not part of the request; it is kept locally and shows up again in
  // `account_avatar` below.
  EXPECT_EQ(service.requests_to("/v1/auth/wechat/register").at(0).body,
            R"({"bindToken":"bt-secret","source":"DESKTOP"})");
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_success", seen), nlohmann::json({{"is_new", true}, {"method", "wechat"}}));

  // Binding an e-mail to the signed-in account keeps the avatar.
  const std::string bound = make_jwt(test::epoch_now() + 40 * 86400, "bound");
  secrets.push_back(bound);
  service.on("/v1/users/email", 200, test::token_data(bound));
  EXPECT_TRUE(h.dispatch("bind_account_email", {{"email", "a@b.c"}, {"code", "123456"}}).resolved);
  const auto bind = service.requests_to("/v1/users/email").at(0);
  EXPECT_EQ(bind.body, R"({"code":"123456","email":"a@b.c"})");
  // The bind request is authorized with the old token; the one in its reply replaces it
  // afterwards.
  EXPECT_EQ(bind.header("authorization"), "Bearer " + token);
  EXPECT_EQ(h.dispatch("account_avatar").text, R"("https://img/w.png")");
  EXPECT_EQ(store->item("access_token"), bound);

  service.on("/v1/auth/wechat/bind/email", 200, test::error_envelope("200011"));
  seen = AnalyticsSpy::get().count();
  EXPECT_EQ(h.dispatch("external_login_bind_email",
                       {{"provider", "wechat"}, {"bindToken", "bt"}, {"email", "e"}, {"code", "1"}})
                .value()["code"],
            "402017");
  // Members go out in alphabetical order, whereas the plain e-mail login sends email before code.
  EXPECT_EQ(service.requests_to("/v1/auth/wechat/bind/email").at(0).body,
            R"({"bindToken":"bt","code":"1","email":"e","source":"DESKTOP"})");
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_fail", seen), nlohmann::json({{"error_code", "402017"}}));
  EXPECT_EQ(store->item("access_token"), bound);  // a failure keeps the sign-in
}

TEST_F(AccountCommands, ProfileSyncFollowsTheSignIn) {
  // Being signed out is not an error for a sync: the answer is null and no request is made.
  EXPECT_EQ(h.dispatch("sync_user_info").text, "null");
  EXPECT_TRUE(service.requests_to("/v1/users/info").empty());

  sign_in(token);
  auto synced = h.dispatch("sync_user_info");
  ASSERT_TRUE(synced.resolved) << synced.text;
  EXPECT_EQ(synced.value()["id"], "u-1");
  EXPECT_EQ(synced.value()["phone"], nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(profile_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Snapshot of the cached profile. The failures below must leave the file identical to this text.
  const auto kept = fs::read_file(profile_file()).value();

  // Network down: an error, and the cache stays.
  service.on("/v1/users/info", [](const auto&) {
    Reply r;
    r.close_without_reply = true;
    return r;
  });
  EXPECT_EQ(h.dispatch("sync_user_info").value()["code"], "401003");
  EXPECT_EQ(fs::read_file(profile_file()).value(), kept);

  // A fractional level is refused and nothing is written.
  service.on("/v1/users/info", 200, test::ok_envelope({{"id", "u-1"}, {"level", 3.0}}));
  // The level 3.0 equals a whole number but is written as a floating point value, and that is
  // enough to refuse the whole profile.
  EXPECT_EQ(h.dispatch("sync_user_info").value()["code"], "401004");
  EXPECT_EQ(fs::read_file(profile_file()).value(), kept);

  service.on("/v1/users/info", 200, test::error_envelope("200130"));
  EXPECT_EQ(h.dispatch("sync_user_info").value(), Json({{"code", "403001"}, {"message", "用户不存在"}}));

  // A rejected token: null, token and profile gone.
  service.on("/v1/users/info", 401, "");
  EXPECT_EQ(h.dispatch("sync_user_info").text, "null");
  EXPECT_TRUE(logs.contains("[auth][service] protected_auth_failed path=/v1/users/info"));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_FALSE(std::filesystem::exists(profile_file()));
  EXPECT_EQ(h.dispatch("get_user_info").text, "null");
}

TEST_F(AccountCommands, AnUnreachableStoreFailsSignInButNotSignOut) {
  // From here on the secret store fails every call, while the account service still works.
  store->fail_all(true);
  service.on("/v1/auth/email-login", 200, test::token_data(token));
  const auto seen = AnalyticsSpy::get().count();
  EXPECT_EQ(h.dispatch("email_login", {{"email", "a@b.c"}, {"code", "123456"}}).text,
            R"({"code":"402010","message":"登录信息读写失败"})");
  // The login reply was good, but the token could not be kept, so no half-finished sign-in may
  // remain on disk.
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_EQ(AnalyticsSpy::get().wait_event("login_fail", seen), nlohmann::json({{"error_code", "402010"}}));
  EXPECT_EQ(h.dispatch("logout").text, "null");
  EXPECT_EQ(h.dispatch("has_access_token").text, "false");
  // No sync was started.
  std::this_thread::sleep_for(100ms);
  // An absence cannot be waited for, so the pause above gives a wrongly started sync time to show
  // itself.
  EXPECT_TRUE(service.requests_to("/v1/users/info").empty());
}

}  // namespace
}  // namespace pmx::auth
