#pragma once
// Own-key provider API keys, kept only in the desktop's credential store under
// service "app.pelmarotix.byok" and the provider's `credential_ref`. Every
// call blocks: callers run them on the blocking pool.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_content/byok_error.hpp"

namespace pmx::secret {
class SecretStore;
}

namespace pmx::ai_content {

inline constexpr std::string_view kByokSecretService = "app.pelmarotix.byok";

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key, none when there is no entry, or Credentials (417004).
  virtual std::expected<std::optional<std::string>, ByokError> read(std::string_view account) = 0;
  virtual std::expected<void, ByokError> save(std::string_view account, std::string_view key) = 0;
  // A missing entry counts as removed.
  virtual std::expected<void, ByokError> remove(std::string_view account) = 0;
};

// The credential store itself; any failure, and a secret that is not UTF-8,
// is Credentials. Nothing is cached, retried or logged.
class SystemSecretStore final : public KeyStore {
 public:
  explicit SystemSecretStore(std::shared_ptr<secret::SecretStore> store);
  // On the desktop's Secret Service.
  static std::shared_ptr<SystemSecretStore> create();

  std::expected<std::optional<std::string>, ByokError> read(std::string_view account) override;
  std::expected<void, ByokError> save(std::string_view account, std::string_view key) override;
  std::expected<void, ByokError> remove(std::string_view account) override;

 private:
  std::shared_ptr<secret::SecretStore> store_;
};

}  // namespace pmx::ai_content
