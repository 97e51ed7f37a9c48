/*
 * Runs the jobs that turn a transcript into organised text and, separately, into a scene document.
 * A start call registers an entry under a job mutex and spawns a thread; that thread streams
 * deltas through a DraftSink into a shared draft, saves its result, then drops the entry or
 * replaces it with an error. State queries combine the stored result with the live entry under the
 * same mutex, so a finished job is never missed between the two. Job mutexes are taken before the
 * draft and thread mutexes, and are released before the notifier runs, because a notified reader
 * may query the state at once.
 */
#include "ai_content/service.hpp"

#include <pthread.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ai_content/lines.hpp"
#include "ai_content/texts.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "history/records.hpp"
#include "history/result_repository.hpp"

namespace pmx::ai_content {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::ai_content::service";

// Uses the steady clock, so a change of the wall clock during a job cannot distort the logged
// time. The cast truncates: 1999.9 ms is logged as 1999.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Both a requested stop and an exception caught at the top of a job are reported through this one
// error kind; the reason text tells them apart.
AppError interrupted(std::string_view why) { return AiContentError(AiKind::Interrupted, std::string(why)); }

// Returns a view into the argument, so the argument's storage must outlive the result. "Text \r\n"
// becomes "Text", and text made only of these four characters becomes empty.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Other has no template and yields an empty view; generate_scene rejects that scene before it
// asks. The switch has no default, so a compiler that warns about unhandled enumerators can point
// at a scene added later.
std::string_view scene_template(Scene scene) {
  switch (scene) {
    case Scene::Meeting: return texts::MEETING_TEMPLATE;
    case Scene::JobInterview: return texts::JOB_INTERVIEW_TEMPLATE;
    case Scene::Course: return texts::COURSE_TEMPLATE;
    case Scene::Interview: return texts::INTERVIEW_TEMPLATE;
    case Scene::VoiceMemo: return texts::VOICE_MEMO_TEMPLATE;
    case Scene::Other: break;
  }
  return {};
}

// Copies the live parts of a draft for a state answer: empty texts read as null.
struct DraftView {
  // Filled from any draft, but get_scene_state does not pass it on: scene documents are a single
  // round and set no progress.
  std::optional<AiProgress> progress;
  std::optional<std::string> draft;
  std::optional<std::string> thinking;
};

DraftView view_of(const SharedDraft& shared) {
  // One lock covers all three copies, so progress and texts belong to the same moment even while a
  // stream is appending.
  std::lock_guard lock(shared.mutex);
  DraftView view;
  view.progress = shared.value.progress;
  if (!shared.value.draft.empty()) view.draft = shared.value.draft;
  if (!shared.value.thinking.empty()) view.thinking = shared.value.thinking;
  return view;
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  // The result is already JSON text, so it can be pasted into a larger object as it is; a missing
  // value becomes the bare word null.
  return value ? to_json(*value).dump() : std::string("null");
}

// A state answer as compact JSON text, members in the records' order; the
// draft's texts are copied from their escaped forms under its lock.
std::string state_text(const std::string& current_result, const SharedDraft* shared, bool generating,
                       const std::optional<AiContentStateError>& error, bool with_progress) {
  // Built before the draft lock is taken, because it does not depend on the draft and the stream
  // writer waits on that lock.
  const std::string error_text = optional_text(error);
  std::string out;
  // The raw text only decides between null and a string; the bytes written are the escaped ones.
  // With raw text a"b and escaped text a\"b the output is "a\"b" in quotes.
  const auto text_member = [&out](std::string_view key, const std::string& raw, const std::string& escaped) {
    out += key;
    if (raw.empty()) {
      out += "null";
      return;
    }
    out += '"';
    out += escaped;
    out += '"';
  };
  std::unique_lock<std::mutex> lock;
  // With no job the same code path reads this empty draft, which gives null for both texts. It is
  // never written, so calls can share it without a lock.
  static const Draft none;
  const Draft* draft = &none;
  if (shared) {
    lock = std::unique_lock(shared->mutex);
    draft = &shared->value;
  }
  // Progress is serialised while the lock is held because a new round replaces the whole draft
  // value, progress included.
  const std::string progress_text = with_progress ? optional_text(draft->progress) : std::string();
  // Sums the variable parts so the text is normally built in one allocation under the lock. The
  // fixed keys, booleans, quotes or nulls and braces take at most 91 bytes, which the 120 covers.
  out.reserve(current_result.size() + draft->draft_json.size() + draft->thinking_json.size() + progress_text.size() +
              error_text.size() + 120);
  out += "{\"current_result\":";
  out += current_result;
  out += ",\"is_generating\":";
  out += generating ? "true" : "false";
  text_member(",\"draft\":", draft->draft, draft->draft_json);
  text_member(",\"thinking\":", draft->thinking, draft->thinking_json);
  // Assigning an empty lock unlocks the draft here; from this point only local strings are used,
  // so the stream can go on appending.
  lock = {};
  if (with_progress) {
    out += ",\"progress\":";
    out += progress_text;
  }
  out += ",\"error\":";
  out += error_text;
  out += '}';
  return out;
}

}  // namespace

