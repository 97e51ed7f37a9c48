/*
 * Runs AiContentService against a real SQLite file and a scripted model, then tests DraftSink
 * alone with a clock moved by hand. A test puts a script on the shared FakeModel, starts a job and
 * waits until the service is idle; meanwhile the service gets a caller from the model, and its
 * call logs the round and answers from the script or a default. Checks compare the state, the
 * rows, the log lines and the recorded rounds. Scripts run on the job's thread, so tests swap them
 * between jobs and look into a running round from inside its script.
 */
#include "ai_content/service.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_content/byok_error.hpp"
#include "ai_content/texts.hpp"
#include "auth/account_fixture.hpp"
#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"
#include "support/log_capture.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;

// A copy of what one round was asked, kept so that a test can look at it after the job has ended.
struct Call {
  ModelSelection selection;
  std::vector<ChatMessage> messages;
  RoundEffort effort = RoundEffort::High;
};

using Answer = std::expected<AiProviderOutput, AppError>;
using Script = std::function<Answer(const Call&, const DeltaCallback&, std::stop_token)>;

// What kind of round a call is, read from its last message.
std::string kind_of(const Call& call) {
  // back() needs at least one message. The checks go by the wording of the prompts, so a reworded
  // prompt falls through to "single" and the expected lists of kinds stop matching.
  const auto& prompt = call.messages.back().content;
  if (prompt.starts_with("以下是新任务：判断")) return "classify";
  if (prompt.starts_with("以下是新任务：根据上面")) return "scene";
  // "第 " is four bytes, three for the character and one for the space, so the number starts at 4
  // and runs to the next space: "第 3 …" gives "section 3".
  if (prompt.starts_with("第 ")) return fmt::format("section {}", prompt.substr(4, prompt.find(' ', 4) - 4));
  if (prompt.find("为后续逐节整理制定提纲") != std::string::npos) return "outline";
  return "single";
}

// The model and provider fields are fixed and do not follow the selection, so a run started with
// another model still reports m-1 from p-1.
Answer reply(std::string content) { return AiProviderOutput{std::move(content), "m-1", "p-1", "Mine"}; }

// Answers every kind of round sensibly: an outline covering every line, one
// heading per section, the scene "course".
Answer default_answer(const Call& call) {
  const auto kind = kind_of(call);
  if (kind == "classify") return reply(R"({"reason":"讲课","scene":"course"})");
  if (kind == "scene") return reply("## 核心知识点");
  if (kind == "outline") return reply(R"({"sections":[{"title":"全部","start":1,"end":1000}]})");
  // The heading repeats the kind, as in "## section 3", so the joined markdown shows which
  // sections went in and in what order.
  if (kind.starts_with("section")) return reply("## " + kind);
  return reply("# 整理结果");
}

// The own-key side of the tests: every caller shares one script and one call log.
class FakeModel : public AiGenerator {
 public:
  // Holds a plain reference, so the FakeModel has to outlive its callers. The script and params
  // are looked up when used, which lets a test change them after earlier runs.
  class Caller : public RoundCaller {
   public:
    Caller(FakeModel& model, ModelSelection selection) : model_(model), selection_(std::move(selection)) {}
    std::string params() const override { return model_.params; }
    Answer call(std::span<const ChatMessage> messages, RoundEffort effort, const DeltaCallback& on_delta,
                std::stop_token stop) override {
      // The span does not own its messages, so they are copied before they go into the log.
      Call call{selection_, {messages.begin(), messages.end()}, effort};
      Script script;
      {
        // The lock covers the log entry and the copy of the script, not the running of it. A
        // script may block for a long time, and kinds() or take() would otherwise wait for it.
        std::lock_guard lock(model_.mutex);
        model_.calls.push_back(call);
        script = model_.script;
      }
      return script ? script(call, on_delta, stop) : default_answer(call);
    }

   private:
    FakeModel& model_;
    ModelSelection selection_;
  };

  // Succeeds for whatever selection it gets, so an error seen in these tests comes from a script
  // or from the service itself.
  std::expected<std::unique_ptr<RoundCaller>, AppError> caller(const ModelSelection& selection) override {
    return std::make_unique<Caller>(*this, selection);
  }
  // Leaves the log in place, unlike take(). Tests that run several jobs call take() between them
  // so that the next list starts empty.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(kind_of(c));
    return out;
  }
  std::vector<Call> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::vector<Call> calls;
  Script script;
  // Stands for the settings behind a caller. A kept run is resumed when this text is unchanged and
  // started again when it differs, as the test of changed models shows.
  std::string params = "fingerprint";
};

