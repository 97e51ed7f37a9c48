/*
 * Answers which transcription models are usable, changes the default model and the model root,
 * downloads and deletes models, and builds engines from verified files. A transcription model
 * needs several catalogue directories, its own and shared ones, and counts as ready when all of
 * them verify and an engine exists for its kind. Selecting, downloading, deleting and moving the
 * root hold operation_lock_ for their whole run and read the settings after taking it; plain
 * queries work on a settings snapshot without it. Loading resolves the default model to paths,
 * builds the engine, and on failure hashes the files again to tell damaged files from an engine
 * fault.
 */
#include "model/model_service.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "model/commands.hpp"
#include "model/migration.hpp"
#include "settings/settings_manager.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::service";

namespace tm = transcription_models;

std::string lossy(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace

// ordered_json writes keys in the order they are inserted, so the order of these assignments is
// the order in the output.
nlohmann::ordered_json ModelState::to_json() const {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const ModelItem& item : models) {
    nlohmann::ordered_json j;
    j["id"] = item.id;
    j["name"] = item.name;
    j["description"] = item.description;
    j["files_ready"] = item.files_ready;
    j["check_failed"] = item.check_failed;
    j["download_available"] = item.download_available;
    j["ready"] = item.ready;
    j["is_default"] = item.is_default;
    j["unready_parts"] = item.unready_parts;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["model_root"] = model_root;
  out["default_asr_model_id"] = default_asr_model_id;
  out["default_model_ready"] = default_model_ready;
  out["models"] = std::move(items);
  return out;
}

nlohmann::ordered_json ModelRootChangeResult::to_json() const {
  nlohmann::ordered_json out;
  out["model_root"] = model_root;
  out["moved_repositories"] = moved_repositories;
  return out;
}

nlohmann::ordered_json DefaultModelCheck::to_json() const {
  nlohmann::ordered_json out;
  out["ready"] = ready;
  out["download_available"] = download_available;
  out["model_root"] = model_root;
  out["default_asr_model_id"] = default_asr_model_id;
  return out;
}

EngineFactories EngineFactories::defaults() {
  // Initialisation is by position: the factories must stay in the order in which the struct
  // declares its members.
  return {std::make_shared<transcribe_core::DefaultVadEngineFactory>(),
          std::make_shared<transcribe_core::DefaultAsrEngineFactory>(),
          std::make_shared<transcribe_core::DefaultPunctuationEngineFactory>(),
          std::make_shared<transcribe_core::DefaultSpeakerDiarizationEngineFactory>()};
}

ModelService::ModelService(std::shared_ptr<settings::SettingsManager> settings,
                           std::optional<std::filesystem::path> shipped_models_dir,
                           std::shared_ptr<ModelManager> manager, EngineFactories factories)
    : shipped_models_dir_(std::move(shipped_models_dir)),
      settings_(std::move(settings)),
      manager_(std::move(manager)),
      factories_(std::move(factories)) {}

std::expected<std::shared_ptr<ModelService>, ModelError> ModelService::create(
    std::shared_ptr<settings::SettingsManager> settings, std::optional<std::filesystem::path> shipped_models_dir,
    std::shared_ptr<const Catalog> catalog, EngineFactories factories, DownloadConfig download_config) {
  auto manager = ModelManager::create(std::move(catalog), download_config);
  if (!manager) return std::unexpected(std::move(manager.error()));
  return std::shared_ptr<ModelService>(
      new ModelService(std::move(settings), std::move(shipped_models_dir), std::move(*manager), std::move(factories)));
}

// Answers false at the first directory that is not verified and leaves the remaining ones
// unchecked. A check that could not be carried out is an error, not false. The model-files lock is
// taken anew for each directory, not once for the bundle.
std::expected<bool, ModelError> ModelService::check_bundle(const std::filesystem::path& model_root,
                                                           const TranscriptionModel& model) const {
  for (const std::string_view id : tm::required_models(model)) {
    auto ok = manager_->check_model(model_root, id);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return false;
  }
  return true;
}

// Builds one item per table row, the retired model excepted, and checks directories as the rows
// ask for them. Missing files, and checks that fail on access or operation errors, only mark the
// rows concerned; other errors end the whole call.
std::expected<ModelState, ModelError> ModelService::state() const {
  const auto settings = settings_->model_settings();
  enum class Status { Ready, Missing, Failed };
  // A directory shared by several rows is checked once per call and its result reused. The keys
  // are views, so the ids must outlive the loop.
  std::map<std::string_view, Status> memo;

  ModelState state{lossy(settings.model_root), settings.default_asr_model_id, false, {}};
  bool default_found = false;
  for (const TranscriptionModel& row : tm::all()) {
    // With the retired model skipped, settings that still name it as default find no matching row
    // and end in the unknown_model error below.
    if (row.id == tm::kRetiredModelId) continue;
    bool all_ready = true;
    bool check_failed = false;
    std::vector<std::string> unready;
    for (const std::string_view id : tm::required_models(row)) {
      auto found = memo.find(id);
      if (found == memo.end()) {
        auto checked = manager_->check_model(settings.model_root, id);
        Status status = Status::Missing;
        if (checked) {
          status = *checked ? Status::Ready : Status::Missing;
        } else if (checked.error().kind() == ModelError::Kind::DirectoryAccessDenied ||
                   checked.error().kind() == ModelError::Kind::OperationFailed) {
          status = Status::Failed;
        } else {
          return std::unexpected(std::move(checked.error()));
        }
        found = memo.emplace(id, status).first;
      }
      // The loop goes on after a part that is not ready, unlike check_bundle, because
      // unready_parts has to name every shared part that is missing or failed.
      all_ready = all_ready && found->second == Status::Ready;
      check_failed = check_failed || found->second == Status::Failed;
      // Only shared parts are listed; the state of the model's own directory shows in files_ready.
      if (const auto part = tm::shared_part(id); part && found->second != Status::Ready) unready.emplace_back(*part);
    }
    ModelItem item;
    item.unready_parts = std::move(unready);
    item.id = row.id;
    item.name = row.name;
    item.description = row.description;
    // at() throws if the key is absent, so required_models must include the row's own catalog_id.
    // With its own files verified and one shared part missing, files_ready is true, ready is false
    // and unready_parts holds that one part.
    item.files_ready = memo.at(row.catalog_id) == Status::Ready;
    item.check_failed = check_failed;
    item.download_available = tm::has_engine(row.kind);
    item.ready = item.download_available && all_ready;
    item.is_default = row.id == settings.default_asr_model_id;
    if (item.is_default) {
      default_found = true;
      state.default_model_ready = item.ready;
    }
    state.models.push_back(std::move(item));
  }
  if (!default_found) return std::unexpected(ModelError::unknown_model(settings.default_asr_model_id));
  return state;
}

std::expected<DefaultModelCheck, ModelError> ModelService::check_default_model() const {
  const auto settings = settings_->model_settings();
  auto model = tm::find_asr_model(settings.default_asr_model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  auto verified = check_bundle(settings.model_root, *model);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const bool engine = tm::has_engine(model->kind);
  // The files are checked even when the kind has no engine; in that case ready and
  // download_available are both false, however the check went.
  return DefaultModelCheck{*verified && engine, engine, lossy(settings.model_root), settings.default_asr_model_id};
}

std::expected<ModelState, ModelError> ModelService::select_default_model(std::string_view model_id) {
  // The tables are fixed for the run: a bad id is refused before the lock,
  // never after a download that may retry for a minute.
  if (model_id == tm::kRetiredModelId) return std::unexpected(ModelError::model_unavailable());
  auto model = tm::find_asr_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!tm::has_engine(model->kind)) return std::unexpected(ModelError::must_download_before_default());
  // Held from the check to the save, so that delete_model or change_model_root cannot remove the
  // files in between.
  std::lock_guard lock(*operation_lock_);
  const auto settings = settings_->model_settings();
  auto verified = check_bundle(settings.model_root, *model);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) return std::unexpected(ModelError::must_download_before_default());
  auto saved = settings_->update_model(
      [&](settings::ModelSettings& section) { section.default_asr_model_id = std::string(model_id); });
  if (!saved) return std::unexpected(ModelError::settings(std::move(saved.error())));
  // state() does not take operation_lock_, so it can run while the lock is held. By now the new
  // default is already saved.
  return state();
}

