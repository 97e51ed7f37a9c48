/*
 * Keeps one sign-in split between a JSON file and a secret store, and joins the halves again on
 * load. The file is consulted first and decides whether anyone is signed in; the token comes from
 * the store once and from a cache after that. Saving and removing hold the cache's mutex across
 * both halves, so that the cache, the item and the file change together.
 */
#include "auth/access_token.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"

// These keys must match those written by access_token_file_text, or saved files no longer read
// back. A file without an avatar is still valid.
template <>
struct pmx::json::Traits<pmx::auth::AccessTokenFile> {
  static Read<pmx::auth::AccessTokenFile> read(const Json& v) {
    pmx::auth::AccessTokenFile out;
    RecordReader r(v, "StoredAccessToken");
    r.required("tokenType", out.token_type);
    r.required("expiresAtEpochSeconds", out.expires_at_epoch_seconds);
    r.optional("avatarUrl", out.avatar_url);
    return r.finish(std::move(out));
  }
};

namespace pmx::auth {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::auth::access_token_repository";
constexpr std::string_view kLabel = "Pelmarotix access token";

}  // namespace

// The reply carries no token, so the caller learns only its type and expiry.
Json to_json(const AuthSession& session) {
  Json out = Json::object();
  out["isLoggedIn"] = true;
  out["tokenType"] = session.token_type;
  out["expiresAtEpochSeconds"] = session.expires_at_epoch_seconds;
  return out;
}

std::string access_token_file_text(const AccessTokenFile& file) {
  Json out = Json::object();
  out["tokenType"] = file.token_type;
  out["expiresAtEpochSeconds"] = file.expires_at_epoch_seconds;
  if (file.avatar_url) out["avatarUrl"] = *file.avatar_url;
  // Invalid UTF-8 in a field is written as the replacement character; the default handler would
  // throw instead.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::shared_ptr<AccessTokenRepository>, AuthError> AccessTokenRepository::create(
    const std::filesystem::path& directory, std::shared_ptr<secret::SecretStore> store) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(AuthError::repository_failed("创建授权数据目录失败: " + ec.message()));
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<AccessTokenRepository>(
      new AccessTokenRepository(directory / "access_token.json", std::move(store)));
}

std::expected<std::optional<AccessTokenFile>, AuthError> AccessTokenRepository::load_file() const {
  std::error_code ec;
  (void)std::filesystem::status(path_, ec);
  // A missing file is the ordinary signed-out state, so it yields an empty optional and not an
  // error.
  if (ec) return std::optional<AccessTokenFile>{};
  auto text = fs::read_file(path_);
  if (!text) return std::unexpected(AuthError::repository_failed("读取 accessToken 失败: " + text.error().message()));
  auto record = json::read_text<AccessTokenFile>(*text);
  if (!record) return std::unexpected(AuthError::repository_failed("解析 accessToken 失败: " + record.error()));
  return std::optional<AccessTokenFile>(std::move(*record));
}

std::expected<std::optional<StoredAccessToken>, AuthError> AccessTokenRepository::load() {
  auto file = load_file();
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<StoredAccessToken>{};

  std::unique_lock lock(cache_mutex_);
  // Filled by an earlier load or save, in which case the store is not asked at all.
  if (!cached_token_) {
    auto item = store_->read(kSecretAccount);
    // A store that fails to answer says nothing about the token, so the file stays and a later
    // load can succeed. Only a clear "no such item" leads to the removal below.
    if (!item) return std::unexpected(AuthError::repository_failed("读取 accessToken 失败: " + item.error()));
    if (!*item) {
      // The file outlived its token (removed by hand, another keyring): it
      // signs nobody in, so it goes too.
      lock.unlock();
      log::warn(kTarget, "[auth][repository] token_item_missing");
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      return std::optional<StoredAccessToken>{};
    }
    cached_token_ = std::move(**item);
  }
  // The token is copied because the cache must keep it for the next call; the file's fields are
  // moved, as that record is local.
  StoredAccessToken out{*cached_token_, std::move((*file)->token_type), (*file)->expires_at_epoch_seconds,
                        std::move((*file)->avatar_url)};
  return std::optional<StoredAccessToken>(std::move(out));
}

std::expected<void, AuthError> AccessTokenRepository::save(const StoredAccessToken& record) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    // Repeated from create, since the directory may have gone in the meantime.
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(AuthError::repository_failed("创建授权数据目录失败: " + ec.message()));
  }
  const std::string text =
      access_token_file_text({record.token_type, record.expires_at_epoch_seconds, record.avatar_url});

  std::lock_guard lock(cache_mutex_);
  // What the item held before, to put back if the file cannot follow.
  std::optional<std::string> previous = cached_token_;
  // With nothing cached, an existing file suggests an earlier sign-in whose token is still in the
  // store.
  if (!previous && std::filesystem::exists(path_, ec)) {
    if (auto item = store_->read(kSecretAccount); item && *item) previous = std::move(**item);
  }
  if (auto saved = store_->save(kSecretAccount, record.token, kLabel); !saved)
    return std::unexpected(AuthError::repository_failed("写入 accessToken 失败: " + saved.error()));
  // The item is already replaced here, so a failed write must undo it, or the old file would be
  // paired with the new token. Mode 0600 lets only the owner read or write the file.
  if (auto written = fs::write_file_atomic(path_, text, 0600); !written) {
    // With an earlier token, that token is put back; without one, the new item is removed.
    const auto restored = previous ? store_->save(kSecretAccount, *previous, kLabel) : store_->remove(kSecretAccount);
    if (!restored) log::warn(kTarget, "[auth][repository] secret_restore_failed error={}", restored.error());
    // After a failed restore the store's content is uncertain, so the cache is emptied and the
    // next load asks the store.
    cached_token_ = restored ? previous : std::nullopt;
    return std::unexpected(AuthError::repository_failed("写入 accessToken 失败: " + written.error().message()));
  }
  cached_token_ = record.token;
  return {};
}

std::expected<void, AuthError> AccessTokenRepository::remove() {
  std::lock_guard lock(cache_mutex_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // Returns before the cache and the item are touched, so a sign-in whose file could not be
  // deleted stays whole.
  if (ec) return std::unexpected(AuthError::repository_failed("删除 accessToken 失败: " + ec.message()));
  // Cleared before the store is asked, so the old token is gone from memory even if the item's
  // removal fails.
  cached_token_.reset();
  if (auto removed = store_->remove(kSecretAccount); !removed)
    log::warn(kTarget, "[auth][repository] secret_remove_failed error={}", removed.error());
  return {};
}

}  // namespace pmx::auth
