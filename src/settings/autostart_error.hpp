#pragma once
// Errors of starting with the desktop session, group 413. The detail carries
// the autostart facility's own text and reaches only the log.
#include <string>

#include "common/error.hpp"

namespace pmx::general_settings {

struct GeneralSettingsErrorTraits {
  enum class Kind { AutostartReadFailed, AutostartEnableFailed, AutostartDisableFailed };
  static ErrorInfo info(Kind kind);
};

class GeneralSettingsError : public KindError<GeneralSettingsErrorTraits> {
 public:
  using KindError::KindError;

  // The detail is the fixed message, ": ", then the facility's error text.
  static GeneralSettingsError autostart_read_failed(std::string_view facility_error);
  static GeneralSettingsError autostart_enable_failed(std::string_view facility_error);
  static GeneralSettingsError autostart_disable_failed(std::string_view facility_error);

  // `AutostartReadFailed { detail: "..." }`
  std::string debug() const override;
};

}  // namespace pmx::general_settings
