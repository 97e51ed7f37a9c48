/*
 * Runs SettingsManager against real files in a scratch directory and compares three views of the
 * settings: what a call returns, the manager's snapshot, and settings.json parsed again without a
 * manager. A start either creates the default file or loads the existing one and writes its
 * corrections in a single save. After that the update calls save first and change memory second,
 * so a failed save must leave both as they were. Log lines serve as the count of saves. The last
 * test covers the error type on its own.
 */
#include "settings/settings_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <regex>
#include <thread>

#include "common/atomic_file.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::settings {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Json = nlohmann::ordered_json;
constexpr std::string_view kSettingsTarget = "pelmarotix_lib::settings";

// The members are public because the break_it lambdas below reach data_ and root_ through a
// SettingsManagerTest reference, which a TEST_F subclass could not do with protected members.
class SettingsManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    data_ = root_ / "data";
  }

  stdfs::path file() const { return data_ / "settings.json"; }
  std::string file_text() const { return fs::read_file(file()).value(); }
  // Parses the file directly, so looking at it triggers none of the corrections or saves that a
  // start would make.
  AppSettings file_record() const { return parse_settings_text(file_text()).value(); }

  // Creates the directory itself, as no manager has run yet. Binary mode keeps the bytes exactly
  // as given, including the invalid UTF-8 used below, and the temporary stream is closed at the
  // end of the statement, so a following start sees the whole text.
  void write(std::string_view text) {
    stdfs::create_directories(data_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A complete record as this program would have written it, with a change.
  void write_record(const std::function<void(AppSettings&)>& change) {
    AppSettings s;
    s.model = {data_ / "models", "sensevoice-small"};
    s.ai = ai_content::default_ai_settings();
    s.analytics = AnalyticsSettings::make_default();
    // Runs after the defaults are filled in, so a test can override any of them.
    change(s);
    write(to_settings_text(s).value());
  }

  // Returns null after reporting a failure, because an ASSERT cannot be used in a function that
  // returns a value. Callers must check the pointer before using it.
  std::shared_ptr<SettingsManager> start() {
    auto manager = SettingsManager::with_bundled_models(data_, false);
    EXPECT_TRUE(manager) << (manager ? "" : manager.error().debug());
    return manager ? *manager : nullptr;
  }

  static std::vector<std::string> settings_lines(const test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.target == kSettingsTarget) out.push_back(r.message);
    return out;
  }
  // Counts by the log prefix: "[settings] saved schema=6 ..." is one save, while the "create
  // default" and "initialized" lines do not count.
  static long saves(const test::LogCapture& logs) {
    const auto lines = settings_lines(logs);
    return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("[settings] saved "); });
  }

  // Keep the documents folder out of the golden text's way.
  test::ScopedEnv home_{"HOME", "/home/tester"};
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", "/nonexistent-config"};
  test::ScratchDir root_{"settings"};
  stdfs::path data_;
};

