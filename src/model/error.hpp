#pragma once
// The one error of model management. Its variants carry a cause (an id, a
// detail or a wrapped settings error) that reaches only the log and the debug
// form; the user sees the code and the Chinese message.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "settings/error.hpp"

namespace pmx::model {

class ModelError : public ErrorCode {
 public:
  enum class Kind {
    UnknownModel,
    DefaultNotReady,
    MustDownloadBeforeDefault,
    ModelUnavailable,
    DeleteCurrentDefaultForbidden,
    DownloadFailed,
    NetworkUnavailable,
    DirectoryAccessDenied,
    DiskFull,
    Settings,
    OperationFailed,
  };

  static ModelError unknown_model(std::string model_id);
  static ModelError default_not_ready() { return ModelError(Kind::DefaultNotReady); }
  static ModelError must_download_before_default() { return ModelError(Kind::MustDownloadBeforeDefault); }
  static ModelError model_unavailable() { return ModelError(Kind::ModelUnavailable); }
  static ModelError delete_current_default_forbidden() { return ModelError(Kind::DeleteCurrentDefaultForbidden); }
  static ModelError directory_access_denied() { return ModelError(Kind::DirectoryAccessDenied); }
  static ModelError disk_full() { return ModelError(Kind::DiskFull); }
  static ModelError settings(settings::SettingsError error);

  // Classifies an operating-system error (storage full, permission denied,
  // anything else) and logs it once at warning level. `what` prefixes the
  // system text, usually the operation and path.
  static ModelError io(std::error_code error, std::string_view what = {});
  // "[model][download] failed error={}" and DownloadFailed.
  static ModelError download(std::string detail);
  // Built where the downloader finds no hub reachable; logs its own line.
  static ModelError network_unavailable(std::string detail);
  // "[model][service] failed error={}" and OperationFailed.
  static ModelError operation(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }      // DownloadFailed, NetworkUnavailable, OperationFailed
  const std::string& model_id() const { return detail_; }    // UnknownModel
  const std::optional<settings::SettingsError>& settings_error() const { return settings_; }

  std::string debug() const override;
  std::string message() const override;
  std::string_view code() const override;

 private:
  explicit ModelError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<settings::SettingsError> settings_;
};

}  // namespace pmx::model
