#include "settings/error.hpp"

#include "common/log.hpp"

namespace pmx::settings {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::settings::error";

}  // namespace

ErrorInfo SettingsErrorTraits::info(Kind kind) {
  switch (kind) {
    case Kind::ReadFailed: return {"ReadFailed", "412001", "设置读取失败"};
    case Kind::WriteFailed: return {"WriteFailed", "412002", "设置写入失败"};
    case Kind::OperationFailed: return {"OperationFailed", "412900", "设置操作失败"};
  }
  return {"OperationFailed", "412900", "设置操作失败"};
}

SettingsError SettingsError::read_failed(std::string detail) {
  log::warn(kTarget, "[settings][repository] read_failed error={}", detail);
  return SettingsError(Kind::ReadFailed, std::move(detail));
}

SettingsError SettingsError::write_failed(std::string detail) {
  log::warn(kTarget, "[settings][repository] write_failed error={}", detail);
  return SettingsError(Kind::WriteFailed, std::move(detail));
}

SettingsError SettingsError::operation_failed(std::string detail) {
  return SettingsError(Kind::OperationFailed, std::move(detail));
}

std::string SettingsError::debug() const {
  return std::string(SettingsErrorTraits::info(kind()).variant) + " { detail: " + debug_quoted(detail()) + " }";
}

}  // namespace pmx::settings