// ---- draft -----------------------------------------------------------------

void DraftSink::start(Draft next) {
  // Escaped texts supplied by the caller are discarded and rebuilt, keeping the rule that each
  // escaped text always matches its raw one. This happens on the local value, before the lock, so
  // a long prefix does not hold up readers.
  next.draft_json.clear();
  next.thinking_json.clear();
  append_json_string_body(next.draft_json, next.draft);
  append_json_string_body(next.thinking_json, next.thinking);
  {
    std::lock_guard lock(draft_->mutex);
    draft_->value = std::move(next);
  }
  {
    std::lock_guard lock(notice_mutex_);
    // Forgetting the last notice makes the next stored delta notify immediately, whatever the
    // interval.
    last_notice_.reset();
  }
  notifier_(task_id_);
}

void DraftSink::push(const StreamDelta& delta) {
  // Stores the delta first and then decides about a notice, so a throttled delta is still visible
  // to the next query. No timer sends a late notice: the tail of a round is announced by the next
  // start or by the notice at the end of the job.
  bool first_text = false;
  {
    std::lock_guard lock(draft_->mutex);
    Draft& d = draft_->value;
    if (delta.kind == StreamDelta::Kind::Text) {
      // Hidden text, such as an outline reply, is neither stored nor announced. Thinking deltas of
      // the same round still pass through the other branch.
      if (d.hide_text) return;
      d.draft += delta.text;
      // Only the new piece is escaped, so the cost of a delta does not grow with the length of the
      // draft.
      append_json_string_body(d.draft_json, delta.text);
      first_text = !d.text_started;
      d.text_started = true;
    } else {
      // The limit counts raw bytes, and a delta that would cross it is dropped whole. With the
      // default of 2097152 and 2097150 bytes stored, a 5-byte delta is dropped while a later
      // 2-byte one still fits.
      if (d.thinking.size() + delta.text.size() > limits_.thinking_limit) return;
      d.thinking += delta.text;
      append_json_string_body(d.thinking_json, delta.text);
    }
  }
  // The draft lock is already released, so the notifier may lead to a read of the draft. The
  // notice mutex is held during the call, so a notifier must not call back into this sink.
  std::lock_guard lock(notice_mutex_);
  const auto now = clock_();
  // With the default 250 ms and a notice at 0, deltas at 100 and 200 stay silent and one at 250
  // notifies. The first answer text skips the wait, so a reader sees the switch from thinking to
  // answering without delay.
  if (!first_text && last_notice_ && now - *last_notice_ < limits_.notice_interval) return;
  last_notice_ = now;
  notifier_(task_id_);
}

// ---- selection -------------------------------------------------------------

