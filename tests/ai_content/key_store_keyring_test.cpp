// Own-key provider keys in a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include "ai_content/key_store.hpp"
#include "support/private_keyring.hpp"

namespace pmx::ai_content {
namespace {

TEST(KeyStoreKeyring, SavesReplacesReadsAndRemovesKeys) {
  // The keyring is started before the store is created, and the ASSERT ends the test when it isn't
  // ready, so no later check runs without a service.
  test::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.failure();
  auto keys = SystemSecretStore::create();
  const std::string ref = "0190f0e2-7c1a-7d2b-8e3f-112233445566";
  EXPECT_EQ(keys->read(ref).value(), std::nullopt);
  // Removing an account that was never saved succeeds.
  EXPECT_TRUE(keys->remove(ref));
  ASSERT_TRUE(keys->save(ref, "sk-first"));
  ASSERT_TRUE(keys->save(ref, "sk-second"));
  EXPECT_EQ(keys->read(ref).value(), "sk-second");
  // This looks the entry up through the keyring itself, so a store that only remembered the key in
  // memory would fail.
  EXPECT_EQ(keyring.lookup("app.pelmarotix.byok", ref), "sk-second");
  ASSERT_TRUE(keys->remove(ref));
  EXPECT_EQ(keys->read(ref).value(), std::nullopt);
  EXPECT_EQ(keyring.lookup("app.pelmarotix.byok", ref), std::nullopt);
}

TEST(KeyStoreNoBus, EveryOperationIsCredentials) {
  test::NoSecretService unreachable;
  auto keys = SystemSecretStore::create();
  // create() still returns a store here; the failure appears in each operation.
  EXPECT_EQ(keys->read("ref").error().code(), "417004");
  EXPECT_EQ(keys->save("ref", "k").error().code(), "417004");
  EXPECT_EQ(keys->remove("ref").error().code(), "417004");
}

}  // namespace
}  // namespace pmx::ai_content
