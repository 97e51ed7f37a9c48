#pragma once
// Secrets (access tokens, API keys) live only in the desktop's Secret Service,
// never in our files. One small blocking interface over it: every call may
// wait on D-Bus or on a keyring prompt, so callers keep it off the window's
// thread. "No such item" is an answer; an unreachable store is a failure.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pmx::secret {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret stored for `account`, none when there is no such item, or the
  // store's failure text.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view account) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, std::string> save(std::string_view account, std::string_view secret,
                                                std::string_view label) = 0;
  // Removing an item that does not exist succeeds.
  virtual std::expected<void, std::string> remove(std::string_view account) = 0;
};

// Items with the string attributes "service" = `service` and "account" = the
// account given to each call, in the default collection (libsecret).
std::shared_ptr<SecretStore> system_secret_store(std::string service);

}  // namespace pmx::secret
