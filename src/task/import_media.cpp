/*
 * Collects media files on the blocking pool, gives them all the same settings, submits them in one
 * call and reports the accepted count to analytics. Each failure returns early, so nothing is
 * tracked unless the submission succeeded.
 */
#include "task/import_media.hpp"

#include "analytics/analytics.hpp"
#include "common/log.hpp"
#include "task/media_files.hpp"

namespace pmx::task {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::task::task_commands";
}  // namespace

std::expected<SubmitResponse, TaskOperationError> import_media(const TaskService& service, Runtime& runtime,
                                                               const std::vector<std::string>& paths,
                                                               const std::function<ImportSettings()>& read_settings,
                                                               const Track& track) {
  std::expected<media_files::FileList, media_files::QueueFull> collected;
  try {
    // The paths are copied into the job, which runs on another thread. get() waits for it and
    // rethrows what it threw, which becomes an operation error below.
    collected = runtime.run_blocking([paths] { return media_files::collect_media_files(paths); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(TaskOperationError::operation(e.what()));
  }
  if (!collected) return std::unexpected(TaskOperationError(TaskOperationError::Kind::QueueFull));
  log::info(kTarget, "[task][command] import_media paths={} files={}", paths.size(), collected->size());
  if (collected->empty()) return std::unexpected(TaskOperationError(TaskOperationError::Kind::UnsupportedFile));

  // Read once for the whole import, so a change of settings midway cannot split its files.
  const auto settings = read_settings();
  std::vector<SubmitFile> files;
  files.reserve(collected->size());
  for (auto& path : *collected) {
    SubmitFile file;
    // Empties the collected path, so the list is of no use after this loop.
    file.file_path = std::move(path);
    file.speaker_diarization_enabled = settings.speaker_diarization_enabled;
    file.language = settings.language;
    files.push_back(std::move(file));
  }
  auto ids = service.submit_tasks(files, TaskSource::Gui);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The count is taken before the ids are moved into the response.
  const analytics::events::MediaImport event{ids->size()};
  if (track) {
    track(event);
  } else {
    analytics::track(event);
  }
  return SubmitResponse{std::move(*ids)};
}

}  // namespace pmx::task
