#pragma once
// The one error of model management. Its variants carry a cause (an id, a
// detail or a wrapped settings error) that reaches only the log and the debug
// form; the user sees the code and the Chinese message.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "settings/error.hpp"

namespace pmx::model {

struct ModelErrorTraits {
  enum class Kind {
    UnknownModel,
    DefaultNotReady,
    DetectorNotReady,
    PunctuationNotReady,
    SpeakerNotReady,
    MustDownloadBeforeDefault,
    ModelUnavailable,
    DeleteCurrentDefaultForbidden,
    DownloadFailed,
    DownloadCorrupted,
    NetworkUnavailable,
    DirectoryAccessDenied,
    DiskFull,
    Settings,
    OperationFailed,
  };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::UnknownModel, {"UnknownModel", "411001", "未知模型", "model_id"}},
      {Kind::DefaultNotReady, {"DefaultNotReady", "411002", "默认模型未准备好，请下载或修复模型"}},
      // A shared part of the default model is damaged or gone while the
      // recognition model's own files are sound: named, so the user repairs it.
      {Kind::DetectorNotReady, {"DetectorNotReady", "411011", "语音检测模型已损坏或缺失，请在模型设置中修复"}},
      {Kind::PunctuationNotReady, {"PunctuationNotReady", "411012", "标点模型已损坏或缺失，请在模型设置中修复"}},
      {Kind::SpeakerNotReady, {"SpeakerNotReady", "411013", "说话人模型已损坏或缺失，请在模型设置中修复"}},
      {Kind::MustDownloadBeforeDefault, {"MustDownloadBeforeDefault", "411003", "请先下载并校验该模型后再设为默认模型"}},
      {Kind::ModelUnavailable, {"ModelUnavailable", "411006", "该模型暂不可用"}},
      {Kind::DeleteCurrentDefaultForbidden,
       {"DeleteCurrentDefaultForbidden", "411004", "无法删除当前所选模型，请先切换默认模型"}},
      {Kind::DownloadFailed, {"DownloadFailed", "411005", "模型下载失败", "detail"}},
      // A file that arrived whole but with the wrong size or digest: the user
      // is told it was damaged and is fetched from the start next time.
      {Kind::DownloadCorrupted,
       {"DownloadCorrupted", "411010", "下载的模型文件已损坏并已删除，重试时将重新下载", "detail"}},
      {Kind::NetworkUnavailable, {"NetworkUnavailable", "411008", "无法连接模型服务器，请检查网络或代理后重试", "detail"}},
      {Kind::DirectoryAccessDenied, {"DirectoryAccessDenied", "411009", "无法写入模型目录，请检查目录权限或更换位置"}},
      {Kind::DiskFull, {"DiskFull", "411007", "磁盘空间不足，请清理后重试"}},
      {Kind::Settings, {"Settings", "", "", kWrapped}},
      {Kind::OperationFailed, {"OperationFailed", "411900", "模型操作失败", "detail"}},
  });
};

class ModelError : public KindError<ModelErrorTraits> {
 public:
  using KindError::KindError;

  static ModelError unknown_model(std::string model_id) { return ModelError(Kind::UnknownModel, std::move(model_id)); }
  static ModelError default_not_ready() { return ModelError(Kind::DefaultNotReady); }
  // The default model cannot be used because of the directory `catalog_id`:
  // its shared part when it is one, the model as a whole otherwise.
  static ModelError not_ready(std::string_view catalog_id);
  static ModelError must_download_before_default() { return ModelError(Kind::MustDownloadBeforeDefault); }
  static ModelError model_unavailable() { return ModelError(Kind::ModelUnavailable); }
  static ModelError delete_current_default_forbidden() { return ModelError(Kind::DeleteCurrentDefaultForbidden); }
  static ModelError directory_access_denied() { return ModelError(Kind::DirectoryAccessDenied); }
  static ModelError disk_full() { return ModelError(Kind::DiskFull); }
  static ModelError settings(settings::SettingsError error) {
    return ModelError(Kind::Settings, std::make_shared<const settings::SettingsError>(std::move(error)));
  }

  // Classifies an operating-system error (storage full, permission denied,
  // anything else) and logs it once at warning level. `what` prefixes the
  // system text, usually the operation and path.
  static ModelError io(std::error_code error, std::string_view what = {});
  // "[model][download] failed error={}" and DownloadFailed.
  static ModelError download(std::string detail);
  // "[model][download] failed error={}" and DownloadCorrupted.
  static ModelError corrupted(std::string detail);
  // Built where the downloader finds no hub reachable; logs its own line.
  static ModelError network_unavailable(std::string detail);
  // "[model][service] failed error={}" and OperationFailed.
  static ModelError operation(std::string detail);

  // detail(): DownloadFailed, DownloadCorrupted, NetworkUnavailable, OperationFailed
  const std::string& model_id() const { return detail(); }  // UnknownModel
  const settings::SettingsError* settings_error() const {
    return kind() == Kind::Settings ? static_cast<const settings::SettingsError*>(inner()) : nullptr;
  }
};

}  // namespace pmx::model
