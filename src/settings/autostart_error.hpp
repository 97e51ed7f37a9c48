#pragma once
// Errors of starting with the desktop session, group 413. The detail carries
// the autostart facility's own text and reaches only the log.
#include <string_view>

#include "common/error.hpp"

namespace pmx::general_settings {

struct GeneralSettingsErrorTraits {
  enum class Kind { AutostartReadFailed, AutostartEnableFailed, AutostartDisableFailed };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::AutostartReadFailed, {"AutostartReadFailed", "413001", "读取开机自启动状态失败", "detail"}},
      {Kind::AutostartEnableFailed, {"AutostartEnableFailed", "413002", "启用开机自启动失败", "detail"}},
      {Kind::AutostartDisableFailed, {"AutostartDisableFailed", "413003", "关闭开机自启动失败", "detail"}},
  });
};

class GeneralSettingsError : public KindError<GeneralSettingsErrorTraits> {
 public:
  using KindError::KindError;

  // The detail is the fixed message, ": ", then the facility's error text.
  static GeneralSettingsError autostart_read_failed(std::string_view facility_error);
  static GeneralSettingsError autostart_enable_failed(std::string_view facility_error);
  static GeneralSettingsError autostart_disable_failed(std::string_view facility_error);
};

}  // namespace pmx::general_settings