std::expected<GenerationSelection, AiContentError> GenerationSelection::parse(const ModelSelection& selection) {
  GenerationSelection out;
  // An official provider id with an unknown model is an error here and does not fall through to
  // the own-key branch.
  if (selection.provider_id == kOfficialProviderId) {
    if (selection.model_id != kOfficialProModel && selection.model_id != kOfficialFlashModel)
      return std::unexpected(AiContentError(AiKind::InvalidSelection, "unknown official model"));
    out.official_ = true;
    out.pro_ = selection.model_id == kOfficialProModel;
    return out;
  }
  if (selection.provider_id.empty() || selection.model_id.empty())
    return std::unexpected(AiContentError(AiKind::InvalidSelection, "empty provider or model"));
  out.byok_ = selection;
  return out;
}

// The inverse of parse: it gives back a selection equal to the one parsed. generate puts it in the
// snapshot, so choosing another provider or model prevents a resume.
ModelSelection GenerationSelection::selection() const {
  if (official_)
    return {std::string(kOfficialProviderId), std::string(pro_ ? kOfficialProModel : kOfficialFlashModel)};
  return byok_;
}

// ---- service ---------------------------------------------------------------

std::shared_ptr<AiContentService> AiContentService::create(std::shared_ptr<history::ResultRepository> history,
                                                           db::DatabasePool pool, std::shared_ptr<AiGenerator> byok,
                                                           Notifier notifier, AiServiceConfig config) {
  return std::make_shared<AiContentService>(std::move(history), std::move(pool), std::move(byok), std::move(notifier),
                                            std::move(config));
}

AiContentService::AiContentService(std::shared_ptr<history::ResultRepository> history, db::DatabasePool pool,
                                   std::shared_ptr<AiGenerator> byok, Notifier notifier, AiServiceConfig config)
    : history_(std::move(history)),
      results_(std::move(pool)),
      byok_(std::move(byok)),
      notifier_(std::move(notifier)),
      config_(std::move(config)) {}

AiContentService::~AiContentService() {
  // A job thread holds a shared pointer to the service, so this runs only after those pointers are
  // gone, or on the thread that drops the last one.
  stop_.request_stop();
  // Every job thread has let go of the service, so each is at its very end.
  // The one whose release destroys the service is this thread itself.
  for (auto& job : threads_) {
    // A thread cannot join itself, and destroying a joinable std::thread terminates the process,
    // so this one handle is detached.
    if (job.thread.get_id() == std::this_thread::get_id()) {
      job.thread.detach();
    } else if (job.thread.joinable()) {
      job.thread.join();
    }
  }
}

// Can be called while jobs run: a caller already handed out keeps its own reference to the
// previous generator, and later jobs get the new one. A null pointer makes official jobs fail with
// OfficialUnavailable.
void AiContentService::set_official_generator(std::shared_ptr<OfficialGenerator> generator) {
  std::lock_guard lock(official_mutex_);
  official_ = std::move(generator);
}

std::expected<std::unique_ptr<RoundCaller>, AppError> AiContentService::caller(const GenerationSelection& selection,
                                                                               const std::string& task_id) {
  if (selection.official()) {
    std::shared_ptr<OfficialGenerator> official;
    {
      // Copying the pointer under the lock keeps the generator alive for the whole job without
      // holding the mutex through its rounds.
      std::lock_guard lock(official_mutex_);
      official = official_;
    }
    if (!official) return std::unexpected(AiContentError(AiKind::OfficialUnavailable));
    return std::make_unique<OfficialCaller>(task_id, std::move(official), selection.pro());
  }
  if (!byok_) return std::unexpected(AiContentError(AiKind::InvalidSelection, "no own-key generator"));
  return byok_->caller(selection.byok());
}

DraftSink AiContentService::sink_for(const std::string& task_id, std::shared_ptr<SharedDraft> draft) const {
  return DraftSink(std::move(draft), notifier_, task_id, config_.clock, config_.draft);
}