std::expected<std::vector<TranscribeLanguage>, ModelError> ModelService::default_model_languages() const {
  const auto settings = settings_->model_settings();
  auto model = tm::find_asr_model(settings.default_asr_model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  return tm::languages(model->kind);
}

// Only puts paths together and looks at no file; resolve_default_model_bundle verifies the
// directories before calling it.
std::expected<ResolvedModelBundle, ModelError> ModelService::resolve_model_bundle(
    const std::filesystem::path& model_root, const TranscriptionModel& model) const {
  auto entry = catalog().find_model(model.catalog_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto own_dir = model_root / (*entry)->id;
  auto engine = tm::engine_type(model.kind);
  if (!engine) return std::unexpected(ModelError::default_not_ready());
  ResolvedModelBundle bundle;
  bundle.model_id = model.id;
  bundle.model_root = model_root;
  bundle.catalog_id = (*entry)->id;
  bundle.vad_dir = model_root / tm::kVadCatalogId;
  bundle.speaker_dir = model_root / tm::kSpeakerCatalogId;
  // The contextual Paraformer has its own path builder; the other kinds share from_dir.
  bundle.asr_paths = model.kind == AsrModelKind::ParaformerContextual
                         ? transcribe_core::AsrModelPaths::contextual_paraformer_from_dir(own_dir)
                         : transcribe_core::AsrModelPaths::from_dir(own_dir);
  // punctuation_paths stays empty for kinds that need no punctuation model, and load() uses that
  // to decide whether the punctuation directory was read.
  if (tm::needs_punctuation(model.kind))
    bundle.punctuation_paths = transcribe_core::PunctuationModelPaths::from_dir(model_root / tm::kPunctuationCatalogId);
  bundle.engine_type = *engine;
  return bundle;
}

std::expected<ResolvedModelBundle, ModelError> ModelService::resolve_default_model_bundle() const {
  const auto settings = settings_->model_settings();
  auto model = tm::find_asr_model(settings.default_asr_model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!tm::has_engine(model->kind)) return std::unexpected(ModelError::default_not_ready());
  // Repeats the walk of check_bundle because the error has to name the first directory that is not
  // ready, which a plain false could not do.
  for (const std::string_view id : tm::required_models(*model)) {
    auto ok = manager_->check_model(settings.model_root, id);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return std::unexpected(ModelError::not_ready(id));
  }
  return resolve_model_bundle(settings.model_root, *model);
}

namespace {

// Stops at 99 so that 100 appears only with the final Completed event: 50 of 200 bytes gives 25,
// 200 of 200 gives 99. The fraction is cut off, so 1 of 3 gives 33. A total of zero is divided as
// one, which avoids 0/0.
std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
  const double value = static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 99.0));
}

}  // namespace

