/*
 * Checks how a dispatched command name and its JSON arguments become an answer, and how failures
 * along the way are worded. Most tests go through a harness whose table holds the real shell
 * commands plus small stubs, each reading its arguments in a chosen order so that a particular
 * failure can be provoked. Failures of the call itself, such as an unknown name, a bad argument or
 * an unregistered service, come back as plain strings, while errors from a command body come back
 * as records with a code and a message. The last tests cover timing: asynchronous commands may
 * overtake one another, and synchronous ones have answered by the time the dispatch returns.
 */
#include "command/dispatcher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/app_commands.hpp"
#include "common/language.hpp"
#include "support/dispatch_harness.hpp"

namespace pmx::command {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::DispatchHarness;

struct SettingsModuleState {
  int calls = 0;
};

// Registers stubs whose bodies do little beyond reading arguments. The order of those reads is
// part of the tests, because the first one that fails decides the error text.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::register_app_commands(h.table());
    h.registry().manage<AppHandle>(std::make_shared<test::FakeAppHandle>());
    h.registry().manage(std::make_shared<SettingsModuleState>());
    auto& t = h.table();
    t.add("get_software_update_settings", RunMode::Async, [](Invocation& in) -> CommandOutcome {
      // The service is found by its type; the name given here serves for messages and is not
      // looked up in the arguments.
      auto state = in.service<SettingsModuleState>("state");
      ++state->calls;
      return Json{{"check_on_startup", true}};
    });
    // Reads taskId, segmentIds, name and applyToAll in this order, which the expected error texts
    // depend on.
    t.add("rename_transcription_speaker", RunMode::Async, [](Invocation& in) -> CommandOutcome {
      in.arg<std::string>("taskId");
      auto ids = in.arg<std::vector<std::string>>("segmentIds");
      in.arg<std::string>("name");
      in.arg<bool>("applyToAll");
      return Json(ids);
    });
    t.add("edit_live_recording_segment", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
      in.arg<std::uint64_t>("startMs");
      in.arg<std::string>("text");
      return Json(nullptr);
    });
    t.add("external_login_register", RunMode::Async, [](Invocation& in) -> CommandOutcome {
      in.arg<std::string>("provider");
      in.arg<std::string>("bindToken");
      auto avatar = in.optional_arg<std::string>("avatarUrl");
      return Json(avatar ? *avatar : "none");
    });
    t.add("track_event", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
      in.arg<std::string>("name");
      // Read as `Json`, the argument accepts any value, null included, but the key itself must be
      // present.
      in.arg<Json>("props");
      return Json(nullptr);
    });
    t.add("set_transcription_language", RunMode::Async, [](Invocation& in) -> CommandOutcome {
      return Json(std::string(code(in.arg<TranscribeLanguage>("language"))));
    });
    t.add("needs_missing_service", RunMode::Async, [](Invocation& in) -> CommandOutcome {
      // No `std::string` is registered as a service, so this lookup is bound to fail.
      in.service<std::string>("mcpManager");
      return Json(nullptr);
    });
    t.add("throws", RunMode::Async, [](Invocation&) -> CommandOutcome { throw std::runtime_error("bug"); });
    // The byte 0xFF cannot occur in UTF-8. The body succeeds, and the failure comes when its
    // result is written out as JSON text.
    t.add("bad_utf8", RunMode::Async, [](Invocation&) -> CommandOutcome { return Json(std::string("a\xff")); });
  }
  DispatchHarness h;
};

TEST_F(DispatcherTest, FixedCommandsOwnedByTheShell) {
  // Asked twice to show that the first call does not change the state it reports.
  for (int i = 0; i < 2; ++i) {
    auto a = h.dispatch("get_transcribe_runtime_state");
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.text, R"({"initialized":false,"devices":[],"loaded_backend":null,"loaded_device":null})");
  }
  // Both values are valid variants, so they pass the argument check and reach the command's own
  // error, a record. The unknown "camera" further down fails earlier, with a plain text.
  for (const char* permission : {"microphone", "systemAudio"}) {
    auto a = h.dispatch("open_permission_settings", {{"permission", permission}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.text, R"({"code":"415005","message":"当前设备暂不支持录音"})");
  }
  EXPECT_EQ(h.dispatch("open_permission_settings", {{"permission", "camera"}}).failure_text(),
            "invalid args `permission` for command `open_permission_settings`: unknown variant `camera`, expected "
            "`microphone` or `systemAudio`");
  EXPECT_EQ(h.dispatch("open_permission_settings").failure_text(),
            "invalid args `permission` for command `open_permission_settings`: command open_permission_settings "
            "missing required key permission");
}

