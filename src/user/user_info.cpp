/*
 * Converts the cached profile between JSON and its record, formats timestamps and keeps the record
 * in one file. Both readers share one list of fields, and the writer puts out the same keys in the
 * same order. The repository holds nothing but its path, so each load sees the file as it is now
 * and each save replaces the whole record. Its failures come back as UserInfoError with the
 * system's or the parser's message.
 */
#include "user/user_info.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"

namespace pmx::user {
namespace {

// The ten profile fields, from an object or the positional form (whose
// array must hold exactly as many values as the record has fields).
void read_fields(json::RecordReader& r, UserInfo& out) {
  // The positional form has no names to go by, so these calls must keep the order in which
  // to_json() writes the fields.
  r.required("id", out.id);
  r.optional("phone", out.phone);
  r.optional("email", out.email);
  r.optional("nickname", out.nickname);
  r.optional("userType", out.user_type);
  r.required("level", out.level);
  r.optional("levelName", out.level_name);
  r.optional("plan", out.plan);
  r.optional("expireAt", out.expire_at);
  r.optional("maxExpireAt", out.max_expire_at);
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

}  // namespace

std::expected<UserInfo, std::string> read_user_info(const Json& value) {
  UserInfo out;
  json::RecordReader r(value, "UserInfo");
  read_fields(r, out);
  return r.finish(std::move(out));
}

std::expected<CachedUserInfo, std::string> read_cached_user_info(const Json& value) {
  CachedUserInfo out;
  json::RecordReader r(value, "CachedUserInfo");
  read_fields(r, out.info);
  // This is read after the shared fields, which makes it the eleventh value of the positional
  // form.
  r.required("cachedAt", out.cached_at);
  return r.finish(std::move(out));
}

Json to_json(const CachedUserInfo& record) {
  const UserInfo& i = record.info;
  Json out = Json::object();
  out["id"] = i.id;
  out["phone"] = optional_text(i.phone);
  out["email"] = optional_text(i.email);
  out["nickname"] = optional_text(i.nickname);
  out["userType"] = optional_text(i.user_type);
  out["level"] = i.level;
  out["levelName"] = optional_text(i.level_name);
  out["plan"] = optional_text(i.plan);
  out["expireAt"] = optional_text(i.expire_at);
  out["maxExpireAt"] = optional_text(i.max_expire_at);
  out["cachedAt"] = record.cached_at;
  return out;
}

std::string user_info_file_text(const CachedUserInfo& record) {
  // Text outside ASCII is written as it is, and invalid UTF-8 is replaced, where the default
  // handler would throw.
  return to_json(record).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::string, UserInfoError> format_rfc3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The casts round towards zero, so a time before 1970 leaves a negative rest. A quarter second
  // before the epoch gives 0 s and -250000000 ns, which becomes -1 s and 750000000 ns and prints
  // as "1969-12-31T23:59:59.75Z".
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  // Rounding down, not towards zero, keeps the time of day below from being negative for dates
  // before 1970.
  const sys_days day = floor<days>(sys_seconds(secs));
  const year_month_day ymd(day);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999)
    return std::unexpected(UserInfoError::operation_failed(
        fmt::format("格式化用户信息缓存时间失败: year {} is outside 0 to 9999", year)));
  const hh_mm_ss hms(sys_seconds(secs) - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", then ".005". The
    // trimming stops because nanos is not zero here.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  out += "Z";
  return out;
}

std::expected<std::string, UserInfoError> now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::expected<std::shared_ptr<UserInfoRepository>, UserInfoError> UserInfoRepository::create(
    const std::filesystem::path& directory) {
  std::error_code ec;
  // A directory that already exists is no error.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(UserInfoError::repository_failed("创建用户信息目录失败: " + ec.message()));
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<UserInfoRepository>(new UserInfoRepository(directory / "user_info.json"));
}

std::expected<std::optional<CachedUserInfo>, UserInfoError> UserInfoRepository::load() const {
  std::error_code ec;
  (void)std::filesystem::status(path_, ec);
  // A failed status call counts as no record, whether the file is missing or its path cannot be
  // reached. Past this point, failing to read or parse is an error.
  if (ec) return std::optional<CachedUserInfo>{};
  auto text = fs::read_file(path_);
  if (!text) return std::unexpected(UserInfoError::repository_failed("读取用户信息失败: " + text.error().message()));
  auto record = json::read_text<CachedUserInfo>(*text);
  if (!record) return std::unexpected(UserInfoError::repository_failed("解析用户信息失败: " + record.error()));
  return std::optional<CachedUserInfo>(std::move(*record));
}

std::expected<void, UserInfoError> UserInfoRepository::save(const CachedUserInfo& record) const {
  std::error_code ec;
  if (path_.has_parent_path()) {
    // Made again on each save, in case the directory has gone since create().
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(UserInfoError::repository_failed("创建用户信息目录失败: " + ec.message()));
  }
  if (auto written = fs::write_file_atomic(path_, user_info_file_text(record), 0600); !written)
    return std::unexpected(UserInfoError::repository_failed("写入用户信息失败: " + written.error().message()));
  return {};
}

std::expected<void, UserInfoError> UserInfoRepository::remove() const {
  std::error_code ec;
  // Removing a file that is not there sets no error, so a second removal succeeds as well.
  std::filesystem::remove(path_, ec);
  if (ec) return std::unexpected(UserInfoError::repository_failed("删除用户信息失败: " + ec.message()));
  return {};
}

}  // namespace pmx::user
