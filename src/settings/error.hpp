#pragma once
// The settings module's error, group 412. The detail says what failed; it
// reaches only the log, never the user.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pmx::settings {

struct SettingsErrorTraits {
  enum class Kind { ReadFailed, WriteFailed, OperationFailed };
  static ErrorInfo info(Kind kind);
};

class SettingsError : public KindError<SettingsErrorTraits> {
 public:
  using KindError::KindError;

  // These two log the warning "[settings][repository] read_failed/write_failed error={detail}".
  static SettingsError read_failed(std::string detail);
  static SettingsError write_failed(std::string detail);
  static SettingsError operation_failed(std::string detail);

  // `ReadFailed { detail: "..." }`, with the braces even for an empty detail.
  std::string debug() const override;
};

}  // namespace pmx::settings
