/*
 * Registers the profile commands: one answers from the stored record, the other has the user
 * service sync it with the help of the auth service. Both turn their result into the command's
 * answer through the same helper.
 */
#include "user/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "auth/auth_service.hpp"
#include "common/log.hpp"
#include "user/user_info_service.hpp"

namespace pmx::user {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

constexpr std::string_view kTarget = "pelmarotix_lib::user::command";

// No profile is not a failure: an empty optional becomes JSON null, and only an error becomes an
// AppError.
CommandOutcome answer(std::expected<std::optional<CachedUserInfo>, UserInfoError> outcome) {
  if (!outcome) return std::unexpected(AppError(std::move(outcome.error())));
  return *outcome ? to_json(**outcome) : Json();
}

CommandOutcome get_user_info(Invocation& in) {
  // The same state type is asked for as "state" here and as "userState" below.
  const auto users = in.service<UserModuleState>("state")->service;
  log::info(kTarget, "[user][command] get_user_info");
  return answer(users->repository().load());
}

CommandOutcome sync_user_info(Invocation& in) {
  const auto auth = in.service<auth::AuthModuleState>("authState")->service;
  const auto users = in.service<UserModuleState>("userState")->service;
  log::info(kTarget, "[user][command] sync_user_info");
  return answer(users->sync_user_info(*auth));
}

}  // namespace

void register_user_commands(command::CommandTable& table) {
  table.add("get_user_info", RunMode::Async, get_user_info);
  table.add("sync_user_info", RunMode::Async, sync_user_info);
}

}  // namespace pmx::user
