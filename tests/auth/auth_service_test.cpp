/*
 * Exercises sign-in state end to end: reading a JWT's expiry, mapping service errors to codes,
 * encoding path segments, and storing, refreshing and dropping the access token. The token goes
 * into a secret store, while its type, expiry and avatar go into a JSON file; the repository joins
 * the two and AuthService decides on top of them whether to refresh. Most storage and refresh
 * tests build a Rig, seed a token, then compare the answer with what is left in the store, the
 * file and the fake service's request log. Time stands still at kNow, so each expiry is an exact
 * offset from it.
 */
#include "auth/auth_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "auth/account_fixture.hpp"
#include "common/atomic_file.hpp"
#include "support/fake_secret_store.hpp"
#include "support/log_capture.hpp"

namespace pmx::auth {
namespace {

using namespace std::chrono_literals;
using test::FakeAccountService;
using test::make_jwt;
using Reply = net::testing::ScriptedReply;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// Members initialise in declaration order, and the order matters: repository needs dir and store,
// and auth needs repository and service. Each Rig starts with its own directory and store, so a
// loop that builds one per pass carries no token over.
struct Rig {
  test::ScratchDir dir{"account"};
  FakeAccountService service;
  std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<AccessTokenRepository> repository = *AccessTokenRepository::create(dir.path(), store);
  std::shared_ptr<AuthService> auth =
      std::make_shared<AuthService>(repository, *ApiClient::create(service.base()), [] { return kNow; });

