// With no Secret Service reachable (no session bus, no display).
#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"
#include "auth/auth_service.hpp"
#include "auth/secret_store.hpp"
#include "support/private_keyring.hpp"

namespace pmx::auth {
namespace {

TEST(NoKeyring, EveryStoreCallFailsAndSignInStoresNothing) {
  // Created before the store and kept in scope to the end, so all calls below run without a Secret
  // Service.
  test::NoSecretService unreachable;
  auto store = secret::system_secret_store(std::string(kSecretService));
  // The result itself is an error here. With a working keyring, a missing item would give a
  // success holding no value.
  EXPECT_FALSE(store->read("access_token"));
  EXPECT_FALSE(store->save("access_token", "x", "label"));
  EXPECT_FALSE(store->remove("access_token"));

  test::ScratchDir dir{"account"};
  test::FakeAccountService service;
  service.on("/v1/auth/email-login", 200, test::token_data(test::make_jwt(test::epoch_now() + 86400)));
  auto state = AuthModuleState::create(dir.path(), service.base(), store);
  ASSERT_TRUE(state);  // start-up is unaffected
  EXPECT_EQ(state->service->has_access_token(), false);
  auto login = state->service->email_login("a@b.c", "123456");
  // The service accepts the login, so the failure comes from saving the token.
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().code(), "402010");
  EXPECT_EQ(login.error().message(), "登录信息读写失败");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "access_token.json"));
  // Removal still succeeds although the store cannot be reached, so signing out stays possible.
  EXPECT_TRUE(state->service->repository().remove());
}

}  // namespace
}  // namespace pmx::auth
