/*
 * Answers the history commands: listing, searching, reading, renaming, editing and deleting stored
 * transcripts, usage figures and source playback. A handler reads its arguments by name from the
 * invocation, fetches the shared module state, calls the repository and turns the result into JSON
 * or an AppError. The handlers keep no state of their own; what lasts lives in the repository, the
 * recordings and the source server reached through that state. Deletion is the one with a strict
 * order: path lookup, record, playback addresses, then the source file. The registration function
 * at the end makes the handlers reachable by name.
 */
#include "history/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "history/module_state.hpp"
#include "history/playback.hpp"
#include "history/text_rules.hpp"
#include "task/source_audio.hpp"

namespace pmx::history {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

constexpr std::string_view kTarget = "pelmarotix_lib::history::commands";

std::shared_ptr<HistoryModuleState> state_of(const Invocation& in) { return in.service<HistoryModuleState>("state"); }

std::filesystem::path app_data_dir_of(const Invocation& in) {
  return in.service<command::AppHandle>("app")->paths().app_data_dir;
}

// Wraps an error of whatever type the repository or a text rule gives into an AppError. The result
// is a bare std::unexpected, so the same call serves handlers returning CommandOutcome and the one
// returning TextOutcome. Callers pass std::move(x.error()), which lets the forward move the error
// instead of copying it.
template <class T>
std::unexpected<AppError> fail(T&& error) {
  return std::unexpected(AppError(std::forward<T>(error)));
}

Json string_array(const std::vector<std::string>& items) {
  // Json::array() matters for an empty list: a default Json is null, so no matches would come out
  // as null instead of [].
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Written as text: at tens of thousands of records a JSON value per row cost
// more than the database's whole read.
command::TextOutcome list_history(Invocation& in) {
  const auto state = state_of(in);
  auto items = state->repository->list();
  if (!items) return fail(std::move(items.error()));
  auto text = history_items_json(*items);
  log::info(kTarget, "[history][command] list_history returned {}", items->size());
  return command::JsonText{std::move(text)};
}

// Answers only the matching ids, not the records.
CommandOutcome search_history(Invocation& in) {
  const auto query = in.arg<std::string>("query");
  const auto state = state_of(in);
  // Passed on as received: the repository trims.
  auto ids = state->repository->search(query);
  if (!ids) return fail(std::move(ids.error()));
  return string_array(*ids);
}

CommandOutcome get_transcription_result(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto state = state_of(in);
  log::info(kTarget, "[history][command] get_transcription_result {}", task_id);
  auto record = state->repository->get(task_id);
  if (!record) return fail(std::move(record.error()));
  // Two layers to check: the outer one is a failed read, the inner one a read that worked but
  // found no record. Only after both is the double dereference below valid.
  if (!*record) return fail(HistoryError::result_not_found(task_id));
  return to_json(**record);
}

CommandOutcome rename_history_record(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto file_name = in.arg<std::string>("fileName");
  const auto state = state_of(in);
  // A refused name is answered without a log line.
  auto name = normalize_file_name(file_name);
  if (!name) return fail(std::move(name.error()));
  log::info(kTarget, "[history][command] rename_history_record {} {}", task_id, *name);
  // The normalized name is stored, not the text received.
  if (auto renamed = state->repository->rename(task_id, *name); !renamed) return fail(std::move(renamed.error()));
  return Json(nullptr);
}

CommandOutcome rename_transcription_speaker(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto segment_ids = in.arg<std::vector<std::string>>("segmentIds");
  const auto raw_name = in.arg<std::string>("name");
  const auto apply_to_all = in.arg<bool>("applyToAll");
  const auto state = state_of(in);
  auto name = normalize_speaker_name(raw_name);
  if (!name) return fail(std::move(name.error()));
  // The repository answers with the ids it changed. Those, not the requested segmentIds, go into
  // the log count and back to the caller.
  auto changed = state->repository->rename_speaker(task_id, segment_ids, *name, apply_to_all);
  if (!changed) return fail(std::move(changed.error()));
  log::info(kTarget, "[history][command] speaker_renamed task_id={} segments={} apply_to_all={}", task_id,
            changed->size(), apply_to_all);
  return string_array(*changed);
}

CommandOutcome update_transcription_segment_texts(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto edits = in.arg<std::vector<SegmentTextEdit>>("edits");
  const auto state = state_of(in);
  if (auto updated = state->repository->update_segment_texts(task_id, edits); !updated)
    return fail(std::move(updated.error()));
  // The count here is the number of edits requested; the repository call reports only success or
  // failure.
  log::info(kTarget, "[history][command] segment_texts_updated task_id={} segments={}", task_id, edits.size());
  return Json(nullptr);
}

// Whether a stored transcript still names this source file, in its stored
// or its resolved form; unsure counts as yes, so the file is kept.
bool source_still_used(ResultRepository& repository, const std::filesystem::path& app_data_dir,
                       const std::string& stored) {
  const auto resolved = task::source_audio::resolve(app_data_dir, stored);
  auto items = repository.list();
  if (!items) return true;
  return std::any_of(items->begin(), items->end(), [&](const HistoryItem& item) {
    // Equal text settles it without resolving. Otherwise two differently written paths still match
    // when both resolve to the same file. An empty history gives false.
    return item.file_path == stored || task::source_audio::resolve(app_data_dir, item.file_path) == resolved;
  });
}

CommandOutcome delete_history_record(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto app_data_dir = app_data_dir_of(in);
  const auto state = state_of(in);
  log::info(kTarget, "[history][command] delete_history_record {}", task_id);
  // Read before the deletion, because the path is kept with the record and could not be looked up
  // afterwards. A record without a path does not stop the deletion; it only skips the source file
  // step below.
  auto stored = state->repository->file_path(task_id);
  if (!stored) return fail(std::move(stored.error()));
  if (auto deleted = state->repository->delete_result(task_id); !deleted) return fail(std::move(deleted.error()));
  // Its playback addresses go with it, even while the file stays on disk.
  if (state->source_server) state->source_server->revoke(task_id);
  // Only after the record is gone: a recording is removed with its record,
  // unless another record (the same recording imported again) still uses it.
  if (*stored) {
    const auto& repository = state->repository;
    // The check is handed over as a callback that lists the history when it is called, after this
    // record's deletion, so a match means another record. It captures locals by reference and must
    // not be kept beyond this handler.
    task::source_audio::forget(app_data_dir, state->recordings, **stored, [&] {
      return source_still_used(*repository, app_data_dir, **stored);
    });
  }
  return Json(nullptr);
}

CommandOutcome get_usage_stats(Invocation& in) {
  const auto state = state_of(in);
  auto stats = state->repository->usage_stats();
  if (!stats) return fail(std::move(stats.error()));
  return to_json(*stats);
}

CommandOutcome allow_source_playback(Invocation& in) {
  const auto task_id = in.arg<std::string>("taskId");
  const auto app_data_dir = app_data_dir_of(in);
  const auto state = state_of(in);
  auto stored = state->repository->file_path(task_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail(HistoryError::result_not_found(task_id));
  auto address = allow_playback(*state->source_server, app_data_dir, task_id, **stored);
  // Passed on unwrapped, unlike the repository errors above.
  if (!address) return std::unexpected(std::move(address.error()));
  return Json(std::move(*address));
}

}  // namespace

// The strings are the names callers use, so changing one breaks its callers. list_history goes
// through add_text because it returns finished JSON text; the others return a Json value.
void register_history_commands(command::CommandTable& table) {
  table.add_text("list_history", RunMode::Async, list_history);
  table.add("search_history", RunMode::Async, search_history);
  table.add("get_transcription_result", RunMode::Async, get_transcription_result);
  table.add("rename_history_record", RunMode::Async, rename_history_record);
  table.add("delete_history_record", RunMode::Async, delete_history_record);
  table.add("rename_transcription_speaker", RunMode::Async, rename_transcription_speaker);
  table.add("update_transcription_segment_texts", RunMode::Async, update_transcription_segment_texts);
  table.add("get_usage_stats", RunMode::Async, get_usage_stats);
  table.add("allow_source_playback", RunMode::Async, allow_source_playback);
}

}  // namespace pmx::history
