/*
 * Reads, saves and removes provider keys through a secret::SecretStore and reduces its failures to
 * one error, Credentials, dropping the cause. SystemSecretStore shares ownership of the store it
 * wraps and holds no key itself, so a read goes to the store each time.
 */
#include "ai_content/key_store.hpp"

#include "auth/secret_store.hpp"
#include "common/utf8.hpp"

namespace pmx::ai_content {
namespace {

// Passed along with a save; reading and removing go by the account alone.
constexpr std::string_view kLabel = "Pelmarotix AI provider key";

std::unexpected<ByokError> credentials() { return std::unexpected(ByokError(ByokKind::Credentials)); }

// Lossy conversion changes exactly the strings that are not valid UTF-8.
bool is_utf8(std::string_view s) { return lossy_utf8(s) == s; }

}  // namespace

SystemSecretStore::SystemSecretStore(std::shared_ptr<secret::SecretStore> store) : store_(std::move(store)) {}

std::shared_ptr<SystemSecretStore> SystemSecretStore::create() {
  return std::make_shared<SystemSecretStore>(secret::system_secret_store(std::string(kByokSecretService)));
}

std::expected<std::optional<std::string>, ByokError> SystemSecretStore::read(std::string_view account) {
  auto found = store_->read(account);
  // Three results stay apart: a store failure is an error, a missing entry passes as an empty
  // optional, and a key that is found must be UTF-8 or it is refused.
  if (!found) return credentials();
  if (*found && !is_utf8(**found)) return credentials();
  return std::move(*found);
}

std::expected<void, ByokError> SystemSecretStore::save(std::string_view account, std::string_view key) {
  if (!store_->save(account, key, kLabel)) return credentials();
  return {};
}

std::expected<void, ByokError> SystemSecretStore::remove(std::string_view account) {
  if (!store_->remove(account)) return credentials();
  return {};
}

}  // namespace pmx::ai_content