// Runs one job over all directories the model needs, shared ones included. Each directory counts
// its own files from zero, and on_progress adds those counts to base, which holds the job totals
// and the directories already finished. The first error ends the job with a Failed event and is
// returned.
std::expected<void, ModelError> ModelService::download_model(EventEmitter& emitter, std::string_view model_id,
                                                              bool repair) {
  // The tables are fixed for the run: a bad id is refused at once instead of
  // waiting behind a download that may retry for a minute.
  auto model = tm::find_asr_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!tm::has_engine(model->kind) || model->id == tm::kRetiredModelId)
    return std::unexpected(ModelError::model_unavailable());
  std::vector<const CatalogModel*> directories;
  for (const std::string_view id : tm::required_models(*model)) {
    auto entry = catalog().find_model(id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    directories.push_back(*entry);
  }
  std::lock_guard lock(*operation_lock_);
  // Read after the lock is taken: a root change that ran while this call waited would otherwise
  // send the files to the old root.
  const auto model_root = settings_->model_settings().model_root;

  ModelDownloadEvent base;
  base.model_id = std::string(model_id);
  for (const CatalogModel* directory : directories)
    for (const CatalogFile& file : directory->files) {
      ++base.total_files;
      base.total_bytes += file.size;
    }
  // Announces the job with its full totals before any directory is touched.
  progress_.report(emitter, base);

  // Model-level events become job-level ones on top of the finished directories.
  const auto on_progress = [&](const ModelDownloadEvent& event) {
    ModelDownloadEvent job = base;
    // A finished directory is not a finished job, so its Completed is passed on as Verifying;
    // listeners see Completed once, at the very end.
    job.phase = event.phase == ModelDownloadPhase::Completed ? ModelDownloadPhase::Verifying : event.phase;
    job.file_path = event.file_path;
    // With 300 bytes in finished directories and 50 in the current one, the job stands at 350; out
    // of 1000 in total, percent gives 35. The lambda captures base by reference, so it sees the
    // sums grow from one directory to the next.
    job.downloaded_bytes = base.downloaded_bytes + event.downloaded_bytes;
    job.completed_files = base.completed_files + event.completed_files;
    job.attempt = event.attempt;
    job.progress = percent(job.downloaded_bytes, job.total_bytes);
    progress_.report(emitter, job);
  };
  const auto fail = [&](ModelError error) -> std::expected<void, ModelError> {
    // Takes over the figures of the progress snapshot, so the Failed event does not fall back to
    // zero; base serves when there is no snapshot.
    ModelDownloadEvent failed = progress_.snapshot().value_or(base);
    failed.phase = ModelDownloadPhase::Failed;
    progress_.report(emitter, failed);
    return std::unexpected(std::move(error));
  };

  for (const CatalogModel* directory : directories) {
    const auto model_dir = model_root / directory->id;
    std::error_code created;
    // A directory that already exists is no error here, so repairs and repeated downloads pass
    // through.
    std::filesystem::create_directories(model_dir, created);
    if (created) return fail(ModelError::io(created, model_dir.string()));

    ModelDownloadEvent event;
    event.model_id = directory->id;
    event.total_files = directory->files.size();
    for (const CatalogFile& file : directory->files) event.total_bytes += file.size;
    // Reports the new directory with nothing done yet, which leaves the job at the sum of the
    // directories before it.
    on_progress(event);

    std::optional<std::filesystem::path> shipped;
    if (shipped_models_dir_) shipped = *shipped_models_dir_ / directory->id;
    DirectoryDownload download(*manager_, *directory, model_dir, shipped, repair, on_progress);
    for (const CatalogFile& file : directory->files) {
      // While a file is being worked on, event counts only the files finished before it; the
      // file's own size is added after download_one_file succeeds.
      event.file_path = file.name;
      event.phase = ModelDownloadPhase::Verifying;
      if (auto done = download.download_one_file(file, event); !done) return fail(std::move(done.error()));
      event.completed_files += 1;
      event.downloaded_bytes += file.size;
      on_progress(event);
    }
    event.phase = ModelDownloadPhase::Completed;
    event.progress = 100;
    on_progress(event);
    // Must follow the directory's last on_progress call. Added earlier, a first directory of 300
    // bytes would be reported as 600, once from base and once from event.
    base.completed_files += event.total_files;
    base.downloaded_bytes += event.total_bytes;
  }
  // Reported directly and not through on_progress, which would turn Completed into Verifying and
  // hold progress at 99.
  base.phase = ModelDownloadPhase::Completed;
  base.progress = 100;
  progress_.report(emitter, base);
  return {};
}

