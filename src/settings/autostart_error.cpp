/*
 * Builds the autostart errors. Each factory fixes its kind and passes the facility's text to one
 * shared helper, which does the formatting.
 */
#include "settings/autostart_error.hpp"

#include <fmt/format.h>

namespace pmx::general_settings {
namespace {

using Kind = GeneralSettingsErrorTraits::Kind;

// The prefix is looked up from the kind, so an edit to its message in the table changes the detail
// too.
GeneralSettingsError make(Kind kind, std::string_view facility_error) {
  return GeneralSettingsError(
      kind, fmt::format("{}: {}", GeneralSettingsError::info(kind).message, facility_error));
}

}  // namespace

GeneralSettingsError GeneralSettingsError::autostart_read_failed(std::string_view facility_error) {
  return make(Kind::AutostartReadFailed, facility_error);
}

GeneralSettingsError GeneralSettingsError::autostart_enable_failed(std::string_view facility_error) {
  return make(Kind::AutostartEnableFailed, facility_error);
}

GeneralSettingsError GeneralSettingsError::autostart_disable_failed(std::string_view facility_error) {
  return make(Kind::AutostartDisableFailed, facility_error);
}

}  // namespace pmx::general_settings
