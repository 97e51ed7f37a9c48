/*
 * Builds model errors and logs the cause at warning level where one is given, so callers need not
 * log it again. System errors are sorted by their code into full storage, refused access or a
 * general failure, while the text factories each fix their own kind. A catalogue id is mapped to
 * the shared part it names, without logging.
 */
#include "model/error.hpp"

#include <cerrno>

#include "common/log.hpp"
#include "model/transcription_models.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::error";
}  // namespace

ModelError ModelError::io(std::error_code error, std::string_view what) {
  std::string text = what.empty() ? error.message() : std::string(what) + ": " + error.message();
  // Comparing with std::errc goes through the portable condition, so ENOSPC matches in both the
  // generic and the system category. The text reaches only the log here, as this kind is built
  // without a detail.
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

ModelError ModelError::not_ready(std::string_view catalog_id) {
  const auto part = transcription_models::shared_part(catalog_id);
  if (part == "detector") return ModelError(Kind::DetectorNotReady);
  if (part == "punctuation") return ModelError(Kind::PunctuationNotReady);
  if (part == "speaker") return ModelError(Kind::SpeakerNotReady);
  // An id that is none of the three parts blames the default model.
  return default_not_ready();
}

ModelError ModelError::download(std::string detail) {
  // Logging comes first because the next line moves the text away.
  log::warn(kTarget, "[model][download] failed error={}", detail);
  return ModelError(Kind::DownloadFailed, std::move(detail));
}

ModelError ModelError::corrupted(std::string detail) {
  log::warn(kTarget, "[model][download] failed error={}", detail);
  return ModelError(Kind::DownloadCorrupted, std::move(detail));
}

ModelError ModelError::network_unavailable(std::string detail) {
  log::warn(kTarget, "[model][download] network_unavailable error={}", detail);
  return ModelError(Kind::NetworkUnavailable, std::move(detail));
}

ModelError ModelError::operation(std::string detail) {
  log::warn(kTarget, "[model][service] failed error={}", detail);
  return ModelError(Kind::OperationFailed, std::move(detail));
}

}  // namespace pmx::model
