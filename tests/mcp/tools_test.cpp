/*
 * Drives the transcription tools as an agent would: each request goes through the fixture's call()
 * with a tool name and JSON arguments, and the reply's text and is_error flag are compared with
 * exact wording. Tests put work into the shared store_ through submit(), or place finished
 * transcripts with stored(), then read both back through the tools. Two kinds of refusal are kept
 * apart: arguments of the wrong shape or range start with "Invalid arguments: ", while well-formed
 * ones that cannot be served get their own sentence. A separate test ties the English error texts
 * to the web interface's locale file.
 */
#include "mcp/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "common/atomic_file.hpp"
#include "mcp/error_texts.hpp"
#include "support/log_capture.hpp"
#include "tests/mcp/fixture.hpp"

namespace pmx::mcp {
namespace {

namespace fs = std::filesystem;
using test::ToolFixture;

class Tools : public ToolFixture {
 protected:
  // Submits one path and returns its task id, taken from the first object of the JSON array the
  // tool answers with. The check is EXPECT because gtest's ASSERT macros return without a value
  // and so cannot be used in a function returning a string. After a refusal the parse of the
  // plain-text answer throws, which still fails the calling test.
  std::string submit(const std::string& path) {
    const auto answer = call("transcribe_files", Json{{"file_paths", {path}}});
    EXPECT_FALSE(answer.is_error) << answer.text;
    return nlohmann::json::parse(answer.text).at(0).at("task_id");
  }
};

// Agents and the English interface read the same wording for every code a
// tool result can carry.
TEST(EnglishErrorTexts, AreTheInterfacesEnglishTexts) {
  std::ifstream file(PMX_SOURCE_DIR "/web/src/locales/en/errors.json");
  ASSERT_TRUE(file) << "the interface's English errors";
  const auto english = nlohmann::json::parse(file);
  int checked = 0;
  for (const auto& [code, text] : english.items()) {
    // Only codes with these prefixes are compared; other entries in the locale file may differ or
    // be missing on the C++ side without failing here.
    if (!code.starts_with("400") && !code.starts_with("408") && !code.starts_with("409") && !code.starts_with("410") &&
        !code.starts_with("411") && !code.starts_with("412")) {
      continue;
    }
    EXPECT_EQ(english_error_text(code), text.get<std::string>()) << code;
    ++checked;
  }
  // A floor on the count, so that a renamed key scheme or a nearly empty file cannot let the loop
  // skip everything and still pass.
  EXPECT_GE(checked, 40);
  // The fallback has two steps: an unlisted code under a known prefix gets that module's general
  // text, and a code with an unknown prefix, or an empty one, gets the overall text.
  EXPECT_EQ(english_error_text("409777"), "Transcription failed") << "a new code of a known module";
  EXPECT_EQ(english_error_text("499999"), "Operation failed");
  EXPECT_EQ(english_error_text(""), "Operation failed");
}

TEST_F(Tools, TranscribeFilesRefusals) {
  const auto dir = root_.string();
  struct Case {
    Json arguments;
    std::string text;
  };
  // These arguments have the right shape but unusable contents. The last row pairs a good file
  // with a missing one: paths must all be checked before the first task is made, or the
  // empty-store check below would find ok.wav.
  const Case cases[] = {
      {Json{{"file_paths", {"  ", ""}}}, "file_paths must contain at least one path"},
      {Json{{"file_paths", {"rel.wav"}}}, "file path must be absolute: rel.wav"},
      {Json{{"file_paths", {dir}}}, "file not found or not accessible: " + dir},
      {Json{{"file_paths", {media("ok.wav"), dir + "/missing.wav"}}}, "file not found or not accessible: " + dir + "/missing.wav"},
  };
  for (const auto& c : cases) {
    const auto answer = call("transcribe_files", c.arguments);
    EXPECT_TRUE(answer.is_error) << c.arguments.dump();
    EXPECT_EQ(answer.text, c.text);
  }
  EXPECT_TRUE(store_->list().empty()) << "nothing is submitted after a refusal";

  // These fail on shape alone: null for a boolean, an unknown language, a language in the wrong
  // case, a string in place of the array, and arguments that are missing or not a container. The
  // final positional list stops after two values, so file_paths, which comes third, is absent.
  const Json invalid[] = {
      Json{{"file_paths", {media("a.wav")}}, {"speaker_diarization_enabled", nullptr}},
      Json{{"file_paths", {media("a.wav")}}, {"language", "xx"}},
      Json{{"file_paths", {media("a.wav")}}, {"language", "ZH"}},
      Json{{"file_paths", "/a.wav"}},
      Json::object(),
      Json(nullptr),
      Json("text"),
      Json::parse(R"([false,"auto"])"),
  };
  for (const auto& arguments : invalid) {
    const auto answer = call("transcribe_files", arguments);
    EXPECT_TRUE(answer.is_error) << arguments.dump();
    EXPECT_TRUE(answer.text.starts_with("Invalid arguments: ")) << answer.text;
  }
}

TEST_F(Tools, TranscribeFilesSubmitsAsTheAgentAsked) {
  const auto a = media("a.wav", "12345");
  const auto b = media("b.mp3");
  const auto answer = call("transcribe_files", Json{{"file_paths", {" " + a + "\n", b}},
                                                   {"speaker_diarization_enabled", true},
                                                   {"language", "ja"}});
  ASSERT_FALSE(answer.is_error) << answer.text;
  const auto pairs = nlohmann::json::parse(answer.text);
  ASSERT_EQ(pairs.size(), 2u);
  // The answer keeps the order of the request and gives the trimmed path, without the leading
  // space and newline that were sent.
  EXPECT_EQ(pairs[0].at("file_path"), a);
  EXPECT_EQ(pairs[1].at("file_path"), b);
  EXPECT_EQ(answer.text.find(R"([{"file_path":)"), 0u) << "keys in byte order";
  const auto task = store_->get(pairs[0].at("task_id")).value();
  EXPECT_EQ(task.source(), task::TaskSource::Mcp);
  EXPECT_EQ(task.language(), TranscribeLanguage::Ja);
  EXPECT_TRUE(task.view().speaker_diarization_enabled);
  EXPECT_EQ(task.view().file_size, 5u);

  // Positional, defaults at the end; every call makes new tasks.
  ASSERT_FALSE(call("transcribe_files", Json::parse("[true,\"auto\",[\"" + a + "\"]]")).is_error);
  const auto again = call("transcribe_files", Json{{"file_paths", {a}}});
  ASSERT_FALSE(again.is_error);
  const auto task_again = store_->get(nlohmann::json::parse(again.text).at(0).at("task_id")).value();
  EXPECT_EQ(task_again.language(), TranscribeLanguage::Auto);
  EXPECT_FALSE(task_again.view().speaker_diarization_enabled) << "not the desktop preference";
  // Two tasks from the first call plus one from each of the two later calls; sending the same path
  // again is not merged with the earlier task.
  EXPECT_EQ(store_->list().size(), 4u);
}

TEST_F(Tools, GetTranscriptAnswers) {
  const auto queued = submit(media("q.wav"));
  const auto failed = submit(media("f.wav"));
  store_->mark_failed(failed, task::TaskError{"409006", "没有检测到人声"});
  const auto model_failed = submit(media("m.wav"));
  store_->mark_failed(model_failed, task::TaskError{"411008", "无法连接模型服务器，请检查网络或代理后重试"});
  stored("done", {" one ", "two"});
  // These two transcripts sit on either side of the inline limit. 20000 characters are still
  // returned whole. The next has 19999 + 2 = 20001 characters but 20005 bytes, as each Chinese
  // character takes three bytes in UTF-8, so the number in the reply shows that characters are
  // counted, not bytes.
  stored("exact", {std::string(20000, 'x')});
  stored("long", {std::string(19999, 'x') + "\xE4\xB8\xAD\xE4\xB8\xAD"});

  struct Case {
    Json arguments;
    std::string text;
    bool is_error;
  };
  // An unfinished task and an overlong transcript are not errors, because the agent can go on by
  // waiting or by saving to a file. A failed task, a blank id and an unknown id are errors.
  const Case cases[] = {
      {Json{{"task_id", queued}, {"wait_seconds", 0}},
       R"(Task is not completed yet: {"progress":0,"status":"queued","task_id":")" + queued + R"("})", false},
      // The services' Chinese messages never reach an agent: the code picks the English text.
      {Json{{"task_id", failed}}, "Task failed: No speech was detected", true},
      {Json{{"task_id", model_failed}},
       "Task failed: Unable to reach the model server. Check your network or proxy and try again.", true},
      {Json{{"task_id", " done "}, {"wait_seconds", 0}}, "one\ntwo", false},
      // Past the catalogue's maximum is not refused: the wait is only cut to 50 s.
      {Json{{"task_id", "done"}, {"wait_seconds", 500}}, "one\ntwo", false},
      {Json{{"task_id", "exact"}}, std::string(20000, 'x'), false},
      {Json{{"task_id", "long"}},
       "Transcript has 20001 characters, too long to return inline. Call save_transcript with this task_id and an "
       "absolute output_path ending in .txt or .md, then read that file.",
       false},
      {Json{{"task_id", "   "}}, "task_id is required", true},
      {Json{{"task_id", "nope"}, {"wait_seconds", 0}}, "task nope not found", true},
  };
  for (const auto& c : cases) {
    const auto answer = call("get_transcript", c.arguments);
    EXPECT_EQ(answer.text, c.text) << c.arguments.dump();
    EXPECT_EQ(answer.is_error, c.is_error) << c.arguments.dump();
  }
  // A negative or fractional wait is refused, unlike one that is too large, and so is a call
  // without task_id.
  for (const auto& bad : {Json{{"task_id", "x"}, {"wait_seconds", -1}}, Json{{"task_id", "x"}, {"wait_seconds", 1.5}},
                          Json{{"wait_seconds", 1}}}) {
    EXPECT_TRUE(call("get_transcript", bad).text.starts_with("Invalid arguments: ")) << bad.dump();
  }
}

// A waiting call sees the task finish between two looks.
TEST_F(Tools, GetTranscriptWaitsForTheTranscript) {
  const auto id = submit(media("w.wav"));
  // Moves the task along while the main thread is blocked inside get_transcript. A failed ASSERT
  // here leaves only this lambda, and the waiting call would then run on until its own time limit.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto task = store_->get(id).value();
    ASSERT_TRUE(store_->start(id).index() == 0);
    ASSERT_TRUE(store_->update_progress(id, 42, task::TaskStage::Transcribing, "").index() == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The transcript must be stored before the task is removed. In the other order a look between
    // the two steps would find neither, and the waiting call could answer that the task was not
    // found.
    stored(id, {"finished text"});
    store_->remove(id);
  });
  // The 50 s is only an upper bound: the transcript appears after about 200 ms, and the call
  // returns once it sees it.
  const auto answer = call("get_transcript", Json{{"task_id", id}, {"wait_seconds", 50}});
  finisher.join();
  EXPECT_EQ(answer.text, "finished text");
  EXPECT_FALSE(answer.is_error);