  // Saves straight through the repository, so no reply checks or expiry parsing run. The caller
  // must pass the same exp that it put into the token. A failed ASSERT_TRUE returns from seed
  // only, and the calling test runs on.
  void seed(const std::string& token, std::int64_t exp, std::optional<std::string> avatar = std::nullopt) {
    ASSERT_TRUE(repository->save({token, "Bearer", exp, std::move(avatar)}));
  }
  std::filesystem::path file() const { return dir.path() / "access_token.json"; }
};

TEST(JwtExp, ReadsOnlyTheExpiryOfAWellFormedPayload) {
  struct Case {
    std::string token;
    // Empty means the parse must fail, and only then is detail_prefix compared.
    std::optional<std::int64_t> exp;
    std::string detail_prefix;
  };
  // Padding is optional but must be exact. {"exp":12} is 10 bytes, which gives 14 characters plus
  // two "=", so the same text with one "=" is refused. The "+" and "/" row is refused because
  // base64url uses "-" and "_" instead. A fraction, a missing exp and a duplicate exp all decode
  // but fail in the later JSON step, hence the different prefix.
  const std::vector<Case> cases = {
      {make_jwt(1700000000), 1700000000, ""},
      {"a." + test::base64url(R"({"exp":-5})"), -5, ""},
      {"a." + test::base64url(R"({"exp":1})") + "==", 1, ""},  // padded "eyJleHAiOjF9" has no padding; see below
      {"a.eyJleHAiOjEyfQ==", 12, ""},                             // {"exp":12} with canonical padding
      {"no-dot", std::nullopt, "token 格式无效"},
      {"a.eyJleHAiOjEyfQ=", std::nullopt, "解码 token payload 失败: "},
      {"a.+y/leHAiOjEyfQ", std::nullopt, "解码 token payload 失败: "},
      {"a." + test::base64url(R"({"exp":1.5})"), std::nullopt, "解析 token exp 失败: "},
      {"a." + test::base64url(R"({"sub":"x"})"), std::nullopt, "解析 token exp 失败: "},
      {"a." + test::base64url(R"({"exp":1,"exp":2})"), std::nullopt, "解析 token exp 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto exp = parse_jwt_exp(c.token);
    if (c.token == "a." + test::base64url(R"({"exp":1})") + "==") {
      // "eyJleHAiOjF9" is a whole number of quads: extra "=" is not canonical.
      EXPECT_FALSE(exp.has_value());
      continue;
    }
    if (c.exp) {
      ASSERT_TRUE(exp.has_value()) << exp.error().debug();
      EXPECT_EQ(*exp, *c.exp);
    } else {
      ASSERT_FALSE(exp.has_value());
      EXPECT_EQ(exp.error().code(), "402009");
      EXPECT_TRUE(exp.error().detail().starts_with(c.detail_prefix)) << exp.error().detail();
    }
  }
}

TEST(AuthErrorMapping, BusinessCodesMapToTheirVariantsAndTheRestStaysRemote) {
  // 401002 is the fallback for codes with no variant of their own. "2000030" begins with "200003"
  // yet must land there, so codes have to be compared whole and not by prefix.
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"200003", "402002"}, {"200004", "402003"}, {"200009", "402004"}, {"200016", "402005"}, {"200017", "402006"},
      {"200030", "402007"}, {"200131", "402008"}, {"200011", "402017"}, {"200031", "402012"}, {"200032", "402013"},
      {"200033", "402014"}, {"200034", "402015"}, {"200035", "402016"}, {"2000030", "401002"}, {"999999", "401002"},
      {"100000", "401002"}};
  for (const auto& [business, code] : codes) {
    // A new capture per code keeps an earlier fallback's log line from counting for this one.
    test::LogCapture logs;
    const auto mapped = AuthError::from(ApiClientError::server(business, "whatever"));
    EXPECT_EQ(mapped.code(), code) << business;
    // Only the fallback logs the remote failure; a code with its own variant must leave no such
    // line.
    EXPECT_EQ(logs.contains("[api][remote] failed error=Server"), code == "401002") << business;
  }
  EXPECT_EQ(AuthError::from(ApiClientError::unauthorized()).code(), "402001");
  EXPECT_EQ(AuthError::from(ApiClientError::unauthorized()).message(), "用户未登录或登录已过期");
  const auto transport = AuthError::from(ApiClientError::transport("x", TransportCause::Timeout));
  EXPECT_EQ(transport.code(), "401003");
  EXPECT_EQ(transport.message(), "无法连接服务器，请检查网络后重试");
}

// Encoding works byte by byte: the one UTF-8 character in the last case becomes three escapes. Its
// bytes are above 0x7F, so they must be handled as unsigned to come out as %E4 and not as a
// negative number. The dot is escaped too, which keeps "../x" from adding a parent step to the
// path.
TEST(PathSegment, EveryByteOutsideTheUnreservedSetIsEncoded) {
  EXPECT_EQ(encode_path_segment("../x"), "%2E%2E%2Fx");
  EXPECT_EQ(encode_path_segment("aZ09-_~"), "aZ09-_~");
  EXPECT_EQ(encode_path_segment("a b?#%"), "a%20b%3F%23%25");
  EXPECT_EQ(encode_path_segment("\xe4\xbd\xa0"), "%E4%BD%A0");
}

TEST(AccessTokenStore, TheTokenLivesInTheStoreAndTheFileHoldsTheRest) {
  Rig s;
  const std::string token = make_jwt(kNow + 30 * kDay);
  s.seed(token, kNow + 30 * kDay, "https://a/x.png");

  EXPECT_EQ(s.store->item("access_token"), token);
  const auto text = fs::read_file(s.file());
  ASSERT_TRUE(text);
  // Compares the exact text, so key order, two-space indentation and the missing final newline are
  // all fixed here. It also proves that the token itself is not in the file.
  EXPECT_EQ(*text, "{\n  \"tokenType\": \"Bearer\",\n  \"expiresAtEpochSeconds\": " +
                       std::to_string(kNow + 30 * kDay) + ",\n  \"avatarUrl\": \"https://a/x.png\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A fresh repository (a restarted program) reads the item back.
  auto again = *AccessTokenRepository::create(s.dir.path(), s.store);
  auto loaded = again->load();
  // load() has three outcomes: an error, success with no token, and success with one. The first
  // test rules out the error and the second the empty result.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->token, token);
  EXPECT_EQ((*loaded)->avatar_url, "https://a/x.png");
}

TEST(AccessTokenStore, AFileWhoseItemIsGoneSignsNobodyIn) {
  Rig s;
  s.seed(make_jwt(kNow + 30 * kDay), kNow + 30 * kDay);
  // Deletes the item behind the repository's back, so file and store disagree.
  s.store->remove("access_token");
  auto again = *AccessTokenRepository::create(s.dir.path(), s.store);
  auto loaded = again->load();
  // A missing item is not an error: load() succeeds with nothing and deletes the orphaned file, so
  // later reads of the file agree that nobody is signed in.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(std::filesystem::exists(s.file()));
  AuthService auth(again, *ApiClient::create(s.service.base()), [] { return kNow; });
  EXPECT_EQ(auth.valid_access_token().error().code(), "402001");
}

TEST(AccessTokenStore, AnUnreachableStoreFailsReadsAndWritesButNotSignOut) {
  Rig s;
  s.seed(make_jwt(kNow + 30 * kDay), kNow + 30 * kDay);
  const auto before = fs::read_file(s.file());
  s.store->fail_all(true);

  // Reads from a fresh repository must ask the store.
  auto again = *AccessTokenRepository::create(s.dir.path(), s.store);
  AuthService auth(again, *ApiClient::create(s.service.base()), [] { return kNow; });
  // 402010, not 402001: a store that cannot be asked must not pass for a signed-out user, and the
  // file has to survive so that the sign-in works again once the store does.
  EXPECT_EQ(auth.valid_access_token().error().code(), "402010");
  EXPECT_EQ(fs::read_file(s.file()), before);
  EXPECT_EQ(auth.has_access_token(), true);  // the file alone answers

  test::LogCapture logs;
  auto stored = auth.store_token_response({make_jwt(kNow + 60 * kDay, "u2"), "Bearer", false}, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code(), "402010");
  EXPECT_TRUE(logs.contains("[auth][repository] failed error=写入 accessToken 失败: "));
  EXPECT_EQ(fs::read_file(s.file()), before);

  // Sign-out succeeds even though the store refuses the removal. The file goes, and the leftover
  // item is only logged.
  ASSERT_TRUE(again->remove());
  EXPECT_FALSE(std::filesystem::exists(s.file()));
  EXPECT_TRUE(logs.contains("[auth][repository] secret_remove_failed"));
}

TEST(AccessTokenStore, AFileThatCannotBeWrittenLeavesTheEarlierSignIn) {
  Rig s;
  const std::string first = make_jwt(kNow + 30 * kDay, "first");
  s.seed(first, kNow + 30 * kDay);
  // A non-empty directory where the temporary file would go cannot be renamed over.
  std::filesystem::remove(s.file());
  // Turns access_token.json itself into a directory with a child, which a rename cannot replace.
  // The plain file has to be gone first, since a directory cannot be created beneath it.
  std::filesystem::create_directories(s.file() / "occupied");
  auto stored = s.auth->store_token_response({make_jwt(kNow + 60 * kDay, "second"), "Bearer", false}, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code(), "402010");
  // The failed sign-in must not leave the second token in the store, whatever order the two writes
  // take.
  EXPECT_EQ(s.store->item("access_token"), first);
}

TEST(AccessTokenStore, RepliesWithControlCharactersAreRefusedBeforeStoring) {
  Rig s;
  // Covers a line break in the token, one in the type, and an embedded NUL. Both values end up in
  // the Authorization header, where a line break would start a new header. The explicit length 7
  // matters: without it the string would stop at "Bea" and hold no control character.
  for (const TokenResponse& reply : {TokenResponse{make_jwt(kNow + kDay) + "\r\nX-Evil: 1", "Bearer"},
                                     TokenResponse{make_jwt(kNow + kDay), "Bearer\n"},
                                     TokenResponse{make_jwt(kNow + kDay), std::string("Bea\0rer", 7)}}) {
    auto stored = s.auth->store_token_response(reply, std::nullopt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code(), "402009");
  }
  // Counting saves shows that the refusal comes before the store is touched, not that a write was
  // undone.
  EXPECT_EQ(s.store->saves, 0u);
  EXPECT_FALSE(std::filesystem::exists(s.file()));
}

TEST(TokenRefresh, RefreshesAtSevenDaysLeftAndNotASecondEarlier) {
  // Seven days are 7 * 86400 = 604800 seconds. With 604801 left the old token is returned without
  // a request; with exactly 604800 it is refreshed.
  for (const std::int64_t left : {604801, 604800}) {
    Rig s;
    const std::string old_token = make_jwt(kNow + left, "old");
    const std::string new_token = make_jwt(kNow + 30 * kDay, "new");
    s.seed(old_token, kNow + left, "https://a/avatar.png");
    s.service.on("/v1/auth/token/refresh", 200, test::token_data(new_token));
    auto token = s.auth->valid_access_token();
    ASSERT_TRUE(token) << token.error().debug();
    const auto refreshes = s.service.requests_to("/v1/auth/token/refresh");
    if (left == 604801) {
      EXPECT_EQ(token->token, old_token);
      EXPECT_TRUE(refreshes.empty());
    } else {
      EXPECT_EQ(token->token, new_token);
      ASSERT_EQ(refreshes.size(), 1u);
      EXPECT_EQ(refreshes[0].body, "{}");
      // The refresh is authorised by the old token in the header; the body carries nothing.
      EXPECT_EQ(refreshes[0].header("authorization"), "Bearer " + old_token);
      EXPECT_EQ(token->avatar_url, "https://a/avatar.png");  // kept through the refresh
      EXPECT_EQ(s.store->item("access_token"), new_token);
    }
  }
}

TEST(TokenRefresh, ConcurrentCallersShareOneRefresh) {
  Rig s;
  s.seed(make_jwt(kNow + kDay, "old"), kNow + kDay);
  const std::string new_token = make_jwt(kNow + 30 * kDay, "new");
  s.service.on("/v1/auth/token/refresh", [&](const auto&) {
    Reply reply = Reply::json(200, test::token_data(new_token));
    // Holds the first refresh open long enough for other callers to arrive while it is running. A
    // caller that comes later finds a token with 30 days left and has no reason to refresh, so the
    // count stays at one either way.
    reply.delay_before_head = 100ms;
    return reply;
  });
  std::vector<std::future<std::expected<StoredAccessToken, AuthError>>> calls;
  // std::launch::async forces real threads. Under the default policy the calls could be deferred
  // until get() and run one after another, which would test no concurrency.
  for (int i = 0; i < 50; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return s.auth->valid_access_token(); }));
  for (auto& call : calls) {
    auto token = call.get();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token, new_token);
  }
  EXPECT_EQ(s.service.requests_to("/v1/auth/token/refresh").size(), 1u);
}