TEST_F(SettingsManagerTest, FreshFileHasTheExactTextForm) {
  test::LogCapture logs;
  auto manager = start();
  ASSERT_TRUE(manager);

  // Must stay a named string: the regex iterators below keep referring to its characters.
  const std::string text = file_text();
  // Group 1 captures the version digit, the first digit of the third block. The fourth block must
  // begin with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-([0-9a-f])[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string masked;
  std::vector<char> versions;
  std::sregex_iterator it(text.begin(), text.end(), uuid), end;
  std::size_t last = 0;
  // Copies the text between two matches and puts <id> in place of each match, since the ids differ
  // from run to run. last is the position just behind the previous match.
  for (; it != end; ++it) {
    masked += text.substr(last, static_cast<std::size_t>(it->position()) - last) + "<id>";
    last = static_cast<std::size_t>(it->position() + it->length());
    versions.push_back((*it)[1].str()[0]);
  }
  // Adds what follows the last id; without it the closing braces would be missing from the
  // comparison.
  masked += text.substr(last);
  // In file order: the two provider ids are version 7 and the install id is version 4.
  EXPECT_THAT(versions, ElementsAre('7', '7', '4'));

  const auto& presets = ai_content::provider_presets();
  // Key order, two-space indentation and the absence of a final newline are all part of the
  // comparison. The base addresses are taken from the presets, so presets[0] has to be deepseek
  // and presets[1] openai.
  const std::string expected = R"({
  "schema_version": 6,
  "general": {
    "speaker_diarization_enabled": false,
    "transcription_language": "auto",
    "auto_start_enabled": false,
    "ui_locale": "system",
    "ui_theme": "system",
    "recording_source": {
      "kind": "microphone",
      "device": null
    },
    "recording_dir": "/home/tester/Documents/沛墨声/录音"
  },
  "model": {
    "model_root": ")" + (data_ / "models").string() + R"(",
    "default_asr_model_id": "sensevoice-small"
  },
  "mcp": {
    "enabled": false
  },
  "software_update": {
    "check_on_startup_enabled": true
  },
  "ai": {
    "default_model": null,
    "byok": {
      "providers": [
        {
          "id": "<id>",
          "preset_id": "deepseek",
          "is_builtin": true,
          "name": "DeepSeek",
          "protocol": "openai_chat_completions",
          "api_base_url": ")" + presets[0].api_base_url + R"(",
          "models": [
            {
              "id": "deepseek-flash",
              "name": "DeepSeek Flash"
            }
          ],
          "config": {
            "max_output_tokens": null,
            "output_token_parameter": "max_tokens",
            "reasoning_effort": "default"
          },
          "credential_ref": null
        },
        {
          "id": "<id>",
          "preset_id": "openai",
          "is_builtin": true,
          "name": "OpenAI",
          "protocol": "openai_chat_completions",
          "api_base_url": ")" + presets[1].api_base_url + R"(",
          "models": [
            {
              "id": "gpt-6.1-sol",
              "name": "GPT-6.1 Sol"
            }
          ],
          "config": {
            "max_output_tokens": null,
            "output_token_parameter": "max_completion_tokens",
            "reasoning_effort": "default"
          },
          "credential_ref": null
        }
      ]
    }
  },
  "analytics": {
    "enabled": true,
    "install_id": "<id>"
  }
})";
  EXPECT_EQ(masked, expected);

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // Only the owner may read or write the file; the mask drops the file type bits from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Equality here also shows that memory holds the same generated ids that were written, not a
  // second set.
  EXPECT_EQ(manager->snapshot(), file_record());

  const auto models = (data_ / "models").string();
  // The order matters: the default is chosen, then saved, and only then is the manager reported as
  // initialized.
  EXPECT_THAT(settings_lines(logs),
              ElementsAre("[settings] create default model_root=" + models + " default_asr=sensevoice-small",
                          "[settings] saved schema=6 model_root=" + models + " default_asr=sensevoice-small",
                          "[settings][manager] initialized path=" + file().string() + " schema=6"));
  // Only the beginning is checked, because the number of bytes depends on the machine running the
  // test.
  EXPECT_TRUE(logs.contains("[model][service] initial_model_selected model=sensevoice-small system_memory_bytes="));
  EXPECT_TRUE(logs.contains("metal_available=false discrete_vulkan_memory_bytes=0"));
}

TEST_F(SettingsManagerTest, BundledModelsOnlyChangeTheChoiceLogLine) {
  test::LogCapture logs;
  auto manager = SettingsManager::with_bundled_models(data_, true);
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->model_settings().default_asr_model_id, "sensevoice-small");
  // With the flag set, the line gives a reason in place of the memory figures; the chosen model is
  // the same as without it.
  EXPECT_TRUE(logs.contains("[model][service] initial_model_selected model=sensevoice-small reason=bundled"));
}

TEST_F(SettingsManagerTest, OldSchemaIsSavedOnceAsSix) {
  write_record([](AppSettings& s) {
    s.schema_version = 5;
    s.general.ui_locale = "ja";
  });
  // Taken from the file before the start, so that the later comparison allows the schema number to
  // change and nothing else; the "ja" locale has to survive.
  auto before = file_record();
  test::LogCapture logs;
  auto manager = start();
  ASSERT_TRUE(manager);
  EXPECT_EQ(saves(logs), 1);
  before.schema_version = 6;
  EXPECT_EQ(file_record(), before);
  EXPECT_EQ(manager->snapshot(), before);
  EXPECT_EQ(settings_lines(logs).front(), "[settings] load path=" + file().string());
}