  const auto processing = submit(media("p.wav"));
  store_->start(processing);
  store_->update_progress(processing, 42, task::TaskStage::Transcribing, "");
  // The stage key appears once the task is processing; the queued answer in the test above has
  // none.
  EXPECT_EQ(call("get_transcript", Json{{"task_id", processing}, {"wait_seconds", 0}}).text,
            R"(Task is not completed yet: {"progress":42,"stage":"transcribing","status":"processing","task_id":")" +
                processing + R"("})");
}

TEST_F(Tools, SaveTranscript) {
  pmx::test::LogCapture logs;
  const auto queued = submit(media("q.wav"));
  stored("done", {"a", "b"});
  const auto out = (root_ / "out.txt").string();

  // The relative path is deliberate: the task's state is answered before the path is judged, so
  // the reply is the progress text rather than a path error, and no file is written.
  const auto unfinished = call("save_transcript", Json{{"task_id", queued}, {"output_path", "relative.txt"}});
  EXPECT_FALSE(unfinished.is_error);
  EXPECT_TRUE(unfinished.text.starts_with("Task is not completed yet: ")) << unfinished.text;
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative.txt"));

  const auto saved = call("save_transcript", Json{{"task_id", " done "}, {"output_path", " " + out + " "}});
  EXPECT_FALSE(saved.is_error);
  // The text file holds "a\nb\n": two letters and two line ends make 4 characters in 2 lines, so
  // the final newline is counted.
  EXPECT_EQ(saved.text, "Saved 4 characters (2 lines) to " + out);
  EXPECT_EQ(pmx::fs::read_file(out).value(), "a\nb\n");
  EXPECT_TRUE(logs.contains("[mcp][protocol] result saved task_id=done chars=4"));

  const auto srt = (root_ / "out.srt").string();
  // The extension picks the layout: the same two segments take 2 lines as .txt and 8 as .srt.
  EXPECT_EQ(call("save_transcript", Json{{"task_id", "done"}, {"output_path", srt}}).text,
            "Saved 79 characters (8 lines) to " + srt);

  // An existing file is never overwritten, even with the same transcript. The next call names the
  // same existing file with an unknown task and gets the task error, so the task is looked up
  // first.
  const auto twice = call("save_transcript", Json{{"task_id", "done"}, {"output_path", out}});
  EXPECT_TRUE(twice.is_error);
  EXPECT_EQ(twice.text, "file already exists, choose another output_path: " + out);
  EXPECT_EQ(call("save_transcript", Json{{"task_id", "gone"}, {"output_path", out}}).text, "task gone not found");
  EXPECT_TRUE(call("save_transcript", Json{{"task_id", "done"}}).text.starts_with("Invalid arguments: "));
}

