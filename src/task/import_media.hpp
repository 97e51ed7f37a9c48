#pragma once
// The body of "import_media": collect the media files of the given paths on
// the blocking pool, then submit one interface task per file with one copy of
// the current speaker and language settings.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/language.hpp"
#include "common/runtime.hpp"
#include "task/error.hpp"
#include "task/task_service.hpp"
#include "task/types.hpp"

namespace pmx::task {

struct ImportSettings {
  bool speaker_diarization_enabled = false;
  TranscribeLanguage language = TranscribeLanguage::Auto;
};

// `read_settings` is called once, after the collection.
std::expected<SubmitResponse, TaskOperationError> import_media(const TaskService& service, Runtime& runtime,
                                                               const std::vector<std::string>& paths,
                                                               const std::function<ImportSettings()>& read_settings,
                                                               const Track& track = {});

}  // namespace pmx::task
