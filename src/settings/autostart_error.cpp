#include "settings/autostart_error.hpp"

#include <fmt/format.h>

namespace pmx::general_settings {
namespace {

using Kind = GeneralSettingsErrorTraits::Kind;

GeneralSettingsError make(Kind kind, std::string_view facility_error) {
  return GeneralSettingsError(
      kind, fmt::format("{}: {}", GeneralSettingsErrorTraits::info(kind).message, facility_error));
}

}  // namespace

ErrorInfo GeneralSettingsErrorTraits::info(Kind kind) {
  switch (kind) {
    case Kind::AutostartReadFailed: return {"AutostartReadFailed", "413001", "读取开机自启动状态失败"};
    case Kind::AutostartEnableFailed: return {"AutostartEnableFailed", "413002", "启用开机自启动失败"};
    case Kind::AutostartDisableFailed: return {"AutostartDisableFailed", "413003", "关闭开机自启动失败"};
  }
  return {"AutostartReadFailed", "413001", "读取开机自启动状态失败"};
}

GeneralSettingsError GeneralSettingsError::autostart_read_failed(std::string_view facility_error) {
  return make(Kind::AutostartReadFailed, facility_error);
}

GeneralSettingsError GeneralSettingsError::autostart_enable_failed(std::string_view facility_error) {
  return make(Kind::AutostartEnableFailed, facility_error);
}

GeneralSettingsError GeneralSettingsError::autostart_disable_failed(std::string_view facility_error) {
  return make(Kind::AutostartDisableFailed, facility_error);
}

std::string GeneralSettingsError::debug() const {
  return std::string(GeneralSettingsErrorTraits::info(kind()).variant) + " { detail: " + debug_quoted(detail()) + " }";
}

}  // namespace pmx::general_settings