// A NUL cuts a path short for the system: "evil.desktop\0.txt" passed the
// extension rule and created "evil.desktop". Every path argument refuses it.
TEST_F(Tools, PathsHoldingANulAreRefused) {
  stored("done", {"a"});
  const auto cut = (root_ / "evil.desktop").string();
  // The NUL is added as a one-character std::string, because a literal such as "\0.txt" would be
  // read as a C string and end at once.
  const auto nul = cut + std::string(1, '\0') + ".txt";
  // In the second call the part before the NUL is a file that exists, so a check for existence
  // alone would let it through. The third puts a good path first, and the empty store below shows
  // that this one is not submitted either.
  const Json calls[][2] = {
      {"save_transcript", Json{{"task_id", "done"}, {"output_path", nul}}},
      {"transcribe_files", Json{{"file_paths", {media("ok.wav") + std::string(1, '\0') + ".x"}}}},
      {"transcribe_files", Json{{"file_paths", {media("ok.wav"), nul}}}},
  };
  for (const auto& [tool, arguments] : calls) {
    const auto answer = call(tool.get<std::string>(), arguments);
    EXPECT_TRUE(answer.is_error) << arguments.dump();
    EXPECT_TRUE(answer.text.starts_with("Invalid arguments: ")) << answer.text;
  }
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(store_->list().empty());
}