void AiContentService::spawn(const char* thread_name, std::function<void()> body) {
  // Has to come before the lock below, since it takes the same non-recursive mutex. It also keeps
  // handles of finished jobs from piling up until shutdown.
  join_ended_threads();
  std::lock_guard lock(threads_mutex_);
  // Counted before the thread exists, so wait_idle cannot see zero between the creation of a
  // thread and its first step.
  ++running_threads_;
  // A std::list keeps its elements in place, so the reference to the ended flag captured below
  // stays valid while other jobs are added or spliced out.
  auto& job = threads_.emplace_back();
  // The lock is held until the thread is stored: its end must find it there.
  job.thread = std::thread([self = shared_from_this(), thread_name, body = std::move(body),
                            &ended = job.ended]() mutable {
    pthread_setname_np(pthread_self(), thread_name);
    body();
    body = nullptr;  // drop what the job held before the count says it ended
    {
      std::lock_guard held(self->threads_mutex_);
      --self->running_threads_;
      ended = true;
    }
    // The captured self still keeps the service alive here, so the condition variable exists until
    // after the notification.
    self->threads_done_.notify_all();
  });
}

void AiContentService::join_ended_threads() {
  // Ended entries are moved to a local list under the lock and joined after it, so other threads
  // can still start or finish jobs meanwhile.
  std::list<JobThread> ended;
  {
    std::lock_guard lock(threads_mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, because afterwards the iterator belongs to the other list and its
      // successor would be looked up there.
      const auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  // Each has only its return left.
  for (auto& job : ended) job.thread.join();
}

bool AiContentService::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads_mutex_);
  // The predicate covers spurious wake-ups and returns at once when nothing runs. A count of zero
  // means the bodies are done; the threads themselves still need a join.
  return threads_done_.wait_for(lock, timeout, [&] { return running_threads_ == 0; });
}

bool AiContentService::shutdown() {
  // The stop source is shared by all jobs and cannot be reset, so a job started after this sees
  // the stop as well and ends as interrupted.
  stop_.request_stop();
  const bool ended = wait_idle(config_.shutdown_wait);
  join_ended_threads();
  if (!ended) {
    std::lock_guard lock(threads_mutex_);
    // The count is read again after the timeout, so it can be lower than it was when the wait gave
    // up.
    log::warn(kTarget, "[ai][service] shutdown_timeout jobs={}", running_threads_);
  }
  return ended;
}

// ---- organising jobs -------------------------------------------------------

std::expected<AiContentState, AppError> AiContentService::start(const std::string& task_id,
                                                                const ModelSelection& selection,
                                                                const std::string& speaker_label) {
  // Held from the lookup to the insertion, so two simultaneous starts for one transcript cannot
  // both spawn a job.
  std::unique_lock lock(jobs_mutex_);
  auto stored = results_.get(task_id);
  if (!stored) return std::unexpected(AppError(std::move(stored.error())));
  AiContentState answer;
  answer.current_result = std::move(*stored);
  answer.is_generating = true;

  // While a job runs, a second start joins it: the new selection and label are ignored, and an
  // invalid selection is not even reported.
  if (auto it = jobs_.find(task_id); it != jobs_.end() && it->second.generating) return answer;
  auto parsed = GenerationSelection::parse(selection);
  // Returns before the map is touched, so an earlier failure with its saved run stays available
  // for a later start.
  if (!parsed) return std::unexpected(AppError(std::move(parsed.error())));

  std::optional<Run> kept;
  if (auto it = jobs_.find(task_id); it != jobs_.end()) {
    // The finished rounds of a failed attempt travel with the new job; generate decides whether
    // they still fit, and hands them back if it fails before that.
    kept = std::move(it->second.saved_run);
    jobs_.erase(it);
  }
  auto draft = std::make_shared<SharedDraft>();
  jobs_[task_id] = RuntimeState{draft, true, std::nullopt, std::nullopt};
  // Unlocked before notifying, because a notifier that queries the state needs this mutex.
  lock.unlock();
  notifier_(task_id);

  const auto started = std::chrono::steady_clock::now();
  // The raw this is valid inside the body because spawn's thread holds a shared pointer to the
  // service around it.
  spawn("ai-generation", [this, task_id, selection = std::move(*parsed), speaker_label, kept = std::move(kept),
                          draft = std::move(draft), started]() mutable {
    run_job(std::move(task_id), std::move(selection), std::move(speaker_label), std::move(kept), std::move(draft),
            started);
  });
  return answer;
}

