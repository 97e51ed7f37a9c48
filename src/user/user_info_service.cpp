/*
 * Keeps the stored profile in step with the account. A sync first asks whether there is an access
 * token, then fetches the profile over the protected API, stamps it with the current time and
 * saves it through the repository. Being signed out is a normal result: the cache is cleared and
 * an empty optional comes back, while other failures travel up as UserInfoError. The background
 * variant runs the same sync on the runtime and turns a failure into a log line.
 */
#include "user/user_info_service.hpp"

#include <string>

#include "auth/auth_service.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace pmx::user {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::user::service";
constexpr std::string_view kWorkerTarget = "pelmarotix_lib::user::worker";
}  // namespace

std::expected<void, UserInfoError> UserInfoService::clear_cache() {
  log::info(kTarget, "[user][service] clear_cache");
  return repository_->remove();
}

std::expected<std::optional<CachedUserInfo>, UserInfoError> UserInfoService::sync_user_info(auth::AuthService& auth) {
  log::info(kTarget, "[user][service] sync_user_info");
  auto signed_in = auth.has_access_token();
  if (!signed_in) return std::unexpected(UserInfoError::auth(std::move(signed_in.error())));
  if (!*signed_in) {
    // A failed removal is returned here, since otherwise the old profile could stay on disk while
    // the caller believes it is gone.
    if (auto cleared = clear_cache(); !cleared) return std::unexpected(std::move(cleared.error()));
    return std::optional<CachedUserInfo>{};
  }

  auto fetched = auth.get_protected_api<UserInfo>("/v1/users/info");
  if (!fetched) {
    auto& failure = fetched.error().error;
    // The token check can pass and the call can still find that a login is required; that also
    // counts as signed out. The result of the removal is dropped here, unlike above.
    if (auto* e = std::get_if<auth::AuthError>(&failure); e && e->kind() == auth::AuthError::Kind::LoginRequired) {
      (void)clear_cache();
      return std::optional<CachedUserInfo>{};
    }
    return std::unexpected(UserInfoError::from(std::move(fetched.error())));
  }

  auto cached_at = now_rfc3339();
  if (!cached_at) return std::unexpected(std::move(cached_at.error()));
  CachedUserInfo record{std::move(*fetched), std::move(*cached_at)};
  // Saving comes before the move into the result, so a caller that receives a profile knows the
  // save succeeded.
  if (auto saved = repository_->save(record); !saved) return std::unexpected(std::move(saved.error()));
  return std::optional<CachedUserInfo>(std::move(record));
}

std::expected<UserModuleState, UserInfoError> UserModuleState::create(const std::filesystem::path& app_data_dir) {
  auto repository = UserInfoRepository::create(app_data_dir);
  if (!repository) return std::unexpected(std::move(repository.error()));
  return UserModuleState{std::make_shared<UserInfoService>(std::move(*repository))};
}

void sync_account_in_background(Runtime& runtime, std::shared_ptr<auth::AuthService> auth,
                                std::shared_ptr<UserInfoService> users, std::string_view reason) {
  // The task may outlive this call, so it holds both services by shared pointer and copies reason
  // into a string of its own; a captured string_view could outlive its buffer.
  runtime.spawn([auth = std::move(auth), users = std::move(users), reason = std::string(reason)] {
    auto synced = users->sync_user_info(*auth);
    if (!synced)
      log::warn(kWorkerTarget, "[user][worker] account_sync_user_failed reason={} error_code={} error={}", reason,
                synced.error().code(), synced.error().message());
  });
}

}  // namespace pmx::user