TEST_F(SettingsManagerTest, RetiredModelIsReplacedOnceWhateverTheSchema) {
  write_record([](AppSettings& s) { s.model.default_asr_model_id = "paraformer-large-zh-cn-contextual"; });
  {
    test::LogCapture logs;
    ASSERT_TRUE(start());
    EXPECT_EQ(saves(logs), 1);
    EXPECT_EQ(file_record().model.default_asr_model_id, "sensevoice-small");
  }
  // The first start already stored the replacement, so this one finds nothing to correct and must
  // not save again.
  test::LogCapture logs;
  ASSERT_TRUE(start());
  EXPECT_EQ(saves(logs), 0);
}

TEST_F(SettingsManagerTest, UpToDateFileIsNotRewritten) {
  write_record([](AppSettings& s) { s.schema_version = 9; });
  // Moves both file times far into the past. A rewrite within the same second as the original
  // write would otherwise leave tv_sec unchanged and go unnoticed.
  const timespec past[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), past, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  test::LogCapture logs;
  auto manager = start();
  ASSERT_TRUE(manager);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A new file renamed over the old one would have a different inode, so this detects a
  // replacement independently of the time stamps.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(saves(logs), 0);
  EXPECT_EQ(manager->snapshot().schema_version, 9u);  // a newer layout stays as read
}

TEST_F(SettingsManagerTest, UpdateCheckIsSwitchedBackOnAtStart) {
  write_record([](AppSettings& s) { s.software_update.check_on_startup_enabled = false; });
  test::LogCapture logs;
  auto manager = start();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(file_record().software_update.check_on_startup_enabled);
  EXPECT_TRUE(manager->software_update_settings().check_on_startup_enabled);
  EXPECT_EQ(saves(logs), 1);
  // The log reports the value found in the file, false, although the start then turns it to true
  // in memory and on disk.
  EXPECT_TRUE(logs.contains("mcp_enabled=false update_check_on_startup=false"));
}

TEST_F(SettingsManagerTest, StartChangesAreWrittenInOneSave) {
  // Three separate reasons to save: schema 5 becomes 6, the retired model is replaced, and the
  // update check is turned back on. Together they must still produce one save, not three.
  write_record([](AppSettings& s) {
    s.schema_version = 5;
    s.model.default_asr_model_id = "paraformer-large-zh-cn-contextual";
    s.software_update.check_on_startup_enabled = false;
  });
  test::LogCapture logs;
  ASSERT_TRUE(start());
  EXPECT_EQ(saves(logs), 1);
  const auto saved = file_record();
  EXPECT_EQ(saved.schema_version, 6u);
  EXPECT_EQ(saved.model.default_asr_model_id, "sensevoice-small");
  EXPECT_TRUE(saved.software_update.check_on_startup_enabled);
}

TEST_F(SettingsManagerTest, MissingAnalyticsGetsAnIdInMemoryOnly) {
  // Already at schema 6 and with a current model, so the start has no reason to save. The
  // software_update, ai and analytics sections are absent.
  Json file = Json::parse(R"({"schema_version":6,"general":{"auto_start_enabled":false},)"
                          R"("model":{"model_root":"/m","default_asr_model_id":"sensevoice-small"},"mcp":{"enabled":true}})");
  write(file.dump());
  auto manager = start();
  ASSERT_TRUE(manager);
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(manager->snapshot().analytics.install_id.size(), 36u);
  EXPECT_THAT(file_text(), Not(HasSubstr("analytics")));
  // The first real change writes the id made at load time together with the new flag, so file and
  // memory agree from here on.
  ASSERT_TRUE(manager->update_analytics_enabled(false));
  EXPECT_EQ(file_record().analytics, manager->snapshot().analytics);
  EXPECT_FALSE(file_record().analytics.enabled);
}