void AiContentService::run_job(std::string task_id, GenerationSelection selection, std::string speaker_label,
                               std::optional<Run> kept, std::shared_ptr<SharedDraft> draft,
                               std::chrono::steady_clock::time_point started) {
  JobOutcome outcome;
  // An exception leaving a thread function would terminate the process. The catch also loses the
  // run, so the start after a throw begins with the first round.
  try {
    outcome = generate(task_id, selection, speaker_label, std::move(kept), draft, stop_.get_token());
  } catch (...) {
    // Whatever the job held is unusable; it is reported as an interruption.
    outcome = JobOutcome{std::nullopt, interrupted("job threw")};
  }
  const auto model = selection.selection();
  {
    std::lock_guard lock(jobs_mutex_);
    if (outcome.error) {
      log::warn(kTarget, "[ai][service] failed task_id={} provider_id={} model={} elapsed_ms={} code={}", task_id,
                model.provider_id, model.model_id, elapsed_ms(started), outcome.error->code());
      // A fresh empty draft replaces the partial one, so queries show the error without half a
      // text. It must not be null, because get_state dereferences the draft of every entry.
      jobs_[task_id] = RuntimeState{std::make_shared<SharedDraft>(), false, std::move(outcome.run),
                                    AiContentStateError::from(*outcome.error)};
    } else {
      // By now generate has saved the result, so removing the entry leaves queries with the stored
      // text alone.
      jobs_.erase(task_id);
      log::info(kTarget, "[ai][service] completed task_id={} provider_id={} model={} elapsed_ms={}", task_id,
                model.provider_id, model.model_id, elapsed_ms(started));
    }
  }
  notifier_(task_id);
}

