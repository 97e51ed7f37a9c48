#pragma once
// Everything file tasks share, built once at start-up: the store, the queue
// of task ids, the transcription service, the task service (what the
// commands and the agent tools use) and the worker with its end of the queue.
#include <memory>

#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "history/result_repository.hpp"
#include "task/source_audio.hpp"
#include "task/task_service.hpp"
#include "task/transcription_service.hpp"
#include "task/transcription_worker.hpp"

namespace pmx::task {

struct TaskModuleState {
  TaskService service;
};

struct TaskModule {
  TaskModuleState state;
  std::shared_ptr<TranscriptionWorker> worker;
  Receiver<std::string> queue;  // the worker's end; hand it to WorkerThread
};

struct TaskModuleParts {
  TaskEventPublisher events;
  std::shared_ptr<history::ResultRepository> repository;
  std::shared_ptr<RecogniserSlot> slot;
  Runtime& runtime;
  source_audio::RecordingsDir recordings;
  Track track;  // empty = analytics::track
  std::filesystem::path spool_dir;  // decoded samples during a run; empty = the system's temporary directory
};

TaskModule build_task_module(TaskModuleParts parts);

// Whether a stored transcript uses `path` as its source; true when the
// history cannot be read (the file is then kept).
bool source_in_use(history::ResultRepository& repository, const std::string& path);

}  // namespace pmx::task
