#pragma once
// The settings module's error, group 412. The detail says what failed; it
// reaches only the log, never the user.
#include <string>

#include "common/error.hpp"

namespace pmx::settings {

struct SettingsErrorTraits {
  enum class Kind { ReadFailed, WriteFailed, OperationFailed };
  // The debug form keeps the braces even for an empty detail.
  static constexpr auto kTable = error_table<Kind>({
      {Kind::ReadFailed, {"ReadFailed", "412001", "设置读取失败", "detail"}},
      {Kind::WriteFailed, {"WriteFailed", "412002", "设置写入失败", "detail"}},
      {Kind::OperationFailed, {"OperationFailed", "412900", "设置操作失败", "detail"}},
  });
};

class SettingsError : public KindError<SettingsErrorTraits> {
 public:
  using KindError::KindError;

  // These two log the warning "[settings][repository] read_failed/write_failed error={detail}".
  static SettingsError read_failed(std::string detail);
  static SettingsError write_failed(std::string detail);
  static SettingsError operation_failed(std::string detail) { return SettingsError(Kind::OperationFailed, std::move(detail)); }
};

}  // namespace pmx::settings