AiContentService::JobOutcome AiContentService::generate(const std::string& task_id,
                                                        const GenerationSelection& selection,
                                                        const std::string& speaker_label, std::optional<Run> kept,
                                                        const std::shared_ptr<SharedDraft>& draft,
                                                        std::stop_token stop) {
  // Captures kept by reference and moves it only when called, so it serves just the steps before a
  // run is chosen. Later failures use the second helper, which returns the run with its finished
  // rounds.
  const auto fail_before_run = [&](AppError error) { return JobOutcome{std::move(kept), std::move(error)}; };

  auto transcript = history_->get(task_id);
  if (!transcript) return fail_before_run(AiContentError(AiKind::SourceReadFailed, transcript.error().debug()));
  if (!*transcript) return fail_before_run(AiContentError(AiKind::RecordNotFound, task_id));
  auto lines = merge_lines(**transcript, speaker_label);
  if (!lines) return fail_before_run(std::move(lines.error()));
  // The caller is made before the snapshot because its params are part of what must match for a
  // resume.
  auto caller = this->caller(selection, task_id);
  if (!caller) return fail_before_run(std::move(caller.error()));

  Snapshot snapshot{std::move(*lines), selection.selection(), (*caller)->params()};
  std::optional<Run> run;
  // Any difference in lines, selection or params starts over, since finished rounds answer the old
  // input. If a third section failed and everything is equal, the two finished ones are kept and
  // next_round continues with the third.
  if (kept && kept->snapshot() == snapshot) {
    run = std::move(kept);
  } else {
    if (kept) log::info(kTarget, "[ai][service] restart_rounds task_id={}", task_id);
    run.emplace(std::move(snapshot));
  }
  const auto fail = [&](AppError error) { return JobOutcome{std::move(run), std::move(error)}; };

  DraftSink sink = sink_for(task_id, draft);
  const DeltaCallback on_delta = [&sink](const StreamDelta& delta) { sink.push(delta); };
  while (auto round = run->next_round()) {
    if (stop.stop_requested()) return fail(interrupted("stopped"));
    log::info(kTarget, "[ai][service] round_started task_id={} progress={} messages={}", task_id,
              debug_form(round->progress), round->messages.size());
    // The draft of a round starts with the finished sections, so readers see one growing document
    // and not just the current section. An outline is not in rounds(), so no blank line is added
    // after it.
    std::string prefix = run->markdown();
    if (!run->rounds().empty()) prefix += "\n\n";
    const bool outlining = round->progress.stage == AiProgress::Stage::Outlining;
    // The initialisers are positional: progress, draft, thinking, hide_text, text_started. An
    // outline round hides its text because the reply is a plan for later rounds, not part of the
    // document.
    sink.start(Draft{round->progress, std::move(prefix), {}, outlining, false});
    auto output = (*caller)->call(round->messages, round->effort, on_delta, stop);
    // An exchange abandoned for the exit is an interruption, whatever it answered.
    if (stop.stop_requested()) return fail(interrupted("stopped"));
    // A failed call adds nothing to the run, so the next start repeats just this round. The same
    // holds for an outline reply that finish_round refuses.
    if (!output) return fail(std::move(output.error()));
    if (auto finished = run->finish_round(std::move(*output)); !finished) return fail(std::move(finished.error()));
  }
  auto output = run->output();
  if (!output) return fail(std::move(output.error()));
  // The last point at which a stop prevents saving; after this the result is stored even if
  // shutdown begins.
  if (stop.stop_requested()) return fail(interrupted("stopped before saving"));

  AiResult result;
  result.task_id = task_id;
  result.markdown = std::move(output->content);
  result.provider = selection.official() ? AiProviderKind::Official : AiProviderKind::Byok;
  result.model = std::move(output->model);
  if (!selection.official()) {
    result.byok_provider_id = std::move(output->provider_id);
    result.byok_provider_name = std::move(output->provider_name);
  }
  result.generated_at_ms = now_ms();
  if (auto saved = results_.save(result); !saved) return fail(std::move(saved.error()));

  // Runs after the save and returns nothing, so a failed classification cannot cost the finished
  // text or turn the job into a failure. The job still counts as generating meanwhile, though its
  // result is already stored.
  classify(task_id, *run, **caller, sink, result.generated_at_ms, stop);
  return JobOutcome{std::move(run), std::nullopt};
}

void AiContentService::classify(const std::string& task_id, const Run& run, RoundCaller& caller, DraftSink& sink,
                                std::int64_t generated_at_ms, std::stop_token stop) {
  // Passing next_index includes each finished round, the outline too, so the question is asked
  // with the whole conversation as context.
  auto messages = run.conversation(run.next_index());
  messages.push_back({"user", std::string(texts::CLASSIFY_PROMPT)});
  // The finished text stays visible while the scene is determined; hiding the text keeps the
  // model's classification reply from being appended to it.
  sink.start(Draft{AiProgress{AiProgress::Stage::Classifying}, run.markdown(), {}, true, false});
  auto answer = caller.call(messages, RoundEffort::None, [&sink](const StreamDelta& d) { sink.push(d); }, stop);
  if (stop.stop_requested()) return;
  if (!answer) {
    log::warn(kTarget, "[ai][service] classify_failed task_id={} code={}", task_id, answer.error().code());
    return;
  }
  // The scene is parsed before the reply is moved into the messages on the next line; the other
  // way round it would read a moved-from string.
  const Scene scene = parse_scene(answer->content);
  messages.push_back({"assistant", std::move(answer->content)});
  std::optional<std::string> conversation;
  // The conversation, now including the classification question and its answer, is passed on only
  // for a recognised scene; for Other the scene is saved without one.
  if (scene != Scene::Other) conversation = conversation_text(messages);
  if (auto saved = results_.save_scene(task_id, scene, conversation, generated_at_ms); !saved) {
    log::warn(kTarget, "[ai][service] classify_save_failed task_id={} code={}", task_id, saved.error().code());
    return;
  }
  log::info(kTarget, "[ai][service] classified task_id={} scene={}", task_id, scene_name(scene));
}