// Removes only the model's own directory; shared parts stay, since other models may need them.
// There is no engine test, so files of a kind without an engine can be deleted as well.
std::expected<ModelState, ModelError> ModelService::delete_model(std::string_view model_id) {
  auto model = tm::find_asr_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  std::lock_guard lock(*operation_lock_);
  const auto settings = settings_->model_settings();
  // Tested under the lock, so that select_default_model cannot make this model the default between
  // the test and the removal.
  if (model_id == settings.default_asr_model_id) return std::unexpected(ModelError::delete_current_default_forbidden());
  if (auto removed = manager_->delete_model(settings.model_root, model->catalog_id); !removed)
    return std::unexpected(std::move(removed.error()));
  return state();
}

// Copies, then saves the new root, then removes the old directories. If creating, copying or
// saving fails, the call returns with the setting and the old directories still in place.
std::expected<ModelRootChangeResult, ModelError> ModelService::change_model_root(const std::filesystem::path& new_root) {
  std::lock_guard lock(*operation_lock_);
  const auto old_root = settings_->model_settings().model_root;
  auto canonical = migration::create_canonical(new_root);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto moved = manager_->copy_model_root(old_root, *canonical);
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto saved = settings_->update_model([&](settings::ModelSettings& section) { section.model_root = *canonical; });
  if (!saved) return std::unexpected(ModelError::settings(std::move(saved.error())));
  for (const std::string& id : *moved) {
    // The settings already point to the new root, so a directory that cannot be removed is only
    // logged. Its id still appears in the result, which lists what was copied.
    if (auto removed = manager_->delete_model(old_root, id); !removed)
      log::warn(kTarget, "[model][service] old_root_cleanup_failed model={} detail={}", id, removed.error().debug());
  }
  return ModelRootChangeResult{lossy(*canonical), std::move(*moved)};
}

