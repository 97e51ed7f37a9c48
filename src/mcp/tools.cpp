/*
 * Answers "tools/call" requests. handle_tools_call picks a tool by name and spawns it on the
 * runtime; the tool reads its arguments into a request record, works with the task service or the
 * transcript repository, and hands one record to its sink. A tool's own failure travels as a
 * successful JSON-RPC response holding an error text, while missing params and an unknown tool
 * name are protocol failures. get_transcript and save_transcript share completed_result for
 * looking up a task, and get_transcript repeats that look through TranscriptWait until the task
 * ends or the deadline passes.
 */
#include "mcp/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "mcp/error_texts.hpp"
#include "mcp/result_text.hpp"

namespace pmx::mcp {
namespace {

// The services' messages are Chinese; an agent reads every text in English.
template <class E>
std::string english(const E& e) {
  // The lookup goes by the code alone, so the message carried by the error object is not passed
  // on. Any error type with a code() fits.
  return std::string(english_error_text(e.code()));
}


using Clock = std::chrono::steady_clock;
using ToolSink = std::move_only_function<void(SortedJson)>;

// Both the default and the cap of wait_seconds: an omitted value gives 50, 120 is cut to 50, and 0
// means a single look.
constexpr std::uint64_t kMaxWaitSeconds = 50;

// ok and error both end up inside a successful JSON-RPC response; the flag given to tool_text is
// what tells them apart.
SortedJson ok(std::string text) { return tool_text(std::move(text), false); }
SortedJson error(std::string text) { return tool_text(std::move(text), true); }
SortedJson invalid_arguments(const std::string& why) { return error(fmt::format("Invalid arguments: {}", why)); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// ---- argument records ------------------------------------------------------

// Paths are read as paths: the reader refuses a NUL, which would cut the path
// short for the system after every check here saw the whole text.
struct SubmitTaskRequest {
  bool speaker_diarization_enabled = false;
  TranscribeLanguage language = TranscribeLanguage::Auto;
  std::vector<std::filesystem::path> file_paths;
};

struct GetResultRequest {
  std::string task_id;
  std::uint64_t wait_seconds = kMaxWaitSeconds;
};

struct SaveResultRequest {
  std::string task_id;
  std::filesystem::path output_path;
};

struct ListResultsRequest {
  // An absent query and a blank one both mean no filtering.
  std::optional<std::string> query;
  std::uint64_t limit = 10;
  std::uint64_t offset = 0;
};

struct TaskIdRequest {
  std::string task_id;
};

json::Read<SubmitTaskRequest> read_submit(const Json& v) {
  SubmitTaskRequest out;
  // The reader fills the fields one by one, and finish gives either the record or the reason that
  // the tool returns after "Invalid arguments:". The other read functions work the same way.
  json::RecordReader r(v, "SubmitTaskRequest");
  r.defaulted("speaker_diarization_enabled", out.speaker_diarization_enabled, false);
  r.defaulted("language", out.language, TranscribeLanguage::Auto);
  r.required("file_paths", out.file_paths);
  return r.finish(std::move(out));
}

json::Read<GetResultRequest> read_get(const Json& v) {
  GetResultRequest out;
  json::RecordReader r(v, "GetResultRequest");
  r.required("task_id", out.task_id);
  r.defaulted("wait_seconds", out.wait_seconds, kMaxWaitSeconds);
  return r.finish(std::move(out));
}

json::Read<SaveResultRequest> read_save(const Json& v) {
  SaveResultRequest out;
  json::RecordReader r(v, "SaveResultRequest");
  r.required("task_id", out.task_id);
  r.required("output_path", out.output_path);
  return r.finish(std::move(out));
}

json::Read<ListResultsRequest> read_list(const Json& v) {
  ListResultsRequest out;
  json::RecordReader r(v, "ListResultsRequest");
  r.optional("query", out.query);
  r.defaulted("limit", out.limit, std::uint64_t{10});
  r.defaulted("offset", out.offset, std::uint64_t{0});
  return r.finish(std::move(out));
}

json::Read<TaskIdRequest> read_task_id(const Json& v) {
  TaskIdRequest out;
  json::RecordReader r(v, "TaskIdRequest");
  r.required("task_id", out.task_id);
  return r.finish(std::move(out));
}

// ---- the tools ---------------------------------------------------------------

void transcribe_files(const McpAppState& state, const Json& arguments, ToolSink done) {
  auto request = read_submit(arguments);
  if (!request) return done(invalid_arguments(request.error()));
  // Blank entries are dropped rather than refused: " a.wav " and " " leave just "a.wav". The call
  // fails only when nothing is left.
  std::vector<std::string> paths;
  for (const auto& path : request->file_paths) {
    if (auto clean = trimmed(path.native()); !clean.empty()) paths.push_back(std::move(clean));
  }
  if (paths.empty()) return done(error("file_paths must contain at least one path"));

  // Sizes are taken for the whole list before anything is submitted, so one unreadable path fails
  // the call with no task queued.
  std::vector<task::SubmitFile> files;
  for (const auto& path : paths) {
    auto size = local_file_size(path);
    if (!size) return done(error(std::move(size.error())));
    files.push_back(task::SubmitFile{path, std::nullopt, *size, std::nullopt, request->speaker_diarization_enabled,
                                     request->language});
  }
  auto ids = state.tasks.submit_tasks(files, task::TaskSource::Mcp);
  if (!ids) return done(error(english(ids.error())));

  auto pairs = SortedJson::array();
  // Ids are matched to paths by position. The smaller of the two sizes bounds the loop, so neither
  // vector is read past its end.
  for (std::size_t i = 0; i < std::min(paths.size(), ids->size()); ++i) {
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry; the task itself was
    // submitted with the exact path.
    pairs.push_back(SortedJson{{"file_path", lossy_utf8(paths[i])}, {"task_id", (*ids)[i]}});
  }
  done(ok(compact(pairs)));
}

SortedJson transcript_answer(const history::TranscriptionResult& result) {
  auto text = format_transcription_result(result);
  // The limit counts characters, not bytes, and is inclusive: 20000 characters are returned
  // inline, 20001 give the notice naming save_transcript.
  const auto count = char_count(text);
  if (count <= kInlineTranscriptLimit) return ok(lossy_utf8(text));
  return ok(fmt::format(
      "Transcript has {} characters, too long to return inline. Call save_transcript with this task_id and an "
      "absolute output_path ending in .txt or .md, then read that file.",
      count));
}

// Looks once, then again on a timer until the deadline: a waiting call holds
// no thread between looks. At exit it stops looking, unanswered (its
// connection is being cut), and cancels its timer.
class TranscriptWait : public std::enable_shared_from_this<TranscriptWait> {
 public:
  // The state is taken by value because the wait outlives the call that started it. The object
  // must be owned by a shared_ptr before look() runs, since look() calls shared_from_this().
  TranscriptWait(McpAppState state, std::string task_id, Clock::time_point deadline, ToolSink done)
      : state_(std::move(state)), task_id_(std::move(task_id)), deadline_(deadline), done_(std::move(done)) {}

  void look() {
    // Registered on the first look; looks never overlap, the callback may.
    if (!on_stop_) on_stop_.emplace(state_.stop, [this] { cancel(); });
    // If stop was requested before the callback was registered, cancel() has just run inside its
    // constructor on this thread. That is why timer_mutex_ is not held up to here.
    if (state_.stop.stop_requested()) return;
    // The task is looked up before the clock is read, so a transcript that is ready at the last
    // look is still returned. Each branch that calls done_ arms no timer, which keeps the answer
    // to one.
    auto outcome = completed_result(state_, task_id_);
    if (auto* failed = std::get_if<Failed>(&outcome)) return done_(error(std::move(failed->text)));
    if (auto* result = std::get_if<history::TranscriptionResult>(&outcome)) return done_(transcript_answer(*result));
    const auto now = Clock::now();
    // std::get cannot throw here: the other two alternatives have returned above.
    if (now >= deadline_) return done_(std::move(std::get<Unfinished>(outcome).record));
    // Rounded up so that the last look does not come early: with 0.4 ms left the timer gets 1 ms,
    // where rounding down would give 0 and look again before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    // The stop check and the storing of the timer form one step against cancel(). Either cancel()
    // comes later and finds the new timer, or stop is already visible below and no timer is armed.
    std::lock_guard lock(timer_mutex_);
    if (state_.stop.stop_requested()) return;  // the cancel has run already
    // The hook runs with timer_mutex_ held, so it must not request stop on this thread: cancel()
    // would run inside it and take the same mutex.
    if (state_.on_waiting) state_.on_waiting(task_id_);
    // The captured shared_ptr keeps the wait alive between looks. With a poll interval of 1000 ms
    // and 300 ms left, the next look comes after 300 ms.
    timer_ = state_.runtime->after(std::min(state_.poll_interval, left), [self = shared_from_this()] { self->look(); });
  }

 private:
  // Runs on the thread that requests the stop, possibly in the middle of a look. It leaves done_
  // uncalled.
  void cancel() {
    std::lock_guard lock(timer_mutex_);
    timer_.cancel();
  }

  McpAppState state_;
  std::string task_id_;
  Clock::time_point deadline_;
  ToolSink done_;
  std::mutex timer_mutex_;
  TimerHandle timer_;
  // Declared last so that it is destroyed first: its destructor waits for a cancel() running on
  // another thread, which still needs the mutex and the timer.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

void get_transcript(const McpAppState& state, const Json& arguments, ToolSink done) {
  auto request = read_get(arguments);
  if (!request) return done(invalid_arguments(request.error()));
  // Capped while still an unsigned integer, so a huge wait_seconds cannot overflow the duration or
  // the deadline.
  const auto wait = std::chrono::seconds(std::min(request->wait_seconds, kMaxWaitSeconds));
  std::make_shared<TranscriptWait>(state, request->task_id, Clock::now() + wait, std::move(done))->look();
}

void save_transcript(const McpAppState& state, const Json& arguments, ToolSink done) {
  auto request = read_save(arguments);
  if (!request) return done(invalid_arguments(request.error()));
  const auto path = trimmed(request->output_path.native());
  auto outcome = completed_result(state, request->task_id);
  if (auto* failed = std::get_if<Failed>(&outcome)) return done(error(std::move(failed->text)));
  // An unfinished task is not flagged as an error; its status record goes back as it is and no
  // file is written.
  if (auto* unfinished = std::get_if<Unfinished>(&outcome)) return done(std::move(unfinished->record));

  auto written = write_result_file(path, std::get<history::TranscriptionResult>(outcome));
  if (!written) return done(error(std::move(written.error())));
  // The counts come from the text that write_result_file returns, not from formatting the result
  // again.
  const auto chars = char_count(*written);
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both have 2 lines, and an
  // empty text has 0.
  auto lines = static_cast<std::size_t>(std::count(written->begin(), written->end(), '\n'));
  if (!written->empty() && written->back() != '\n') ++lines;
  log::info("pelmarotix_lib::mcp::protocol", "[mcp][protocol] result saved task_id={} chars={}",
            trimmed(request->task_id), chars);
  done(ok(lossy_utf8(fmt::format("Saved {} characters ({} lines) to {}", chars, lines, path))));
}

void list_transcripts(const McpAppState& state, const Json& arguments, ToolSink done) {
  auto request = read_list(arguments);
  if (!request) return done(invalid_arguments(request.error()));
  auto items = state.repository->list();
  if (!items) return done(error(english(items.error())));
  if (request->query) {
    if (const auto query = trimmed(*request->query); !query.empty()) {
      auto ids = state.repository->search(query);
      if (!ids) return done(error(english(ids.error())));
      const std::unordered_set<std::string> wanted(ids->begin(), ids->end());
      // The search decides membership only; the items keep the order in which the repository
      // listed them.
      std::erase_if(*items, [&](const history::HistoryItem& item) { return !wanted.contains(item.task_id); });
    }
  }
  // The page is cut after filtering and before the summaries are read, so offset and limit count
  // matches, and a summary is fetched just for the items shown.
  auto page = history_page(*items, request->offset, request->limit);
  for (auto& item : page["items"]) {
    auto summary = state.repository->summary(item["task_id"].get<std::string>());
    // One summary that cannot be read fails the whole call; no partial page is returned.
    if (!summary) return done(error(english(summary.error())));
    // Rounds up to whole seconds: 61000 ms gives 61 and 61001 ms gives 62.
    item["duration_seconds"] = summary->duration_ms / 1000 + (summary->duration_ms % 1000 != 0 ? 1 : 0);
    item["speaker_count"] = summary->speaker_count;
    item["speakers_renamed"] = summary->speakers_renamed;
  }
  done(ok(compact(page)));
}

void cancel_transcription(const McpAppState& state, const Json& arguments, ToolSink done) {
  auto request = read_task_id(arguments);
  if (!request) return done(invalid_arguments(request.error()));
  const auto id = trimmed(request->task_id);
  if (id.empty()) return done(error("task_id is required"));
  auto discarded = state.tasks.discard_task(id);
  if (discarded) return done(ok(fmt::format("Task {} cancelled", id)));
  // This kind gets a text of its own that names the id; other errors go through the general table
  // below.
  if (discarded.error().kind() == task::TaskOperationError::Kind::TaskNotFound) {
    return done(error(fmt::format("task {} is not queued or processing", id)));
  }
  done(error(english(discarded.error())));
}

using Tool = void (*)(const McpAppState&, const Json&, ToolSink);

// Names match exactly, case included; nullptr means there is no such tool.
Tool find_tool(std::string_view name) {
  if (name == "transcribe_files") return transcribe_files;
  if (name == "get_transcript") return get_transcript;
  if (name == "save_transcript") return save_transcript;
  if (name == "list_transcripts") return list_transcripts;
  if (name == "cancel_transcription") return cancel_transcription;
  return nullptr;
}

}  // namespace

// The error side is the bare failure text, which completed_result wraps in Failed; the value side
// is a finished tool result. Every status other than Failed is reported as not completed.
std::expected<SortedJson, std::string> unfinished_task_result(const task::TaskSnapshot& snapshot) {
  if (snapshot.status == task::TaskStatus::Failed) {
    return std::unexpected(
        fmt::format("Task failed: {}", snapshot.error ? english_error_text(snapshot.error->code) : std::string_view{}));
  }
  SortedJson view{{"task_id", snapshot.id},
                  {"status", task::status_text(snapshot.status)},
                  {"progress", snapshot.progress}};
  if (snapshot.stage) view["stage"] = task::stage_text(*snapshot.stage);
  if (snapshot.error) {
    view["error"] = SortedJson{{"code", snapshot.error->code}, {"message", english_error_text(snapshot.error->code)}};
  }
  return ok("Task is not completed yet: " + compact(view));
}

CompletedOutcome completed_result(const McpAppState& state, std::string_view task_id) {
  const auto id = trimmed(task_id);
  if (id.empty()) return Failed{"task_id is required"};
  // The task list is read before the repository. In the reverse order, a task that is stored and
  // leaves the list between the two reads would be missed by both.
  for (const auto& snapshot : state.tasks.list()) {
    if (snapshot.id != id) continue;
    auto unfinished = unfinished_task_result(snapshot);
    if (!unfinished) return Failed{std::move(unfinished.error())};
    return Unfinished{std::move(*unfinished)};
  }
  auto stored = state.repository->get(id);
  if (!stored) return Failed{english(stored.error())};
  // Two layers: the outer one says whether the read worked, the inner one whether a transcript
  // exists under this id.
  if (!*stored) return Failed{fmt::format("task {} not found", id)};
  return std::move(**stored);
}

void handle_tools_call(const McpAppState& state, std::optional<Json> id, std::optional<Json> params,
                       ResponseSink done) {
  if (!params) return done(JsonRpcResponse::failure(std::move(id), {-32602, "Missing params"}));
  std::string name;
  Json arguments = Json::object();
  // Params that are not an object, or a name that is not a string, leave the name empty, which
  // then fails as an unknown tool. Without "arguments" the tool sees an empty object, so its
  // reader reports the missing fields.
  if (params->is_object()) {
    if (auto it = params->find("name"); it != params->end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params->find("arguments"); it != params->end()) arguments = *it;
  }
  const Tool tool = find_tool(name);
  if (tool == nullptr) {
    return done(JsonRpcResponse::failure(std::move(id), {-32602, lossy_utf8(fmt::format("Unknown tool: {}", name))}));
  }
  // The job owns copies or moved values because it can run after the caller's references are gone.
  // It is mutable so that done can be moved on into the sink.
  state.runtime->spawn([state, tool, id = std::move(id), arguments = std::move(arguments),
                        done = std::move(done)]() mutable {
    // The arguments live only as long as this job, so a tool that answers later must copy what it
    // needs. The sink moves id and done out, so it works for one call.
    tool(state, arguments,
         [id = std::move(id), done = std::move(done)](SortedJson record) mutable {
           done(JsonRpcResponse::success(std::move(id), std::move(record)));
         });
  });
}

}  // namespace pmx::mcp
