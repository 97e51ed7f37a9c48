// Against a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth/account_fixture.hpp"
#include "auth/auth_service.hpp"
#include "auth/secret_store.hpp"
#include "common/atomic_file.hpp"
#include "support/private_keyring.hpp"

namespace pmx::auth {
namespace {

// Created on first use and shared by the tests in this program, so items left by one test are
// visible to the next.
test::PrivateKeyring& keyring() {
  static test::PrivateKeyring instance;
  return instance;
}

class Keyring : public ::testing::Test {
 protected:
  // A fatal failure in `SetUp` keeps the test body from running, so an unusable keyring is
  // reported with its cause.
  void SetUp() override { ASSERT_TRUE(keyring().ready()) << keyring().failure(); }
};

TEST_F(Keyring, ItemsAreSavedReplacedReadAndRemoved) {
  auto store = secret::system_secret_store("app.pelmarotix.test");
  // Two levels of result: the read succeeds, and the value it holds is empty. A missing item is no
  // error, for reading or removing.
  EXPECT_EQ(store->read("missing").value(), std::nullopt);
  EXPECT_TRUE(store->remove("missing"));
  ASSERT_TRUE(store->save("acct", "first", "label"));
  // Same account, so this replaces the first item. The text also checks that non-ASCII characters
  // survive the round trip.
  ASSERT_TRUE(store->save("acct", "second 秘密", "label"));
  EXPECT_EQ(store->read("acct").value(), "second 秘密");
  EXPECT_EQ(keyring().lookup("app.pelmarotix.test", "acct"), "second 秘密");
  ASSERT_TRUE(store->remove("acct"));
  EXPECT_EQ(store->read("acct").value(), std::nullopt);
  EXPECT_EQ(keyring().lookup("app.pelmarotix.test", "acct"), std::nullopt);
}

TEST_F(Keyring, ASignInKeepsTheTokenOutOfEveryFile) {
  test::ScratchDir dir{"account"};
  test::FakeAccountService service;
  const std::string token = test::make_jwt(test::epoch_now() + 30 * 86400);
  service.on("/v1/auth/email-login", 200, test::token_data(token));
  {
    auto state = AuthModuleState::create(dir.path(), service.base(), secret::system_secret_store(std::string(kSecretService)));
    ASSERT_TRUE(state);
    // The state ends with this block, so what is checked afterwards comes from the disk and the
    // keyring, not from memory.
    ASSERT_TRUE(state->service->email_login("a@b.c", "123456"));
  }
  EXPECT_EQ(keyring().lookup("app.pelmarotix.auth", "access_token"), token);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "access_token.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    // Scans every regular file, so a token copied into a file with an unexpected name would be
    // found too.
    EXPECT_EQ(fs::read_file(entry.path()).value().find(token), std::string::npos) << entry.path();
  }

  // A restarted program: signed in, and the token comes back from the keyring.
  auto restarted = AuthModuleState::create(dir.path(), service.base(), secret::system_secret_store(std::string(kSecretService)));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->service->has_access_token(), true);
  EXPECT_EQ(restarted->service->valid_access_token().value().token, token);
  // Removing the sign-in also clears the item from the shared keyring.
  ASSERT_TRUE(restarted->service->repository().remove());
  EXPECT_EQ(keyring().lookup("app.pelmarotix.auth", "access_token"), std::nullopt);
}

}  // namespace
}  // namespace pmx::auth
