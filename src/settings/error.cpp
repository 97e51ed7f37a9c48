/*
 * Read and write failures log their warning while being built, so call one factory per failure.
 */
#include "settings/error.hpp"

#include "common/log.hpp"

namespace pmx::settings {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::settings::error";
}  // namespace

SettingsError SettingsError::read_failed(std::string detail) {
  // Log first: the next line moves the detail away.
  log::warn(kTarget, "[settings][repository] read_failed error={}", detail);
  return SettingsError(Kind::ReadFailed, std::move(detail));
}

SettingsError SettingsError::write_failed(std::string detail) {
  log::warn(kTarget, "[settings][repository] write_failed error={}", detail);
  return SettingsError(Kind::WriteFailed, std::move(detail));
}

}  // namespace pmx::settings