// Segments follow each other without gaps: the first text spans 0 to 1000, the second 1000 to
// 2000. The speaker, if given, is the same for all of them.
history::TranscriptionResult transcript(const std::string& id, std::vector<std::string> texts,
                                        std::optional<std::uint8_t> speaker = std::nullopt) {
  history::TranscriptionResult t;
  t.task_id = id;
  t.file_path = "/tmp/" + id + ".wav";
  t.file_name = id + ".wav";
  t.created_at_ms = 1;
  t.completed_at_ms = 2;
  std::uint64_t at = 0;
  for (auto& text : texts) {
    t.segments.push_back(history::TranscriptionSegment::make(at, at + 1000, speaker, std::move(text)));
    at += 1000;
  }
  return t;
}

// n counts copies, not bytes: 1000 copies of "字" are 1000 characters but 3000 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Fifteen lines of 1000: five sections of three lines each.
history::TranscriptionResult long_transcript(const std::string& id) {
  return transcript(id, std::vector<std::string>(15, repeat("字", 1000)));
}

const ModelSelection kModel{"p-1", "m-1"};

// Offers two stored transcripts: t1, short enough for a single round, and long, which goes through
// an outline and sections. Each test gets its own database, model and service.
class AiJobs : public ::testing::Test {
 public:
  void SetUp() override {
    pool = std::make_unique<db::DatabasePool>(*db::init_pool(dir.path()));
    history = std::make_shared<history::SqliteResultRepository>(*pool);
    service = make_service();
    ASSERT_TRUE(history->save(transcript("t1", {"大家好", "今天讲排序"}, 1)));
    ASSERT_TRUE(history->save(long_transcript("long")));
  }
  // Ends the jobs while the fixture is still whole, as the notice callback and many scripts reach
  // into it. A test may have shut the service down itself, so this can be the second call.
  void TearDown() override { service->shutdown(); }

  // The callback captures the fixture and can run on a job's thread, hence the lock. The default
  // config brings no official client, which the failure test below relies on.
  std::shared_ptr<AiContentService> make_service(AiServiceConfig config = {}) {
    return AiContentService::create(history, *pool, model,
                                    [this](const std::string& id) {
                                      std::lock_guard lock(notice_mutex);
                                      notices.push_back(id);
                                    },
                                    std::move(config));
  }

  // Runs one job from start to idle and returns the state it left. It uses EXPECT because the
  // fatal ASSERT macros work only in functions that return void. A failed job is no test failure
  // here; the caller checks the error code.
  AiContentState finish(const std::string& id, const ModelSelection& selection = kModel) {
    auto started = service->start(id, selection, "发言人");
    EXPECT_TRUE(started) << (started ? "" : started.error().code());
    EXPECT_TRUE(service->wait_idle(60s));
    auto state = service->get_state(id);
    if (!state) {  // the transcript is gone: only the log tells how the job ended
      ADD_FAILURE() << "state of " << id << ": " << state.error().code();
      return {};
    }
    return std::move(*state);
  }
  // The code of the last "failed" line of the task.
  std::string failure_logged(const std::string& id) {
    std::string code = "none";
    // Later matches overwrite earlier ones, so the last failure wins even when several jobs used
    // the same task. The space after the id keeps t1 from matching a longer id, and the 5 skips
    // "code=".
    for (const auto& m : logs.messages())
      if (m.starts_with(fmt::format("[ai][service] failed task_id={} ", id))) code = m.substr(m.rfind("code=") + 5);
    return code;
  }
  std::string error_of(const AiContentState& state) { return state.error ? state.error->code : "none"; }

