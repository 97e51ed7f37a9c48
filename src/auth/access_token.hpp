#pragma once
// The stored sign-in. The bearer token itself is kept in the Secret Service
// (service "app.pelmarotix.auth", account "access_token"); access_token.json
// keeps the rest, so that the window's synchronous questions ("signed in?",
// "avatar?") never wait on the keyring. Write order: item, then file; removal
// order: file, then item. The file alone decides whether someone is signed in.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "auth/error.hpp"
#include "auth/secret_store.hpp"

namespace pmx::auth {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSecretService = "app.pelmarotix.auth";
inline constexpr std::string_view kSecretAccount = "access_token";

struct StoredAccessToken {
  std::string token;
  std::string token_type;
  std::int64_t expires_at_epoch_seconds = 0;
  std::optional<std::string> avatar_url;
  bool operator==(const StoredAccessToken&) const = default;
};

// What access_token.json holds: everything but the token.
struct AccessTokenFile {
  std::string token_type;
  std::int64_t expires_at_epoch_seconds = 0;
  std::optional<std::string> avatar_url;
};

// The `data` of every sign-in, binding and refresh reply.
struct TokenResponse {
  std::string token;
  std::string token_type;
  bool registered = false;
};

// The answer of every sign-in command.
struct AuthSession {
  std::string token_type;
  std::int64_t expires_at_epoch_seconds = 0;
  static AuthSession of(const StoredAccessToken& stored) {
    return {stored.token_type, stored.expires_at_epoch_seconds};
  }
};
Json to_json(const AuthSession& session);

// {"tokenType","expiresAtEpochSeconds","avatarUrl"?}, two-space indentation.
std::string access_token_file_text(const AccessTokenFile& file);

class AccessTokenRepository {
 public:
  // Creates the directory (with its parents); the file is not touched.
  static std::expected<std::shared_ptr<AccessTokenRepository>, AuthError> create(
      const std::filesystem::path& directory, std::shared_ptr<secret::SecretStore> store);

  const std::filesystem::path& path() const { return path_; }

  // The file only, without the token: never touches the keyring.
  std::expected<std::optional<AccessTokenFile>, AuthError> load_file() const;
  // File and token. A file whose item is gone (store reachable) is removed and
  // reads as none; an unreachable store is RepositoryFailed.
  std::expected<std::optional<StoredAccessToken>, AuthError> load();
  std::expected<void, AuthError> save(const StoredAccessToken& record);
  // Removes the file; a missing file counts as removed. The item's removal
  // failing is only logged: the next sign-in replaces it.
  std::expected<void, AuthError> remove();

 private:
  AccessTokenRepository(std::filesystem::path path, std::shared_ptr<secret::SecretStore> store)
      : path_(std::move(path)), store_(std::move(store)) {}

  std::filesystem::path path_;
  std::shared_ptr<secret::SecretStore> store_;
  // This process is the only writer of the item: once read or written, the
  // token is kept here and the keyring is not asked again.
  std::mutex cache_mutex_;
  std::optional<std::string> cached_token_;
};

}  // namespace pmx::auth
