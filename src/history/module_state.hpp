#pragma once
// Managed state of the history: the one shared result repository (the same
// handle serves tasks, live recording, AI content and the agent tools), the
// playback server and the recordings directory that decides which source
// files deleting a record may remove.
#include <memory>

#include "history/result_repository.hpp"
#include "task/source_audio.hpp"
#include "task/source_server.hpp"

namespace pmx::history {

struct HistoryModuleState {
  std::shared_ptr<ResultRepository> repository;
  std::shared_ptr<task::SourceServer> source_server;
  task::source_audio::RecordingsDir recordings;
};

}  // namespace pmx::history