  // Every column of the task's rows in both tables, as SQL literals.
  std::string rows(const std::string& id) {
    SQLite::Database db(pool->file());
    std::string out;
    for (const char* sql :
         {"SELECT quote(task_id)||quote(markdown)||quote(provider)||quote(model)||quote(byok_provider_id)||"
          "quote(byok_provider_name)||quote(generated_at_ms)||quote(scene)||quote(conversation) FROM ai_results "
          "WHERE task_id = ?",
          "SELECT quote(scene)||quote(markdown)||quote(generated_at_ms)||quote(source_generated_at_ms) FROM "
          "ai_scene_results WHERE task_id = ?"}) {
      SQLite::Statement q(db, sql);
      q.bind(1, id);
      out += q.executeStep() ? q.getColumn(0).getString() : "<none>";
      out += "\n";
    }
    return out;
  }
  void exec(const std::string& sql) {
    // SQLiteCpp opens a database read-only unless told otherwise. Using a separate connection lets
    // a test change the rows behind the service's back.
    SQLite::Database db(pool->file(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
  std::optional<std::string> column(const std::string& sql) {
    SQLite::Database db(pool->file());
    SQLite::Statement q(db, sql);
    // A missing row and a NULL column both come back as nullopt, so a test that must tell them
    // apart needs another check.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  test::ScratchDir dir{"account"};
  std::unique_ptr<db::DatabasePool> pool;
  std::shared_ptr<history::SqliteResultRepository> history;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::mutex notice_mutex;
  std::vector<std::string> notices;
  std::shared_ptr<AiContentService> service;
  test::LogCapture logs;
};

TEST_F(AiJobs, ASingleRoundIsSavedThenClassified) {
  const auto started = service->start("t1", kModel, "发言人");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->is_generating);
  EXPECT_FALSE(started->current_result);

  ASSERT_TRUE(service->wait_idle(60s));
  const auto state = *service->get_state("t1");
  EXPECT_FALSE(state.is_generating);
  // Everything that belongs to a running job is gone once it has ended; what remains is the stored
  // result.
  EXPECT_FALSE(state.draft || state.thinking || state.progress || state.error);
  ASSERT_TRUE(state.current_result);
  const auto& result = *state.current_result;
  EXPECT_EQ(result.markdown, "# 整理结果");
  EXPECT_EQ(result.provider, AiProviderKind::Byok);
  EXPECT_EQ(result.model, "m-1");
  EXPECT_EQ(result.byok_provider_id, "p-1");
  EXPECT_EQ(result.byok_provider_name, "Mine");
  EXPECT_EQ(result.scene, Scene::Course);
  EXPECT_GT(result.generated_at_ms, 0);

  const auto calls = model->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].effort, RoundEffort::Low);
  // Both segments have speaker 1, so the prompt names the speaker once and joins their texts.
  EXPECT_NE(calls[0].messages[0].content.find("发言人 1: 大家好今天讲排序"), std::string::npos);
  EXPECT_EQ(calls[1].effort, RoundEffort::None);
  EXPECT_EQ(calls[1].messages.back().content, texts::CLASSIFY_PROMPT);

  // The whole conversation is kept for scene documents.
  const auto conversation = read_conversation(*column("SELECT conversation FROM ai_results WHERE task_id = 't1'"));
  ASSERT_TRUE(conversation);
  // Four messages: the organising prompt and its answer, then the classify prompt and its answer,
  // which sits at index 3.
  ASSERT_EQ(conversation->size(), 4u);
  EXPECT_EQ((*conversation)[3].content, R"({"reason":"讲课","scene":"course"})");

  EXPECT_TRUE(logs.contains("[ai][service] round_started task_id=t1 progress=Organizing messages=1"));
  EXPECT_TRUE(logs.contains("[ai][service] classified task_id=t1 scene=course"));
  EXPECT_TRUE(logs.contains("[ai][service] completed task_id=t1 provider_id=p-1 model=m-1 elapsed_ms="));
  std::lock_guard lock(notice_mutex);
  EXPECT_GE(notices.size(), 3u);  // start, each round, the end
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "t1"), static_cast<long>(notices.size()));
}

TEST_F(AiJobs, ASecondStartJoinsTheRunningJob) {
  std::promise<void> release;
  // A shared future, because the script is copied and waits once per round. After set_value the
  // classify round passes straight through.
  auto released = release.get_future().share();
  model->script = [released](const Call& call, const DeltaCallback&, std::stop_token) {
    released.wait();
    return default_answer(call);
  };
  ASSERT_TRUE(service->start("t1", kModel, "发言人")->is_generating);
  // The other model is ignored: the caller gets the state of the job already running, and both
  // recorded rounds below still use kModel.
  const auto second = service->start("t1", {"p-2", "m-2"}, "发言人");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_generating);
  EXPECT_TRUE(service->get_state("t1")->is_generating);
  release.set_value();
  ASSERT_TRUE(service->wait_idle(60s));
  const auto calls = model->take();
  ASSERT_EQ(calls.size(), 2u);  // one organising round, one classify round
  for (const auto& call : calls) EXPECT_EQ(call.selection, kModel);
}