TEST_F(SettingsManagerTest, UnreadableFileFailsAndStaysUntouched) {
  struct Case {
    const char* name;
    std::string content;
    const char* detail;
  };
  // The detail prefix tells which step failed. Invalid UTF-8 is rejected while reading, whereas
  // empty text, cut-off JSON and a string in place of a bool get as far as parsing.
  const Case cases[] = {
      {"empty", "", "解析应用设置失败: "},
      {"cut in the middle", R"({"schema_version": 6, "general": {"auto_st)", "解析应用设置失败: "},
      {"not UTF-8", "{\"schema_version\": 6, \"x\": \"\xff\"}", "读取应用设置失败: "},
      {"wrong type", R"({"schema_version":6,"general":{"auto_start_enabled":"no"},"model":{},"mcp":{}})",
       "解析应用设置失败: invalid type"},
  };
  for (const auto& c : cases) {
    write(c.content);
    test::LogCapture logs;
    auto manager = SettingsManager::with_bundled_models(data_, false);
    ASSERT_FALSE(manager) << c.name;
    EXPECT_EQ(manager.error().code(), "412001") << c.name;
    EXPECT_EQ(manager.error().message(), "设置读取失败");
    EXPECT_THAT(manager.error().detail(), StartsWith(c.detail)) << c.name;
    // A failed load must not replace the file with defaults, or the user's settings would be lost;
    // the bytes are compared with what was written.
    EXPECT_EQ(file_text(), c.content) << c.name;
    ASSERT_FALSE(logs.records().empty());
    const auto warning = logs.records().back();
    EXPECT_EQ(warning.target, "pelmarotix_lib::settings::error");
    EXPECT_EQ(warning.level, log::Level::Warn);
    EXPECT_EQ(warning.message, "[settings][repository] read_failed error=" + manager.error().detail());
  }

  stdfs::remove(file());
  // A directory at the file's path counts as a read failure and not as a missing file, so no
  // default is created in its place.
  stdfs::create_directories(file() / "inside");
  auto manager = SettingsManager::with_bundled_models(data_, false);
  ASSERT_FALSE(manager);
  EXPECT_THAT(manager.error().detail(), StartsWith("读取应用设置失败: "));
  EXPECT_TRUE(stdfs::is_directory(file() / "inside"));
}

TEST_F(SettingsManagerTest, DataDirectoryThatCannotBeCreatedIsAWriteFailure) {
  // A regular file cannot have children, so creating the data directory below it fails. The code
  // is then 412002 for writing, not 412001 for reading.
  std::ofstream(root_ / "plain") << "x";
  auto manager = SettingsManager::with_bundled_models(root_ / "plain" / "data", false);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().code(), "412002");
  EXPECT_THAT(manager.error().detail(), StartsWith("创建应用数据目录失败: "));
}

TEST_F(SettingsManagerTest, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(SettingsManagerTest&)> break_it;
    const char* detail;
  };
  // The two cases stop the save at different steps: the first when the finished file should
  // replace the old one, the second earlier, when the settings directory is needed. Both first
  // move the original to kept.json outside data_, where it can still be compared afterwards.
  const Case cases[] = {
      {"settings.json is a non-empty directory",
       [](SettingsManagerTest& t) {
         stdfs::rename(t.file(), t.root_ / "kept.json");
         stdfs::create_directories(t.file() / "inside");
       },
       "替换应用设置失败: "},
      {"the data directory is a regular file",
       [](SettingsManagerTest& t) {
         stdfs::rename(t.file(), t.root_ / "kept.json");
         stdfs::remove_all(t.data_);
         std::ofstream(t.data_) << "not a directory";
       },
       "创建设置目录失败: "},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left behind; remove_all works whether data_ is a directory or,
    // after the second case, a regular file.
    stdfs::remove_all(data_);
    stdfs::remove(root_ / "kept.json");
    auto manager = start();
    ASSERT_TRUE(manager);
    const auto before = manager->snapshot();
    const auto text_before = file_text();
    // The damage is done after a successful start, so it is the update that fails and not the
    // load.
    c.break_it(*this);

    test::LogCapture logs;
    auto changed = manager->update_general([](GeneralSettings& g) { g.ui_locale = "ko"; });
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error().code(), "412002");
    EXPECT_EQ(changed.error().message(), "设置写入失败");
    EXPECT_THAT(changed.error().detail(), StartsWith(c.detail)) << c.name;
    EXPECT_TRUE(logs.contains("[settings][repository] write_failed error=" + changed.error().detail()));
    EXPECT_EQ(manager->snapshot(), before) << c.name;
    EXPECT_EQ(manager->general_settings().ui_locale, "system");
    EXPECT_EQ(fs::read_file(root_ / "kept.json").value(), text_before);
    // After the first case data_ is still a directory, and a temporary file left by the failed
    // save would show up here. After the second it is a regular file with nothing to list.
    if (stdfs::is_directory(data_)) {
      for (const auto& entry : stdfs::directory_iterator(data_))
        EXPECT_EQ(entry.path().filename(), "settings.json") << c.name << ": left behind " << entry.path();
    }
  }
}