TEST_F(Tools, ListTranscripts) {
  // 55 numbered records with rising timestamps plus "Meeting" make the total of 56 that the paging
  // checks below rely on.
  for (int i = 0; i < 55; ++i) stored("r" + std::to_string(i), {"text " + std::to_string(i)}, 1'700'000'000'000 + i);
  auto speakers = stored("Meeting", {"alpha", "beta"}, 1'800'000'000'000);

  const auto page = [&](const Json& arguments) {
    const auto answer = call("list_transcripts", arguments);
    EXPECT_FALSE(answer.is_error) << answer.text;
    return nlohmann::json::parse(answer.text);
  };
  // Limits outside the range are moved to its ends, 0 to 1 and 100 to 50, while a negative limit
  // is refused at the end of this test. Without a limit a page has 10 items, hence next_offset 10.
  EXPECT_EQ(page(Json{{"limit", 0}}).at("items").size(), 1u);
  EXPECT_EQ(page(Json{{"limit", 100}}).at("items").size(), 50u);
  EXPECT_EQ(page(Json::object()).at("next_offset"), 10);
  // Offset 56 equals the total, so the page is empty, and next_offset is left out to tell the
  // agent there is no more.
  const auto past = page(Json{{"offset", 56}});
  EXPECT_EQ(past.at("items").size(), 0u);
  EXPECT_FALSE(past.contains("next_offset"));
  EXPECT_EQ(call("list_transcripts", Json{{"query", "no such words"}}).text, R"({"items":[],"total":0})");
  // A blank or null query means no filter, also when null is passed by position.
  EXPECT_EQ(page(Json{{"query", "  "}}).at("total"), 56);
  EXPECT_EQ(page(Json{{"query", nullptr}}).at("total"), 56);
  EXPECT_EQ(page(Json::parse("[null]")).at("total"), 56);

  // The query is trimmed and matched without regard to case: " BETA " finds "beta" in the second
  // segment of one record.
  const auto found = page(Json{{"query", " BETA "}});
  ASSERT_EQ(found.at("total"), 1);
  const auto& item = found.at("items").at(0);
  EXPECT_EQ(item.at("task_id"), "Meeting");
  EXPECT_EQ(item.at("duration_seconds"), 4) << "3500 ms round up";
  EXPECT_EQ(item.at("speaker_count"), 0);
  EXPECT_EQ(item.at("speakers_renamed"), false);
  EXPECT_EQ(item.at("file_size"), 10);

  // An empty positional list is refused, although an empty object and a list holding null are both
  // accepted above.
  for (const auto& bad : {Json{{"limit", -1}}, Json{{"query", 5}}, Json::parse("[]")}) {
    EXPECT_TRUE(call("list_transcripts", bad).text.starts_with("Invalid arguments: ")) << bad.dump();
  }
}