TEST_F(AiJobs, AFailedSectionIsResumedWhereItStopped) {
  std::atomic<bool> fail_section_3 = true;
  std::optional<AiContentState> seen;
  model->script = [&](const Call& call, const DeltaCallback& on_delta, std::stop_token) -> Answer {
    if (kind_of(call) == "section 3") {
      // exchange(false) returns the old value, so the first attempt at section 3 fails and the
      // second goes on to stream.
      if (fail_section_3.exchange(false)) return std::unexpected(AppError(ByokError(ByokKind::Network)));
      on_delta({StreamDelta::Kind::Text, "## 第三"});
      // The state is read from inside the round, the one moment when both the finished sections
      // and the streamed piece are in the draft.
      seen = *service->get_state("long");
    }
    return default_answer(call);
  };
  const auto failed = finish("long");
  EXPECT_EQ(error_of(failed), "417009");
  EXPECT_FALSE(failed.is_generating);
  // The two finished sections are kept for the next start but are not shown as a draft or a
  // result.
  EXPECT_FALSE(failed.draft || failed.progress || failed.current_result);
  EXPECT_EQ(model->kinds(), (std::vector<std::string>{"outline", "section 1", "section 2", "section 3"}));
  model->take();

  const auto done = finish("long");
  EXPECT_EQ(error_of(done), "none");
  // The outline and the first two sections are not asked for again, so a resumed run costs just
  // the missing rounds.
  EXPECT_EQ(model->kinds(), (std::vector<std::string>{"section 3", "section 4", "section 5", "classify"}));
  EXPECT_FALSE(logs.contains("restart_rounds"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(to_json(*seen->progress).dump(), R"({"stage":"section","index":3,"total":5})");
  // Finished sections and the live piece are joined by blank lines. The messages=7 below are three
  // earlier prompts with their answers, 2 * 3 = 6, plus the prompt for section 3.
  EXPECT_EQ(seen->draft, "## section 1\n\n## section 2\n\n## 第三");
  EXPECT_TRUE(logs.contains("progress=Section { index: 3, total: 5 } messages=7"));
  EXPECT_EQ(done.current_result->markdown,
            "## section 1\n\n## section 2\n\n## section 3\n\n## section 4\n\n## section 5");
}

TEST_F(AiJobs, AChangedModelOrTextStartsTheRoundsAgain) {
  struct Case {
    std::string name;
    // Makes its change between the failed run and the next one, and returns the selection for that
    // next start.
    std::function<ModelSelection(AiJobs&)> change;
  };
  const std::vector<Case> cases = {
      {"other model", [](AiJobs&) { return ModelSelection{"p-1", "m-2"}; }},
      {"other fingerprint",
       [](AiJobs& t) {
         t.model->params = "changed";
         return kModel;
       }},
      {"edited segment",
       [](AiJobs& t) {
         const auto stored = **t.history->get("long");
         EXPECT_TRUE(t.history->update_segment_texts("long", {{stored.segments[4].id, "改过的一句"}}));
         return kModel;
       }},
  };
  for (const auto& c : cases) {
    model->script = [](const Call& call, const DeltaCallback&, std::stop_token) -> Answer {
      if (kind_of(call) == "section 3") return std::unexpected(AppError(ByokError(ByokKind::Network)));
      return default_answer(call);
    };
    EXPECT_EQ(error_of(finish("long")), "417009") << c.name;
    model->take();
    // Without a script the model gives its default answers, so the second run can finish and its
    // first round tells whether it began again.
    model->script = nullptr;
    const auto selection = c.change(*this);
    EXPECT_EQ(error_of(finish("long", selection)), "none") << c.name;
    EXPECT_EQ(model->kinds().front(), "outline") << c.name;
    EXPECT_TRUE(logs.contains("[ai][service] restart_rounds task_id=long")) << c.name;
    model->take();
    model->params = "fingerprint";
  }
}

TEST_F(AiJobs, AFailedSaveKeepsTheRunSoTheNextStartOnlySaves) {
  // The trigger makes SQLite refuse inserts into ai_results, so the round succeeds and the save
  // fails.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON ai_results BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of(finish("t1")), "416009");
  // No classify round is asked for, since it comes after a successful save. The next start then
  // saves the kept answer without a new organising round and goes on to classify.
  EXPECT_EQ(model->kinds(), (std::vector<std::string>{"single"}));
  model->take();
  exec("DROP TRIGGER refuse");
  const auto done = finish("t1");
  EXPECT_EQ(model->kinds(), (std::vector<std::string>{"classify"}));
  EXPECT_EQ(done.current_result->markdown, "# 整理结果");
}

TEST_F(AiJobs, JobFailuresReachTheState) {
  struct Case {
    std::string name;
    std::string task;
    ModelSelection selection;
    Script script;
    std::string code;
  };
  // The first case deletes t1 for good, so the cases after it use the long transcript.
  const std::vector<Case> cases = {
      {"transcript deleted mid-job", "t1", kModel,
       [this](const Call& call, const DeltaCallback&, std::stop_token) {
         EXPECT_TRUE(history->delete_result("t1"));
         return default_answer(call);
       },
       "416001"},
      {"a throwing caller", "long", kModel,
       [](const Call&, const DeltaCallback&, std::stop_token) -> Answer { throw std::runtime_error("boom"); },
       "416010"},
      {"an unusable outline", "long", kModel,
       [](const Call&, const DeltaCallback&, std::stop_token) { return reply("没有提纲"); }, "416007"},
      {"official without a client", "long", {"pelmarotix", "deepseek-flash"}, nullptr, "416006"},
  };
  for (const auto& c : cases) {
    model->script = c.script;
    // Starting succeeds even without an official client; the failure appears when the job runs, in
    // the log and in the state.
    ASSERT_TRUE(service->start(c.task, c.selection, "发言人")) << c.name;
    ASSERT_TRUE(service->wait_idle(60s));
    EXPECT_EQ(failure_logged(c.task), c.code) << c.name;
    EXPECT_TRUE(logs.contains(fmt::format("[ai][service] failed task_id={} provider_id={} model={} elapsed_ms=",
                                          c.task, c.selection.provider_id, c.selection.model_id)))
        << c.name;
    if (auto state = service->get_state(c.task)) {
      EXPECT_EQ(error_of(*state), c.code) << c.name;
      EXPECT_FALSE(state->is_generating) << c.name;
    } else {
      EXPECT_EQ(state.error().code(), "416001") << c.name;  // the deleted transcript
    }
  }
}

TEST_F(AiJobs, StartAndStateRefuseWhatCannotRun) {
  EXPECT_EQ(service->start("nope", kModel, "发言人").error().code(), "416001");
  EXPECT_EQ(service->get_state("nope").error().code(), "416001");
  // A scene start reports an unknown task as having no scene to continue, with a different code
  // from the two calls above.
  EXPECT_EQ(service->start_scene("nope", kModel).error().code(), "416020");
  // The model id must match exactly, so a trailing space is refused, and so is an empty id on
  // either side.
  for (const ModelSelection& bad : {ModelSelection{"pelmarotix", "deepseek-flash "}, ModelSelection{"pelmarotix", ""},
                                    ModelSelection{"", "m"}, ModelSelection{"p", ""}}) {
    EXPECT_EQ(service->start("t1", bad, "发言人").error().code(), "416005") << bad.model_id;
    EXPECT_EQ(service->start_scene("t1", bad).error().code(), "416005") << bad.model_id;
  }
  const auto fresh = *service->get_state("t1");
  EXPECT_EQ(to_json(fresh).dump(),
            R"({"current_result":null,"is_generating":false,"draft":null,"thinking":null,"progress":null,"error":null})");
  EXPECT_TRUE(model->kinds().empty());
}

TEST_F(AiJobs, ClassifyOutcomesAreStoredOrOnlyLogged) {
  struct Case {
    std::string name;
    Script script;
    // nullopt expects a NULL column: the classification failed. That differs from "other", which
    // is stored when an answer came but named no usable scene.
    std::optional<std::string> scene;
    bool conversation;
  };
  const auto classify_answer = [](Answer answer) {
    // Only the classify round gets the prepared answer. A failed one is passed on as a new
    // RateLimit error whatever error was given, so a case for another error needs its own script.
    return [answer = std::make_shared<Answer>(std::move(answer))](const Call& call, const DeltaCallback&,
                                                                  std::stop_token) -> Answer {
      if (kind_of(call) != "classify") return default_answer(call);
      if (*answer) return **answer;
      return std::unexpected(AppError(ByokError(ByokKind::RateLimit)));
    };
  };
  // The scene may sit inside other text and have spaces around it, but its case has to match:
  // "Meeting" becomes "other". The conversation is kept just for a real scene, and a failed
  // classification leaves the run itself without an error.
  const std::vector<Case> cases = {
      {"course", classify_answer(reply(R"({"scene":"course"})")), "course", true},
      {"spaced meeting", classify_answer(reply("我认为是 {\"scene\":\" meeting \"} 。")), "meeting", true},
      {"no JSON", classify_answer(reply("会议")), "other", false},
      {"capitalised", classify_answer(reply(R"({"scene":"Meeting"})")), "other", false},
      {"failure", classify_answer(std::unexpected(AppError(ByokError(ByokKind::RateLimit)))), std::nullopt, false},
  };
  for (const auto& c : cases) {
    model->script = c.script;
    const auto state = finish("t1");
    EXPECT_EQ(error_of(state), "none") << c.name;
    EXPECT_EQ(column("SELECT scene FROM ai_results WHERE task_id = 't1'"), c.scene) << c.name;
    EXPECT_EQ(column("SELECT conversation FROM ai_results WHERE task_id = 't1'").has_value(), c.conversation)
        << c.name;
  }
  EXPECT_TRUE(logs.contains("[ai][service] classify_failed task_id=t1 code=417008"));
}

TEST_F(AiJobs, TheOutlineRoundShowsOnlyItsThinking) {
  std::optional<AiContentState> seen;
  model->script = [&](const Call& call, const DeltaCallback& on_delta, std::stop_token) {
    if (kind_of(call) == "outline") {
      // The two thinking pieces are joined as they come. The text between them is outline JSON,
      // which is of no use to a reader, so the draft stays empty.
      on_delta({StreamDelta::Kind::Thinking, "先看"});
      on_delta({StreamDelta::Kind::Text, "{\"sections\""});
      on_delta({StreamDelta::Kind::Thinking, "结构"});
      seen = *service->get_state("long");
    }
    return default_answer(call);
  };
  finish("long");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is_generating);
  EXPECT_FALSE(seen->draft);
  EXPECT_EQ(seen->thinking, "先看结构");
  EXPECT_EQ(to_json(*seen->progress).dump(), R"({"stage":"outlining"})");
}

// The state answers are written as text from the draft's escaped copies: at
// every point of a run, and for a scene document, they read exactly as the
// state records written by the JSON library.
TEST_F(AiJobs, StateTextsReadAsTheStateRecords) {
  struct Seen {
    std::string where, text, record;
  };
  std::vector<Seen> seen;
  // Collects both forms and leaves the comparing to the end, as this often runs inside a round. If
  // both calls refuse, their codes are compared; if only one does, the two strings differ and the
  // check fails.
  const auto compare = [&](const std::string& where, const std::string& id) {
    auto text = service->get_state_text(id);
    auto record = service->get_state(id);
    if (!text || !record) {
      seen.push_back({where, text ? *text : std::string(text.error().code()),
                      record ? std::string() : std::string(record.error().code())});
      return;
    }
    seen.push_back({where, *text, to_json(*record).dump()});
  };
  const auto compare_scene = [&](const std::string& where, const std::string& id) {
    seen.push_back({where, *service->get_scene_state_text(id), to_json(*service->get_scene_state(id)).dump()});
  };
  const std::string awkward = "\"引号\" \\ 反斜杠\n\t\x01\x1f \xf0\x9f\x98\x80 \x7f";
  model->script = [&](const Call& call, const DeltaCallback& on_delta, std::stop_token) -> Answer {
    const auto kind = kind_of(call);
    if (kind == "outline") {
      compare("outline started", "long");
      on_delta({StreamDelta::Kind::Thinking, awkward});
      on_delta({StreamDelta::Kind::Text, "{\"hidden\""});
      compare("outline thinking", "long");
      return reply(R"({"sections":[{"title":"一","start":1,"end":7},{"title":"二","start":8,"end":15}]})");
    }
    if (kind == "section 2") {
      compare("second section started", "long");  // the first section's text is the draft so far
      on_delta({StreamDelta::Kind::Thinking, "想"});
      on_delta({StreamDelta::Kind::Text, awkward});
      compare("second section streaming", "long");
      return std::unexpected(AppError(ByokError(ByokKind::Timeout)));
    }
    if (kind == "scene") {
      compare_scene("scene started", "long");
      on_delta({StreamDelta::Kind::Thinking, awkward});
      on_delta({StreamDelta::Kind::Text, "## 文档 " + awkward});
      compare_scene("scene streaming", "long");
    }
    return default_answer(call);
  };
  compare("nothing yet", "long");
  compare("unknown task", "nope");
  compare_scene("no scene yet", "long");
  finish("long");
  compare("failed", "long");
  // The old script is copied into the capture before the assignment replaces it. Calling
  // model->script from inside would make the new script call itself without end.
  model->script = [&, script = model->script](const Call& call, const DeltaCallback& on_delta,
                                              std::stop_token stop) -> Answer {
    if (kind_of(call) == "section 2") return reply("## 第二节 " + awkward);
    return script(call, on_delta, stop);
  };
  finish("long");
  compare("stored", "long");
  ASSERT_TRUE(service->start_scene("long", kModel));
  ASSERT_TRUE(service->wait_idle(60s));
  compare_scene("scene stored", "long");
  // Three comparisons come before the first run, four during it and one after it, then one for the
  // stored result and three for the scene. The resumed run adds none of its own; a repeated
  // outline would raise the count.
  ASSERT_EQ(seen.size(), 12u);
  for (const auto& s : seen) EXPECT_EQ(s.text, s.record) << s.where;
}

TEST_F(AiJobs, AFailedOrStoppedRunLeavesTheStoredResultAsItWas) {
  finish("long");
  ASSERT_TRUE(service->start_scene("long", kModel));
  ASSERT_TRUE(service->wait_idle(60s));
  const auto before = rows("long");
  ASSERT_NE(before.find("'course'"), std::string::npos);
  // Both tables must hold a row by now, or the comparisons below could succeed with nothing stored
  // to protect.
  ASSERT_EQ(before.find("<none>"), std::string::npos);

  model->script = [](const Call& call, const DeltaCallback&, std::stop_token) -> Answer {
    if (kind_of(call) == "section 4") return std::unexpected(AppError(ByokError(ByokKind::Timeout)));
    return default_answer(call);
  };
  EXPECT_EQ(error_of(finish("long", {"p-1", "m-9"})), "417010");
  EXPECT_EQ(rows("long"), before);

  // A stop while a round streams: the run ends interrupted and nothing is written.
  std::promise<void> streaming;
  // set_value may be called once per promise, which holds because the stopped job reaches section
  // 4 a single time. The loop then keeps the round open until shutdown asks it to stop.
  model->script = [&](const Call& call, const DeltaCallback& on_delta, std::stop_token stop) -> Answer {
    if (kind_of(call) == "section 4") {  // the kept run resumes there
      on_delta({StreamDelta::Kind::Text, "半截"});
      streaming.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      return std::unexpected(AppError(ByokError(ByokKind::Network)));
    }
    return default_answer(call);
  };
  ASSERT_TRUE(service->start("long", {"p-1", "m-9"}, "发言人"));
  ASSERT_EQ(streaming.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(service->shutdown());
  // The script returned a network error, but the state reports 416010: once a stop was requested,
  // the run counts as interrupted.
  EXPECT_EQ(error_of(*service->get_state("long")), "416010");
  EXPECT_EQ(rows("long"), before);
}

TEST_F(AiJobs, SceneDocumentsContinueTheStoredConversation) {
  finish("t1");
  model->take();
  const auto started = service->start_scene("t1", kModel);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->is_generating);
  ASSERT_TRUE(service->wait_idle(60s));
  const auto state = *service->get_scene_state("t1");
  ASSERT_TRUE(state.current_result);
  EXPECT_EQ(to_json(*state.current_result)["scene"], "course");
  EXPECT_EQ(state.current_result->markdown, "## 核心知识点");
  EXPECT_FALSE(state.current_result->stale);
  EXPECT_FALSE(state.is_generating || state.draft || state.error);

  const auto calls = model->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].effort, RoundEffort::Low);
  // The four stored messages of the organising run plus one new prompt.
  ASSERT_EQ(calls[0].messages.size(), 5u);
  // The expected prompt is the template without its last byte, then a blank line and the layout
  // text.
  std::string expected(texts::COURSE_TEMPLATE.substr(0, texts::COURSE_TEMPLATE.size() - 1));
  expected += "\n\n";
  expected += texts::LAYOUT_TEXT;
  EXPECT_EQ(calls[0].messages.back().content, expected);
  EXPECT_TRUE(logs.contains("[ai][service] scene_completed task_id=t1 scene=course elapsed_ms="));

  // Organised again with the same scene: the document is kept but stale.
  finish("t1");
  // The new run replaced the result that the document was written from, so the document is marked
  // rather than removed.
  EXPECT_TRUE(service->get_scene_state("t1")->current_result->stale);
  // Organised again and the classification failed: no scene, no document.
  model->script = [](const Call& call, const DeltaCallback&, std::stop_token) -> Answer {
    if (kind_of(call) == "classify") return std::unexpected(AppError(ByokError(ByokKind::Network)));
    return default_answer(call);
  };
  finish("t1");
  EXPECT_FALSE(service->get_scene_state("t1")->current_result);
  EXPECT_EQ(service->start_scene("t1", kModel).error().code(), "416020");
}

