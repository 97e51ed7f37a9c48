#pragma once
// Refreshes the cached profile from the account service with the access
// token, and clears it when nobody is signed in any more.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "user/error.hpp"
#include "user/user_info.hpp"

namespace pmx {
class Runtime;
}
namespace pmx::auth {
class AuthService;
}

namespace pmx::user {

class UserInfoService {
 public:
  explicit UserInfoService(std::shared_ptr<UserInfoRepository> repository) : repository_(std::move(repository)) {}

  UserInfoRepository& repository() { return *repository_; }

  // The fresh profile, none when nobody is signed in, or the failure.
  std::expected<std::optional<CachedUserInfo>, UserInfoError> sync_user_info(auth::AuthService& auth);

  // Removes user_info.json, logging "[user][service] clear_cache".
  std::expected<void, UserInfoError> clear_cache();

 private:
  std::shared_ptr<UserInfoRepository> repository_;
};

// Managed state of the profile module (injected as `userState`).
struct UserModuleState {
  std::shared_ptr<UserInfoService> service;
  static std::expected<UserModuleState, UserInfoError> create(const std::filesystem::path& app_data_dir);
};

// Runs one profile sync on the runtime without waiting for it; a failure is
// only logged ("[user][worker] account_sync_user_failed …").
void sync_account_in_background(Runtime& runtime, std::shared_ptr<auth::AuthService> auth,
                                std::shared_ptr<UserInfoService> users, std::string_view reason);

}  // namespace pmx::user
