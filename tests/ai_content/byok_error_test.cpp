/*
 * Pins the codes and messages of the error kinds, the mapping from HTTP statuses to kinds, and the
 * way SystemSecretStore reports failures of the store beneath it.
 */
#include "ai_content/byok_error.hpp"

#include <gtest/gtest.h>

#include "ai_content/key_store.hpp"
#include "support/fake_secret_store.hpp"

namespace pmx::ai_content {
namespace {

TEST(ByokError, EveryKindHasItsCodeInOrder) {
  for (int i = 0; i < 16; ++i) {
    const ByokError error(static_cast<ByokKind>(i));
    // The code follows the position of the kind, counted from one and padded to two digits: 0
    // gives 417001, 15 gives 417016. Inserting or moving a kind would therefore shift the codes
    // after it.
    EXPECT_EQ(error.code(), "4170" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1));
    EXPECT_FALSE(error.message().empty());
  }
  EXPECT_EQ(ByokError(ByokKind::Credentials).message(), "无法访问系统凭据库，请检查系统授权");
  EXPECT_EQ(ByokError(ByokKind::Timeout).message(), "AI 服务请求超时，请稍后手动重试");
}

TEST(ByokError, ProviderStatusesMapToTheirKinds) {
  // 401, 403 and 429 have codes of their own; 409 and the informational 101 share 417009 with the
  // server errors, and the redirects and other client errors listed give 417011.
  const std::vector<std::pair<long, std::string>> table = {
      {301, "417011"}, {302, "417011"}, {400, "417011"}, {401, "417006"}, {403, "417007"}, {404, "417011"},
      {405, "417011"}, {409, "417009"}, {422, "417011"}, {429, "417008"}, {500, "417009"}, {503, "417009"},
      {101, "417009"}};
  for (const auto& [status, code] : table) EXPECT_EQ(byok_status_error(status).code(), code) << status;
}

TEST(KeyStore, StoreFailuresAndNonUtf8SecretsAreCredentials) {
  auto fake = std::make_shared<test::FakeSecretStore>();
  SystemSecretStore keys(fake);
  EXPECT_EQ(keys.read("ref").value(), std::nullopt);
  ASSERT_TRUE(keys.save("ref", "sk-1"));
  EXPECT_EQ(keys.read("ref").value(), "sk-1");
  // The byte FF cannot occur in UTF-8. Such an item is an error and not an absent key, which reads
  // as nullopt.
  fake->set_item("ref", "sk-\xFF");
  EXPECT_EQ(keys.read("ref").error().code(), "417004");
  fake->fail_all(true);
  EXPECT_EQ(keys.read("ref").error().code(), "417004");
  EXPECT_EQ(keys.save("ref", "k").error().code(), "417004");
  EXPECT_EQ(keys.remove("ref").error().code(), "417004");
}

}  // namespace
}  // namespace pmx::ai_content