TEST_F(AiJobs, SceneStartsRefuseWhatCannotBeContinued) {
  finish("t1");
  struct Case {
    std::string name;
    std::string sql;
    std::string code;
  };
  // The cases build on each other, as the changes to the row stay. The second sets the scene back
  // to course after the first, and the third needs that, because it changes just the conversation.
  const std::vector<Case> cases = {
      {"unknown scene", "UPDATE ai_results SET scene = 'party'", "416008"},
      {"system role", R"(UPDATE ai_results SET scene = 'course', conversation = '[{"role":"system","content":"x"}]')",
       "416008"},
      {"not JSON", "UPDATE ai_results SET conversation = '[{'", "416008"},
      {"classified other", "UPDATE ai_results SET scene = 'other', conversation = NULL", "416020"},
  };
  for (const auto& c : cases) {
    exec(c.sql);
    EXPECT_EQ(service->start_scene("t1", kModel).error().code(), c.code) << c.name;
  }
  exec("UPDATE ai_results SET scene = 'party', conversation = '[]'");
  EXPECT_EQ(service->get_state("t1").error().code(), "416008");
  EXPECT_TRUE(service->wait_idle(10s));
  // The two recorded rounds come from the finish at the top, one single and one classify.
  EXPECT_TRUE(model->kinds().size() == 2u);  // nothing started
}