void ModelService::set_state_emitter(std::shared_ptr<EventEmitter> emitter) {
  // after_failed_load copies the pointer under the same mutex, so the emitter can be replaced
  // while loads are running.
  std::lock_guard lock(reverify_mutex_);
  state_emitter_ = std::move(emitter);
}

// Chooses the error for a failed engine build by hashing the directories it read. load_started is
// the value of reverify_generation_ from before the load, and results recorded with a higher
// number are reused. Example: two loads start at 4 and fail; the first hashes and records 5, the
// second finds 5 > 4 and does not hash. A load that starts later reads 5, and as 5 > 5 is false,
// its failure hashes afresh.
ModelError ModelService::after_failed_load(const std::filesystem::path& model_root,
                                           const std::vector<std::string_view>& directories, std::string detail,
                                           std::uint64_t load_started) {
  // Bit rot or a bad restore keeps size and times, so the cache still vouches
  // for the files; only their bytes can tell a damaged model from an engine
  // that fails for another reason.
  log::warn(kTarget, "[model][service] load_failed action=reverify error={}", detail);
  std::vector<std::string_view> damaged;
  bool newly_damaged = false;
  std::optional<ModelError> check_error;
  std::shared_ptr<EventEmitter> emitter;
  {
    // Held during the hashing, so a second failed load waits and then finds the results.
    // reverify_model takes the model-files lock inside this one; code that holds the model-files
    // lock must therefore not wait for reverify_mutex_.
    std::lock_guard lock(reverify_mutex_);
    const std::uint64_t generation = reverify_generation_.load() + 1;
    bool hashed = false;
    for (const std::string_view id : directories) {
      const auto dir = model_root / id;
      bool verified = false;
      const auto seen = reverified_.find(dir);
      if (seen != reverified_.end() && seen->second.generation > load_started) {
        // Re-verified since this load began: the same files, already hashed.
        verified = seen->second.verified;
      } else {
        auto checked = manager_->reverify_model(model_root, id);
        if (!checked) {
          // Leaves the remaining directories unchecked; damage found before this point is still
          // reported ahead of this error.
          check_error = std::move(checked.error());
          break;
        }
        hashed = true;
        verified = *checked;
        reverified_[dir] = {generation, verified};
        // Set only by a fresh hash, so two loads that fail on the same damage lead to one
        // notification, not two.
        newly_damaged = newly_damaged || !verified;
      }
      if (!verified) damaged.push_back(id);
    }
    // Stored even when a later directory ended the loop with an error. Otherwise a load starting
    // afterwards would read the old number and take these results as newer than itself. A pass
    // that only reused results leaves the number alone.
    if (hashed) reverify_generation_.store(generation);
    emitter = state_emitter_;
  }
  if (!damaged.empty()) {
    std::string names;
    for (const std::string_view id : damaged) names += (names.empty() ? "" : ",") + std::string(id);
    log::warn(kTarget, "[model][service] model_damaged directories={} action=offer_repair", names);
    // Sent after reverify_mutex_ is released, so a listener that calls back into this class does
    // not meet the held mutex.
    if (newly_damaged && emitter) notify_model_state_changed(*emitter);
    // The recognition model's own files first: then the model as a whole.
    const auto own = std::ranges::find_if(damaged, [](std::string_view id) { return !tm::shared_part(id); });
    return ModelError::not_ready(own != damaged.end() ? *own : damaged.front());
  }
  // Reached when no damage was found. A check that could not finish comes first; otherwise the
  // files are good and the engine's own message is the answer.
  if (check_error) return std::move(*check_error);
  return ModelError::operation(std::move(detail));
}

