#include "model/error.hpp"

#include <cerrno>

#include "common/log.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::error";

struct Row {
  std::string_view variant;
  std::string_view code;
  std::string_view message;
  std::string_view field;  // the field shown in the debug form, if any
};

Row row(ModelError::Kind kind) {
  using K = ModelError::Kind;
  switch (kind) {
    case K::UnknownModel: return {"UnknownModel", "411001", "未知模型", "model_id"};
    case K::DefaultNotReady: return {"DefaultNotReady", "411002", "默认模型未准备好，请下载或修复模型", {}};
    case K::MustDownloadBeforeDefault:
      return {"MustDownloadBeforeDefault", "411003", "请先下载并校验该模型后再设为默认模型", {}};
    case K::ModelUnavailable: return {"ModelUnavailable", "411006", "该模型暂不可用", {}};
    case K::DeleteCurrentDefaultForbidden:
      return {"DeleteCurrentDefaultForbidden", "411004", "无法删除当前所选模型，请先切换默认模型", {}};
    case K::DownloadFailed: return {"DownloadFailed", "411005", "模型下载失败", "detail"};
    case K::NetworkUnavailable:
      return {"NetworkUnavailable", "411008", "无法连接模型服务器，请检查网络或代理后重试", "detail"};
    case K::DirectoryAccessDenied:
      return {"DirectoryAccessDenied", "411009", "无法写入模型目录，请检查目录权限或更换位置", {}};
    case K::DiskFull: return {"DiskFull", "411007", "磁盘空间不足，请清理后重试", {}};
    case K::Settings: return {"Settings", {}, {}, {}};
    case K::OperationFailed: return {"OperationFailed", "411900", "模型操作失败", "detail"};
  }
  return {"OperationFailed", "411900", "模型操作失败", "detail"};
}

}  // namespace

ModelError ModelError::unknown_model(std::string model_id) { return ModelError(Kind::UnknownModel, std::move(model_id)); }

ModelError ModelError::settings(settings::SettingsError error) {
  ModelError out(Kind::Settings);
  out.settings_ = std::move(error);
  return out;
}

ModelError ModelError::io(std::error_code error, std::string_view what) {
  std::string text = what.empty() ? error.message() : std::string(what) + ": " + error.message();
  if (error == std::errc::no_space_on_device) {
    log::warn(kTarget, "[model][service] disk_full detail={}", text);
    return ModelError(Kind::DiskFull);
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    log::warn(kTarget, "[model][service] access_denied detail={}", text);
    return ModelError(Kind::DirectoryAccessDenied);
  }
  log::warn(kTarget, "[model][service] failed error={}", text);
  return ModelError(Kind::OperationFailed, std::move(text));
}

ModelError ModelError::download(std::string detail) {
  log::warn(kTarget, "[model][download] failed error={}", detail);
  return ModelError(Kind::DownloadFailed, std::move(detail));
}

ModelError ModelError::network_unavailable(std::string detail) {
  log::warn(kTarget, "[model][download] network_unavailable error={}", detail);
  return ModelError(Kind::NetworkUnavailable, std::move(detail));
}

ModelError ModelError::operation(std::string detail) {
  log::warn(kTarget, "[model][service] failed error={}", detail);
  return ModelError(Kind::OperationFailed, std::move(detail));
}

std::string ModelError::debug() const {
  if (kind_ == Kind::Settings) return "Settings(" + settings_->debug() + ")";
  const Row r = row(kind_);
  std::string out(r.variant);
  if (!r.field.empty()) out += " { " + std::string(r.field) + ": " + debug_quoted(detail_) + " }";
  return out;
}

std::string ModelError::message() const {
  if (kind_ == Kind::Settings) return settings_->message();
  return std::string(row(kind_).message);
}

std::string_view ModelError::code() const {
  if (kind_ == Kind::Settings) return settings_->code();
  return row(kind_).code;
}

}  // namespace pmx::model