TEST_F(AiJobs, SceneJobsRunOnceAndReportTheirFailures) {
  finish("t1");
  model->take();
  std::promise<void> release;
  auto released = release.get_future().share();
  model->script = [&, released](const Call& call, const DeltaCallback& on_delta, std::stop_token) {
    on_delta({StreamDelta::Kind::Thinking, "想"});
    released.wait();
    // Deleting the transcript while the round is open makes the save fail afterwards with 416001.
    // By then the second start has already joined this job, so one round is recorded.
    EXPECT_TRUE(history->delete_result("t1"));
    return default_answer(call);
  };
  ASSERT_TRUE(service->start_scene("t1", kModel)->is_generating);
  const auto second = service->start_scene("t1", {"p-2", "m-2"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_generating);
  release.set_value();
  ASSERT_TRUE(service->wait_idle(60s));
  EXPECT_EQ(model->take().size(), 1u);
  EXPECT_TRUE(logs.contains("[ai][service] scene_failed task_id=t1 scene=course elapsed_ms="));
  EXPECT_TRUE(logs.contains("code=416001"));
}

// ---- the live draft ---------------------------------------------------------

class Throttle : public ::testing::Test {
 protected:
  DraftSink sink() {
    return DraftSink(draft, [this](const std::string&) { ++notices; }, "t", [this] { return now; });
  }
  void advance(std::chrono::milliseconds by) { now += by; }

  std::shared_ptr<SharedDraft> draft = std::make_shared<SharedDraft>();
  int notices = 0;
  std::chrono::steady_clock::time_point now{};
};

TEST_F(Throttle, NoticesComeAtMostEvery250MsExceptTheFirstAnswerText) {
  auto s = sink();
  s.start(Draft{});
  EXPECT_EQ(notices, 1);
  for (int i = 0; i < 200; ++i) {
    advance(10ms);
    s.push({StreamDelta::Kind::Thinking, "x"});
  }
  // The one from start at 0 ms, then one each 250 ms up to 2000 ms: 200 pushes of 10 ms make 2000
  // / 250 = 8.
  EXPECT_EQ(notices, 1 + 8);
  advance(10ms);
  s.push({StreamDelta::Kind::Text, "a"});  // the first answer text goes out at once
  EXPECT_EQ(notices, 10);
  advance(100ms);
  s.push({StreamDelta::Kind::Thinking, "y"});
  s.push({StreamDelta::Kind::Text, "b"});
  // Only 100 ms have passed since the last notice, so both pieces go into the draft silently. The
  // exemption was for the first answer text, and "b" is the second.
  EXPECT_EQ(notices, 10);
  EXPECT_EQ(draft->value.draft, "ab");
  EXPECT_EQ(draft->value.thinking.size(), 201u);

  // A new start gives notice at once, although the last one was 100 ms ago, and replaces the old
  // draft and thinking. With these flags the text pushed next is neither shown nor announced, even
  // a full second later.
  s.start(Draft{std::nullopt, "prefix", {}, true, false});
  EXPECT_EQ(notices, 11);
  advance(1s);
  s.push({StreamDelta::Kind::Text, "{hidden}"});
  EXPECT_EQ(notices, 11);
  EXPECT_EQ(draft->value.draft, "prefix");
  EXPECT_TRUE(draft->value.thinking.empty());
}

TEST_F(Throttle, ThinkingStopsGrowingAtItsLimit) {
  DraftSink s(draft, [](const std::string&) {}, "t", [this] { return now; }, DraftLimits{250ms, 10});
  s.start(Draft{});
  // The first two pieces make 8 bytes. "90x" would make 11, while "ab" after it makes exactly 10
  // and still fits, so a dropped piece does not close the thinking to shorter ones.
  for (const char* piece : {"1234", "5678", "90x", "ab"}) s.push({StreamDelta::Kind::Thinking, piece});
  EXPECT_EQ(draft->value.thinking, "12345678ab");  // "90x" would pass the limit and is dropped whole
}

}  // namespace
}  // namespace pmx::ai_content