TEST_F(DispatcherTest, NamesMatchExactlyAndCaseSensitively) {
  // Near misses by case and by a trailing space, names absent from this table, and the empty name,
  // whose message simply has nothing between its two spaces.
  for (const char* name : {"Get_transcribe_runtime_state", "get_transcribe_runtime_state ", "share_files",
                           "pick_media", "take_opened_files_result", ""}) {
    auto a = h.dispatch(name);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.failure_text(), fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatcherTest, UnnamedMembersAndServiceNamesInArgumentsAreIgnored) {
  // The argument "state" has the same name as the handler's service. The counter below proves that
  // the registered service was used and not the 5.
  auto a = h.dispatch("get_software_update_settings", {{"state", 5}, {"app", "x"}, {"anything", {1, 2}}});
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.text, R"({"check_on_startup":true})");
  EXPECT_EQ(h.registry().get<SettingsModuleState>()->calls, 1);
}

TEST_F(DispatcherTest, ArgumentFailuresReportTheFirstFailingKey) {
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  // In the first row taskId is missing and segmentIds has the wrong type; taskId is reported
  // because it is read first. In the second, the list fails at its element 1, and the absent name
  // and applyToAll go unmentioned.
  const Case cases[] = {
      {"rename_transcription_speaker", {{"segmentIds", 3}, {"name", "a"}, {"applyToAll", true}},
       "invalid args `taskId` for command `rename_transcription_speaker`: command rename_transcription_speaker "
       "missing required key taskId"},
      {"rename_transcription_speaker", {{"taskId", "t"}, {"segmentIds", {"a", 1}}},
       "invalid args `segmentIds` for command `rename_transcription_speaker`: invalid type: integer `1`, expected a "
       "string"},
      {"edit_live_recording_segment", {{"startMs", -1}, {"text", "x"}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid value: integer `-1`, expected u64"},
      {"edit_live_recording_segment", {{"startMs", 1.5}, {"text", "x"}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"external_login_register", {{"provider", "wechat"}, {"bindToken", "b"}, {"avatarUrl", 5}},
       "invalid args `avatarUrl` for command `external_login_register`: invalid type: integer `5`, expected a string"},
      {"track_event", {{"name", "page_view"}},
       "invalid args `props` for command `track_event`: command track_event missing required key props"},
      {"set_transcription_language", {{"language", "Auto"}},
       "invalid args `language` for command `set_transcription_language`: unknown variant `Auto`, expected one of "
       "`auto`, `zh`, `en`, `yue`, `ja`, `ko`, `ar`, `de`, `fr`, `es`, `pt`, `id`, `it`, `ru`, `th`, `vi`, `tr`, "
       "`hi`, `ms`, `nl`, `sv`, `da`, `fi`, `pl`, `cs`, `fil`, `fa`, `el`, `ro`, `hu`, `mk`"},
  };
  for (const auto& c : cases) {
    auto a = h.dispatch(c.command, c.args);
    EXPECT_FALSE(a.resolved) << c.command;
    ASSERT_TRUE(a.value().is_string()) << a.text;  // call failures are plain texts, never records
    EXPECT_EQ(a.failure_text(), c.text);
  }
}

TEST_F(DispatcherTest, OptionalAndAnyValueArguments) {
  EXPECT_EQ(h.dispatch("external_login_register", {{"provider", "w"}, {"bindToken", "b"}}).text, R"("none")");
  // An explicit null counts as absent for an optional argument, so the answer equals that of the
  // call above. A wrong type is still an error, as the 5 in the failure cases shows.
  EXPECT_EQ(h.dispatch("external_login_register", {{"provider", "w"}, {"bindToken", "b"}, {"avatarUrl", nullptr}}).text,
            R"("none")");
  EXPECT_EQ(h.dispatch("external_login_register", {{"provider", "w"}, {"bindToken", "b"}, {"avatarUrl", "u"}}).text,
            R"("u")");
  // The key is present with the value null, which is enough for an argument that takes any value.
  auto a = h.dispatch("track_event", {{"name", "x"}, {"props", nullptr}});
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.text, "null");
  // Zero and the empty text are valid values, not missing ones.
  auto edited = h.dispatch("edit_live_recording_segment", {{"startMs", 0}, {"text", ""}});
  EXPECT_TRUE(edited.resolved) << edited.text;
  // A language may also be given as an object with the variant as its single key and null as its
  // value; it reads the same as "yue".
  EXPECT_EQ(h.dispatch("set_transcription_language", {{"language", {{"yue", nullptr}}}}).text, R"("yue")");
}

TEST_F(DispatcherTest, ServiceAndBodyFailuresNeverEscape) {
  auto missing = h.dispatch("needs_missing_service");
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.failure_text(), "service `mcpManager` of command `needs_missing_service` was never registered");

  auto thrown = h.dispatch("throws");
  EXPECT_FALSE(thrown.resolved);
  // The exception's own text, "bug", does not reach the caller, who gets the general internal
  // error.
  EXPECT_EQ(thrown.text, R"({"code":"400900","message":"系统内部错误"})");

  auto unwritable = h.dispatch("bad_utf8");
  EXPECT_FALSE(unwritable.resolved);
  EXPECT_TRUE(unwritable.value().is_string());
}

// Commands that write their answer text themselves: the text goes out as it
// is, and their failures read like those of any other command.
TEST_F(DispatcherTest, TextBodiesAnswerTheirOwnText) {
  auto& t = h.table();
  // The body builds its JSON by joining strings. It goes out unchanged, which is why the expected
  // answer holds the draft exactly as given.
  t.add_text("text", RunMode::Async, [](Invocation& in) -> TextOutcome {
    return JsonText{R"({"draft":")" + in.arg<std::string>("draft") + R"("})"};
  });
  t.add_text("text_error", RunMode::Async,
             [](Invocation&) -> TextOutcome { return std::unexpected(AppError(SystemError::internal("x"))); });
  t.add_text("text_throws", RunMode::Sync, [](Invocation&) -> TextOutcome { throw std::runtime_error("bug"); });
  t.add_text("text_unwritable", RunMode::Async,
             [](Invocation&) -> TextOutcome { return JsonText{Json(std::string("a\xff")).dump()}; });

  const auto answered = h.dispatch("text", {{"draft", "中文"}});
  EXPECT_TRUE(answered.resolved);
  EXPECT_EQ(answered.text, R"({"draft":"中文"})");
  EXPECT_EQ(h.dispatch("text").failure_text(), "invalid args `draft` for command `text`: command text missing required key draft");
  // A returned internal error and a thrown exception give the same record, so a caller cannot tell
  // them apart.
  for (const char* name : {"text_error", "text_throws"}) {
    const auto failed = h.dispatch(name);
    EXPECT_FALSE(failed.resolved) << name;
    EXPECT_EQ(failed.text, R"({"code":"400900","message":"系统内部错误"})") << name;
  }
  const auto unwritable = h.dispatch("text_unwritable");
  // Here `dump()` throws inside the body, yet the answer is a plain string as for `bad_utf8`, not
  // the record that `text_throws` gets.
  EXPECT_FALSE(unwritable.resolved);
  EXPECT_TRUE(unwritable.value().is_string());
}

TEST_F(DispatcherTest, AsyncCommandMayAnswerAfterALaterFastOne) {
  std::promise<void> release;
  // A shared future can be copied, so the handler that captures it can be copied as well.
  auto gate = release.get_future().share();
  h.table().add("slow", RunMode::Async, [gate](Invocation&) -> CommandOutcome {
    gate.wait();
    return Json("slow");
  });
  h.table().add("fast", RunMode::Async, [](Invocation&) -> CommandOutcome { return Json("fast"); });
  auto slow = h.dispatch_async("slow");
  auto fast = h.dispatch_async("fast");
  // Returns while "slow" is still blocked, which takes a runtime that runs both at once. If
  // commands ran one after another, this line would wait forever.
  EXPECT_EQ(fast.get().text, R"("fast")");
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  // Must come before `slow.get()`, which otherwise waits for a command that is itself waiting for
  // the gate.
  release.set_value();
  EXPECT_EQ(slow.get().text, R"("slow")");
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturns) {
  // Uses a dispatcher of its own, with a copy of the table and an empty registry; the command
  // called here needs no service.
  Dispatcher dispatcher(std::make_shared<CommandTable>(h.table()), std::make_shared<ServiceRegistry>(),
                        std::make_shared<Runtime>(1, 1));
  std::optional<std::string> answer;
  CommandCall call{"get_transcribe_runtime_state", Json::object(),
                   [&](bool, std::string text) { answer = std::move(text); }};
  EXPECT_TRUE(dispatcher.dispatch(call));
  // Read right after the dispatch with no waiting: a synchronous command has called its responder
  // by then.
  EXPECT_TRUE(answer.has_value());

  CommandCall unknown{"nope", Json::object(), [&](bool, std::string) { FAIL() << "unknown calls are not answered"; }};
  // False means that the name is not in the table. The responder has been neither called nor moved
  // away, so the caller can still use it.
  EXPECT_FALSE(dispatcher.dispatch(unknown));
  EXPECT_TRUE(static_cast<bool>(unknown.respond));  // released untouched for the shell to reject
}

}  // namespace
}  // namespace pmx::command