TEST(TokenRefresh, ASignOutOrNewSignInDuringTheRefreshWins) {
  for (const bool sign_in_anew : {false, true}) {
    SCOPED_TRACE(sign_in_anew ? "new sign-in" : "sign-out");
    Rig s;
    s.seed(make_jwt(kNow + kDay, "old"), kNow + kDay);
    const std::string refreshed = make_jwt(kNow + 30 * kDay, "refreshed");
    const std::string newer = make_jwt(kNow + 40 * kDay, "newer");
    std::promise<void> release;
    auto released = release.get_future().share();
    s.service.on("/v1/auth/token/refresh", [&, released](const auto&) {
      // The wait is bounded because an early ASSERT return destroys call first, and that blocks
      // until the request ends. The handler then answers after 10 seconds instead of hanging the
      // test.
      released.wait_for(10s);
      return Reply::json(200, test::token_data(refreshed));
    });
    auto call = std::async(std::launch::async, [&] { return s.auth->valid_access_token(); });
    // The local change must come after the refresh has reached the server, and before release lets
    // the reply go. Otherwise the two would not overlap.
    ASSERT_TRUE(s.service.server().wait_for_requests(1, 20s));
    if (sign_in_anew) {
      ASSERT_TRUE(s.auth->store_token_response({newer, "Bearer"}, std::nullopt));
    } else {
      ASSERT_TRUE(s.repository->remove());
    }
    release.set_value();
    auto token = call.get();
    if (sign_in_anew) {
      ASSERT_TRUE(token);
      // The waiting caller gets the newer sign-in's token, and the late reply is dropped instead
      // of being written over it.
      EXPECT_EQ(token->token, newer);
      EXPECT_EQ(s.store->item("access_token"), newer);
    } else {
      // After a sign-out the late reply must not bring the session back, in the answer, the file
      // or the store.
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().code(), "402001");
      EXPECT_FALSE(std::filesystem::exists(s.file()));
      EXPECT_EQ(s.store->item("access_token"), std::nullopt);
    }
  }
}