std::expected<AiContentState, AppError> AiContentService::get_state(const std::string& task_id) {
  // The mutex spans both the stored result and the job lookup. Reading the result before locking
  // could return the old text and then find no job, if the job saved and finished in between.
  std::lock_guard lock(jobs_mutex_);
  auto stored = results_.get(task_id);
  if (!stored) return std::unexpected(AppError(std::move(stored.error())));
  AiContentState state;
  state.current_result = std::move(*stored);
  if (auto it = jobs_.find(task_id); it != jobs_.end()) {
    auto view = view_of(*it->second.draft);
    state.progress = std::move(view.progress);
    state.draft = std::move(view.draft);
    state.thinking = std::move(view.thinking);
    state.error = it->second.error;
    state.is_generating = it->second.generating;
  }
  return state;
}

std::expected<std::string, AppError> AiContentService::get_state_text(const std::string& task_id) {
  std::lock_guard lock(jobs_mutex_);
  auto stored = results_.get(task_id);
  if (!stored) return std::unexpected(AppError(std::move(stored.error())));
  // Needs the stored value as JSON text, since state_text pastes it in unchanged.
  const std::string current_result = optional_text(*stored);
  const auto it = jobs_.find(task_id);
  if (it == jobs_.end()) return state_text(current_result, nullptr, false, std::nullopt, true);
  return state_text(current_result, it->second.draft.get(), it->second.generating, it->second.error, true);
}

// ---- scene documents -------------------------------------------------------

std::expected<SceneContentState, AppError> AiContentService::start_scene(const std::string& task_id,
                                                                         const ModelSelection& selection) {
  // Checked before looking for a running job, so unlike start an invalid selection is always
  // reported.
  auto parsed = GenerationSelection::parse(selection);
  if (!parsed) return std::unexpected(AppError(std::move(parsed.error())));
  {
    // The inner scope releases this mutex before the notice and before get_scene_state, which
    // locks it again.
    std::unique_lock lock(scene_jobs_mutex_);
    auto it = scene_jobs_.find(task_id);
    if (it == scene_jobs_.end() || !it->second.generating) {
      auto source = results_.scene_source(task_id);
      // Fails before the entry is written, so the error of an earlier attempt stays visible and no
      // thread is started.
      if (!source) return std::unexpected(AppError(std::move(source.error())));
      auto draft = std::make_shared<SharedDraft>();
      scene_jobs_[task_id] = SceneRuntime{draft, true, std::nullopt};
      const auto started = std::chrono::steady_clock::now();
      // spawn may join ended threads while this mutex is held. That cannot deadlock, because a
      // thread is marked ended only after run_scene_job has released the mutex.
      spawn("ai-scene", [this, task_id, selection = std::move(*parsed), source = std::move(*source),
                         draft = std::move(draft), started]() mutable {
        run_scene_job(std::move(task_id), std::move(selection), std::move(source), std::move(draft), started);
      });
    }
  }
  notifier_(task_id);
  return get_scene_state(task_id);
}

void AiContentService::run_scene_job(std::string task_id, GenerationSelection selection, SceneSource source,
                                     std::shared_ptr<SharedDraft> draft,
                                     std::chrono::steady_clock::time_point started) {
  std::optional<AppError> error;
  try {
    if (auto done = generate_scene(task_id, selection, source, draft, stop_.get_token()); !done)
      error = std::move(done.error());
  } catch (...) {
    error = interrupted("scene job threw");
  }
  const auto scene = scene_name(source.scene);
  {
    std::lock_guard lock(scene_jobs_mutex_);
    if (error) {
      log::warn(kTarget, "[ai][service] scene_failed task_id={} scene={} elapsed_ms={} code={}", task_id, scene,
                elapsed_ms(started), error->code());
      // Only the error is kept. A scene document is one exchange, so a retry starts from the
      // beginning with nothing to resume.
      scene_jobs_[task_id] = SceneRuntime{std::make_shared<SharedDraft>(), false, AiContentStateError::from(*error)};
    } else {
      scene_jobs_.erase(task_id);
      log::info(kTarget, "[ai][service] scene_completed task_id={} scene={} elapsed_ms={}", task_id, scene,
                elapsed_ms(started));
    }
  }
  notifier_(task_id);
}