std::expected<transcribe_core::Transcriber, ModelError> ModelService::load() {
  // Read before the files are checked or opened, so that a re-verification by another thread
  // during this load counts as newer than it.
  const std::uint64_t started = reverify_generation_.load();
  auto bundle = resolve_default_model_bundle();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  log::info(kTarget, "[model][transcriber_slot] build_default_model id={}", bundle->model_id);
  auto resolver = std::make_shared<transcribe_core::StaticModelResolver>(
      transcribe_core::VadModelPaths::from_dir(bundle->vad_dir), transcribe_core::AsrModelResources(bundle->asr_paths),
      bundle->punctuation_paths, std::nullopt);
  transcribe_core::TranscriberBuilder builder(bundle->engine_type);
  // Speaker diarization is switched off here because load_speaker() creates that engine
  // separately.
  builder.model_resolver(std::move(resolver))
      .vad_engine_factory(factories_.vad)
      .asr_engine_factory(factories_.asr)
      .punctuation_engine_factory(factories_.punctuation)
      .speaker_diarization_enabled(false)
      .asr_factory_flag(false);
  auto built = builder.build();
  if (!built) {
    // The directories this build read.
    std::vector<std::string_view> read{bundle->catalog_id, tm::kVadCatalogId};
    if (bundle->punctuation_paths) read.push_back(tm::kPunctuationCatalogId);
    return std::unexpected(after_failed_load(bundle->model_root, read, std::move(built.error().message), started));
  }
  return std::move(*built);
}

std::expected<std::shared_ptr<const transcribe_core::SpeakerDiarizationEngine>, ModelError>
ModelService::load_speaker() {
  const std::uint64_t started = reverify_generation_.load();
  // Resolves the whole default model although only speaker_dir is used, so a missing recognition
  // file makes this call fail too.
  auto bundle = resolve_default_model_bundle();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto engine = factories_.speaker->create_speaker(bundle->speaker_dir / "campplus_cn.onnx");
  if (!engine)
    return std::unexpected(
        after_failed_load(bundle->model_root, {tm::kSpeakerCatalogId}, std::move(engine.error().message), started));
  return std::shared_ptr<const transcribe_core::SpeakerDiarizationEngine>(std::move(*engine));
}

}  // namespace pmx::model