TEST_F(SettingsManagerTest, WritersSaveBeforeTheyCommit) {
  auto manager = start();
  ASSERT_TRUE(manager);
  // The function edits the section in place, and the call returns that section as saved.
  auto general = manager->update_general([](GeneralSettings& g) {
    g.ui_theme = UiTheme::Dark;
    g.recording_source = recording::RecordingSource::microphone("USB");
  });
  ASSERT_TRUE(general);
  EXPECT_EQ(general->ui_theme, UiTheme::Dark);
  auto model = manager->update_model([](ModelSettings& m) { m.model_root = "/elsewhere"; });
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model_root, "/elsewhere");
  auto mcp = manager->update_mcp([](McpSettings& m) { m.enabled = true; });
  ASSERT_TRUE(mcp);
  auto ai = manager->ai_settings();
  // Picks a provider and a model that exist in the default record. Unlike the other writers,
  // update_ai takes the complete section and not an editing function.
  ai.default_model = ai_content::ModelSelection{ai.byok.providers[0].id, "deepseek-flash"};
  auto stored = manager->update_ai(ai);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, ai);

  const auto on_disk = file_record();
  // Each of the four calls changed a different section, so equality shows that no later save
  // dropped an earlier change.
  EXPECT_EQ(on_disk, manager->snapshot());
  EXPECT_EQ(on_disk.general.recording_source.device, "USB");
  EXPECT_TRUE(on_disk.mcp.enabled);
  EXPECT_EQ(on_disk.ai, ai);
  EXPECT_EQ(manager->model_settings().model_root, "/elsewhere");
}

TEST_F(SettingsManagerTest, ConcurrentChangesAllReachTheFile) {
  auto manager = start();
  ASSERT_TRUE(manager);
  constexpr int kRounds = 20;
  // Holds each thread until both have arrived, so that their saves overlap as much as possible.
  std::latch go(2);
  std::thread a([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(manager->update_general([i](GeneralSettings& g) { g.ui_locale = "a" + std::to_string(i); }));
  });
  std::thread b([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(manager->update_model([i](ModelSettings& m) { m.default_asr_model_id = "b" + std::to_string(i); }));
  });
  // Both threads use go and manager by reference, so they have to end before the test does and
  // before the file is read.
  a.join();
  b.join();
  const auto on_disk = file_record();
  // The last round is i = 19 in both threads. If the last locale save were built from a copy taken
  // before "b19" was stored, it would put an older model id back, and one of these checks would
  // fail.
  EXPECT_EQ(on_disk.general.ui_locale, "a19");
  EXPECT_EQ(on_disk.model.default_asr_model_id, "b19");
  EXPECT_EQ(on_disk, manager->snapshot());
}

TEST_F(SettingsManagerTest, ModuleStateSharesOneManager) {
  auto state = SettingsModuleState::create(data_, false);
  ASSERT_TRUE(state);
  // Copying the state copies the shared pointer and not the manager, so a change made through the
  // copy is visible through the original.
  auto copy = *state;
  ASSERT_TRUE(copy.manager->update_mcp([](McpSettings& m) { m.enabled = true; }));
  EXPECT_TRUE(state->manager->mcp_settings().enabled);
}

TEST(SettingsError, CodesMessagesAndDebugText) {
  const auto read = SettingsError::read_failed("bad \"x\"");
  // The debug text includes the detail and escapes the quotes inside it.
  EXPECT_EQ(read.debug(), R"(ReadFailed { detail: "bad \"x\"" })");
  const auto failed = SettingsError::operation_failed("");
  EXPECT_EQ(failed.code(), "412900");
  EXPECT_EQ(failed.message(), "设置操作失败");
  EXPECT_EQ(failed.debug(), R"(OperationFailed { detail: "" })");
  AppError wrapped(SettingsError::write_failed("disk full"));
  // The wire text carries the code and the message only; the detail "disk full" stays out of it.
  EXPECT_EQ(wrapped.wire_text(), R"({"code":"412002","message":"设置写入失败"})");
}

}  // namespace
}  // namespace pmx::settings