std::expected<void, AppError> AiContentService::generate_scene(const std::string& task_id,
                                                               const GenerationSelection& selection,
                                                               const SceneSource& source,
                                                               const std::shared_ptr<SharedDraft>& draft,
                                                               std::stop_token stop) {
  if (source.scene == Scene::Other) return std::unexpected(AiContentError(AiKind::SceneUnavailable));
  // Trimming the template leaves exactly one blank line between it and the layout text, however
  // the template ends.
  std::string request(trim_end(scene_template(source.scene)));
  request += "\n\n";
  request += texts::LAYOUT_TEXT;
  auto caller = this->caller(selection, task_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  std::vector<ChatMessage> messages = source.conversation;
  messages.push_back({"user", std::move(request)});

  DraftSink sink = sink_for(task_id, draft);
  // An empty draft without progress and with visible text: the document streams to readers from
  // its first delta.
  sink.start(Draft{});
  auto output = (*caller)->call(messages, RoundEffort::Low, [&sink](const StreamDelta& d) { sink.push(d); }, stop);
  // Checked before the output, so a reply that arrives during shutdown is reported as interrupted
  // and not saved.
  if (stop.stop_requested()) return std::unexpected(interrupted("stopped"));
  if (!output) return std::unexpected(std::move(output.error()));

  SceneResult result;
  result.scene = source.scene;
  result.markdown = std::move(output->content);
  result.provider = selection.official() ? AiProviderKind::Official : AiProviderKind::Byok;
  result.model = std::move(output->model);
  if (!selection.official()) {
    result.byok_provider_id = std::move(output->provider_id);
    result.byok_provider_name = std::move(output->provider_name);
  }
  result.generated_at_ms = now_ms();
  // Two times are passed: the result carries its own, and the last argument is the one read with
  // the source when the job started.
  if (auto saved = results_.save_scene_result(task_id, result, source.generated_at_ms); !saved)
    return std::unexpected(AppError(std::move(saved.error())));
  return {};
}

std::expected<SceneContentState, AppError> AiContentService::get_scene_state(const std::string& task_id) {
  // Same rule as get_state: document and job entry are read under one lock, so a job finishing in
  // between cannot hide its document.
  std::lock_guard lock(scene_jobs_mutex_);
  auto document = results_.scene_document(task_id);
  if (!document) return std::unexpected(AppError(std::move(document.error())));
  SceneContentState state;
  state.current_result = std::move(*document);
  if (auto it = scene_jobs_.find(task_id); it != scene_jobs_.end()) {
    auto view = view_of(*it->second.draft);
    state.draft = std::move(view.draft);
    state.thinking = std::move(view.thinking);
    state.error = it->second.error;
    state.is_generating = it->second.generating;
  }
  return state;
}

std::expected<std::string, AppError> AiContentService::get_scene_state_text(const std::string& task_id) {
  std::lock_guard lock(scene_jobs_mutex_);
  auto document = results_.scene_document(task_id);
  if (!document) return std::unexpected(AppError(std::move(document.error())));
  const std::string current_result = optional_text(*document);
  const auto it = scene_jobs_.find(task_id);
  // The last argument leaves out the progress member altogether, rather than writing it as null,
  // because the scene state has no progress.
  if (it == scene_jobs_.end()) return state_text(current_result, nullptr, false, std::nullopt, false);
  return state_text(current_result, it->second.draft.get(), it->second.generating, it->second.error, false);
}

}  // namespace pmx::ai_content