TEST(TokenRefresh, ARejectedRefreshSignsOutAndANetworkFailureChangesNothing) {
  {
    Rig s;
    s.seed(make_jwt(kNow - 10, "expired"), kNow - 10);
    s.service.on("/v1/auth/token/refresh", 401, "");
    auto token = s.auth->valid_access_token();
    ASSERT_FALSE(token);
    // A 401 on refresh means the session is over, so the local sign-in is cleared as well.
    EXPECT_EQ(token.error().code(), "402001");
    EXPECT_FALSE(std::filesystem::exists(s.file()));
  }
  {
    // Built by hand because Rig's client always points at the running fake service, while this
    // case needs a port where nothing listens.
    test::ScratchDir dir{"account"};
    auto store = std::make_shared<test::FakeSecretStore>();
    auto repository = *AccessTokenRepository::create(dir.path(), store);
    AuthService auth(repository,
                     *ApiClient::create("http://127.0.0.1:" + std::to_string(net::testing::closed_port())),
                     [] { return kNow; });
    const std::string token = make_jwt(kNow + 3 * kDay);
    ASSERT_TRUE(repository->save({token, "Bearer", kNow + 3 * kDay, std::nullopt}));
    const auto before = fs::read_file(dir.path() / "access_token.json");
    auto answer = auth.valid_access_token();
    ASSERT_FALSE(answer);
    // Three days are left, which is under the seven-day limit, so a refresh is tried. Its failure
    // is reported even though the old token has not expired, and both halves of the sign-in stay
    // for a later attempt.
    EXPECT_EQ(answer.error().code(), "401003");
    EXPECT_EQ(fs::read_file(dir.path() / "access_token.json"), before);
    EXPECT_EQ(store->item("access_token"), token);
  }
}

TEST(SignedIn, TheFileAloneAnswersAndExpiryIsStrict) {
  Rig s;
  EXPECT_EQ(s.auth->has_access_token(), false);
  s.seed(make_jwt(kNow), kNow);
  // A token that expires exactly now already counts as expired; one more second makes it valid.
  EXPECT_EQ(s.auth->has_access_token(), false);
  s.seed(make_jwt(kNow + 1), kNow + 1);
  // The read count is taken before the two queries and must not move, which proves that neither
  // asks the secret store.
  const auto reads = s.store->reads.load();
  EXPECT_EQ(s.auth->has_access_token(), true);
  EXPECT_EQ(s.auth->avatar_url().value(), std::optional<std::string>());
  EXPECT_EQ(s.store->reads.load(), reads);
  // Overwrites the file behind the service's back. The next call must notice, so the answer comes
  // from the file each time, and unreadable JSON is an error rather than "not signed in".
  ASSERT_TRUE(fs::write_file_atomic(s.file(), "{not json", 0600));
  auto broken = s.auth->has_access_token();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "402010");
}

}  // namespace
}  // namespace pmx::auth
