#pragma once
// The signed-in account's profile as last fetched, cached in user_info.json
// so the interface can show it at once, also offline. Every read goes to the
// file; nothing is kept in memory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "user/error.hpp"

namespace pmx::user {

using Json = nlohmann::ordered_json;

// The `data` of the profile reply.
struct UserInfo {
  std::string id;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> nickname;
  std::optional<std::string> user_type;
  std::int64_t level = 0;
  std::optional<std::string> level_name;
  std::optional<std::string> plan;
  std::optional<std::string> expire_at;
  std::optional<std::string> max_expire_at;
  bool operator==(const UserInfo&) const = default;
};

// The file's content and the profile commands' answer.
struct CachedUserInfo {
  UserInfo info;
  std::string cached_at;
  bool operator==(const CachedUserInfo&) const = default;
};

std::expected<UserInfo, std::string> read_user_info(const Json& value);
std::expected<CachedUserInfo, std::string> read_cached_user_info(const Json& value);

// Every key, in order, nulls written.
Json to_json(const CachedUserInfo& record);
// The file form: one key per line, two-space indent, no final newline.
std::string user_info_file_text(const CachedUserInfo& record);

// RFC 3339 in UTC: whole seconds, or a fraction of one to nine digits without
// trailing zeros, then "Z". Fails for years outside 0 to 9999.
std::expected<std::string, UserInfoError> format_rfc3339(std::chrono::system_clock::time_point at);
std::expected<std::string, UserInfoError> now_rfc3339();

class UserInfoRepository {
 public:
  // Creates the directory (with its parents); the file is not touched.
  static std::expected<std::shared_ptr<UserInfoRepository>, UserInfoError> create(
      const std::filesystem::path& directory);

  const std::filesystem::path& path() const { return path_; }

  std::expected<std::optional<CachedUserInfo>, UserInfoError> load() const;
  // Atomic and owner-only: the file holds e-mail address and phone number.
  std::expected<void, UserInfoError> save(const CachedUserInfo& record) const;
  std::expected<void, UserInfoError> remove() const;

 private:
  explicit UserInfoRepository(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace pmx::user

namespace pmx::json {
template <class T>
struct Traits;
template <>
struct Traits<user::UserInfo> {
  static std::expected<user::UserInfo, std::string> read(const user::Json& v) { return user::read_user_info(v); }
};
template <>
struct Traits<user::CachedUserInfo> {
  static std::expected<user::CachedUserInfo, std::string> read(const user::Json& v) {
    return user::read_cached_user_info(v);
  }
};
}  // namespace pmx::json
