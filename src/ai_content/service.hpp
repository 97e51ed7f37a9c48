#pragma once
// The long-lived owner of AI generation: organising jobs and scene-document
// jobs, one of each at most per transcript, each on its own named thread
// (rounds stream for minutes and must not hold a runtime worker). Jobs stream
// into a live draft that the state queries read; change notices are throttled.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "ai_content/ai_result_repository.hpp"
#include "ai_content/call_types.hpp"
#include "ai_content/records.hpp"
#include "ai_content/run.hpp"
#include "settings/sections/ai.hpp"

namespace pmx::history {
class ResultRepository;
}

namespace pmx::ai_content {

// The official provider id and its two models.
inline constexpr std::string_view kOfficialProviderId = "pelmarotix";
inline constexpr std::string_view kOfficialProModel = "deepseek-pro";
inline constexpr std::string_view kOfficialFlashModel = "deepseek-flash";

// Prepares an own-key model for the rounds of one job.
class AiGenerator {
 public:
  virtual ~AiGenerator() = default;
  virtual std::expected<std::unique_ptr<RoundCaller>, AppError> caller(const ModelSelection& selection) = 0;
};

// The maker's AI service, one round at a time.
class OfficialGenerator {
 public:
  virtual ~OfficialGenerator() = default;
  virtual std::expected<AiProviderOutput, AppError> generate(std::string_view record_id, bool pro, RoundEffort effort,
                                                             std::span<const ChatMessage> messages,
                                                             const DeltaCallback& on_delta, std::stop_token stop) = 0;
};

// Tells the interface that a job of this transcript changed.
using Notifier = std::function<void(const std::string& task_id)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct Draft {
  std::optional<AiProgress> progress;
  std::string draft;
  std::string thinking;
  bool hide_text = false;
  bool text_started = false;
  // The two texts already escaped for a JSON string, kept by the sink as the
  // deltas arrive: a state answer copies them instead of escaping megabytes
  // on every query.
  std::string draft_json;
  std::string thinking_json;
};

// A job's draft, written by the stream reader and copied by the state queries.
struct SharedDraft {
  mutable std::mutex mutex;
  Draft value;
};

struct DraftLimits {
  std::chrono::milliseconds notice_interval{250};
  // Reasoning can run on for a long time; past this, a round's further
  // thinking deltas are dropped whole.
  std::size_t thinking_limit = std::size_t{2} << 20;
};

class DraftSink {
 public:
  DraftSink(std::shared_ptr<SharedDraft> draft, Notifier notifier, std::string task_id, MonotonicClock clock,
            DraftLimits limits = {})
      : draft_(std::move(draft)),
        notifier_(std::move(notifier)),
        task_id_(std::move(task_id)),
        clock_(std::move(clock)),
        limits_(limits) {}

  // Replaces the draft and notifies at once.
  void start(Draft next);
  // Appends the delta; notifies for the first answer text of a round, the
  // first change since start, or once the interval has passed.
  void push(const StreamDelta& delta);

 private:
  std::shared_ptr<SharedDraft> draft_;
  Notifier notifier_;
  std::string task_id_;
  MonotonicClock clock_;
  DraftLimits limits_;
  std::mutex notice_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_notice_;
};

class GenerationSelection {
 public:
  // Exact bytes: "pelmarotix" with one of its two models, or any other
  // non-empty provider with a non-empty model; else InvalidSelection.
  static std::expected<GenerationSelection, AiContentError> parse(const ModelSelection& selection);

  ModelSelection selection() const;
  bool official() const { return official_; }
  bool pro() const { return pro_; }
  const ModelSelection& byok() const { return byok_; }

 private:
  bool official_ = false;
  bool pro_ = false;
  ModelSelection byok_;
};

class OfficialCaller final : public RoundCaller {
 public:
  OfficialCaller(std::string task_id, std::shared_ptr<OfficialGenerator> generator, bool pro)
      : task_id_(std::move(task_id)), generator_(std::move(generator)), pro_(pro) {}
  // Only a changed official model restarts an official run.
  std::string params() const override { return {}; }
  std::expected<AiProviderOutput, AppError> call(std::span<const ChatMessage> messages, RoundEffort effort,
                                                 const DeltaCallback& on_delta, std::stop_token stop) override {
    return generator_->generate(task_id_, pro_, effort, messages, on_delta, std::move(stop));
  }