TEST_F(Tools, CancelTranscription) {
  const auto id = submit(media("c.wav"));
  EXPECT_EQ(call("cancel_transcription", Json{{"task_id", " " + id}}).text, "Task " + id + " cancelled");
  // Cancelling is not repeatable: the second call for the same id is an error.
  const auto again = call("cancel_transcription", Json{{"task_id", id}});
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.text, "task " + id + " is not queued or processing");
  EXPECT_EQ(call("cancel_transcription", Json{{"task_id", " "}}).text, "task_id is required");

  // A failed task can be withdrawn as well, and the empty list at the end shows that cancelling
  // takes tasks out of the store instead of marking them.
  const auto failed = submit(media("f.wav"));
  store_->mark_failed(failed, task::TaskError{"409001", "x"});
  EXPECT_EQ(call("cancel_transcription", Json{{"task_id", failed}}).text, "Task " + failed + " cancelled");
  EXPECT_TRUE(store_->list().empty());
}

// An agent may name a file in the recordings folder; withdrawing its task
// must not delete the user's recording.
TEST_F(Tools, CancellingAnAgentTaskKeepsItsFile) {
  const auto recording = recordings_ / "memo.wav";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // path is submitted.
  std::ofstream(recording) << "RIFF";
  const auto id = submit(recording.string());
  EXPECT_FALSE(call("cancel_transcription", Json{{"task_id", id}}).is_error);
  EXPECT_TRUE(fs::exists(recording));
}

}  // namespace
}  // namespace pmx::mcp