 private:
  std::string task_id_;
  std::shared_ptr<OfficialGenerator> generator_;
  bool pro_;
};

struct AiServiceConfig {
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  DraftLimits draft;
  // How long shutdown waits for the stopped jobs.
  std::chrono::milliseconds shutdown_wait{2000};
};

class AiContentService : public std::enable_shared_from_this<AiContentService> {
 public:
  static std::shared_ptr<AiContentService> create(std::shared_ptr<history::ResultRepository> history,
                                                  db::DatabasePool pool, std::shared_ptr<AiGenerator> byok,
                                                  Notifier notifier, AiServiceConfig config = {});
  ~AiContentService();

  void set_official_generator(std::shared_ptr<OfficialGenerator> generator);

  std::expected<AiContentState, AppError> start(const std::string& task_id, const ModelSelection& selection,
                                                const std::string& speaker_label);
  std::expected<AiContentState, AppError> get_state(const std::string& task_id);
  // The same state as compact JSON text, the text of `to_json(get_state())`,
  // written from the draft's escaped texts.
  std::expected<std::string, AppError> get_state_text(const std::string& task_id);
  std::expected<SceneContentState, AppError> start_scene(const std::string& task_id, const ModelSelection& selection);
  std::expected<SceneContentState, AppError> get_scene_state(const std::string& task_id);
  std::expected<std::string, AppError> get_scene_state_text(const std::string& task_id);

  std::expected<std::unique_ptr<RoundCaller>, AppError> caller(const GenerationSelection& selection,
                                                               const std::string& task_id);

  // At exit: stops every job (the exchange in flight is abandoned, nothing
  // more is saved) and waits for their threads up to the configured time,
  // joining those that ended. True when all of them ended; a thread still
  // running is joined by the destructor once it lets go of the service.
  bool shutdown();
  // For tests: waits until no job thread runs.
  bool wait_idle(std::chrono::milliseconds timeout);

  AiContentService(std::shared_ptr<history::ResultRepository> history, db::DatabasePool pool,
                   std::shared_ptr<AiGenerator> byok, Notifier notifier, AiServiceConfig config);

 private:
  struct RuntimeState {
    std::shared_ptr<SharedDraft> draft;
    bool generating = false;
    std::optional<Run> saved_run;
    std::optional<AiContentStateError> error;
  };
  struct SceneRuntime {
    std::shared_ptr<SharedDraft> draft;
    bool generating = false;
    std::optional<AiContentStateError> error;
  };
  struct JobOutcome {
    std::optional<Run> run;
    std::optional<AppError> error;
  };

  JobOutcome generate(const std::string& task_id, const GenerationSelection& selection,
                      const std::string& speaker_label, std::optional<Run> kept,
                      const std::shared_ptr<SharedDraft>& draft, std::stop_token stop);
  void classify(const std::string& task_id, const Run& run, RoundCaller& caller, DraftSink& sink,
                std::int64_t generated_at_ms, std::stop_token stop);
  std::expected<void, AppError> generate_scene(const std::string& task_id, const GenerationSelection& selection,
                                               const SceneSource& source, const std::shared_ptr<SharedDraft>& draft,
                                               std::stop_token stop);
  void run_job(std::string task_id, GenerationSelection selection, std::string speaker_label, std::optional<Run> kept,
               std::shared_ptr<SharedDraft> draft, std::chrono::steady_clock::time_point started);
  void run_scene_job(std::string task_id, GenerationSelection selection, SceneSource source,
                     std::shared_ptr<SharedDraft> draft, std::chrono::steady_clock::time_point started);
  void spawn(const char* thread_name, std::function<void()> body);
  void join_ended_threads();
  DraftSink sink_for(const std::string& task_id, std::shared_ptr<SharedDraft> draft) const;

  std::shared_ptr<history::ResultRepository> history_;
  AiResultRepository results_;
  std::shared_ptr<AiGenerator> byok_;
  Notifier notifier_;
  AiServiceConfig config_;

  std::mutex official_mutex_;
  std::shared_ptr<OfficialGenerator> official_;

  std::mutex jobs_mutex_;
  std::unordered_map<std::string, RuntimeState> jobs_;
  std::mutex scene_jobs_mutex_;
  std::unordered_map<std::string, SceneRuntime> scene_jobs_;

  std::stop_source stop_;
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::size_t running_threads_ = 0;
  // Every job thread, joined after it ended: at the next start, at shutdown
  // or in the destructor; never detached.
  struct JobThread {
    std::thread thread;
    bool ended = false;  // under threads_mutex_
  };
  std::list<JobThread> threads_;
};

}  // namespace pmx::ai_content
