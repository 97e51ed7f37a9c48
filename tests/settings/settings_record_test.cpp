/*
 * Checks how settings text becomes an AppSettings record and back: which fields may be left out,
 * which forms are refused and with what wording, and what survives a rewrite. The settings cases
 * generally start from minimal_file, change one thing and hand the dumped text to
 * parse_settings_text, whose result holds either a record or an error string; to_settings_text
 * covers the way back. The recording source and permission tests read small JSON texts through
 * json::read_text instead. The last tests cover computed defaults, which depend on environment
 * variables or differ between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "common/json_reader.hpp"
#include "recording/permission.hpp"
#include "settings/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::settings {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

Json minimal_file() {
  return Json::parse(R"({
    "schema_version": 6,
    "general": {"auto_start_enabled": true},
    "model": {"model_root": "/data/models", "default_asr_model_id": "sensevoice-small"},
    "mcp": {"enabled": false}
  })");
}

// Builds one complete provider entry and lays the patch over it key by key. A patched value
// replaces the old one whole, so patching "config" with one setting leaves a config holding only
// that setting.
Json provider(Json patch = Json::object()) {
  Json p = Json::parse(R"({
    "id": "p1", "name": "Mine", "protocol": "openai_chat_completions",
    "api_base_url": "http://127.0.0.1:1", "models": [{"id": "m", "name": "M"}],
    "config": {}
  })");
  for (auto& [key, value] : patch.items()) {
    // Null alone cannot mean "remove", because a null value is itself a case to test. {"-config",
    // null} erases config and leads to a missing field error, while {"config", null} stores a null
    // and leads to an invalid type error.
    if (value.is_null() && key.starts_with("-")) p.erase(key.substr(1));
    else p[key] = value;
  }
  return p;
}

// Puts the provider at ai.byok.providers as the only list element. Json::array spells out the
// list, so the braces cannot be read as some other JSON shape.
Json with_provider(Json p) {
  Json file = minimal_file();
  file["ai"] = {{"byok", {{"providers", Json::array({std::move(p)})}}}};
  return file;
}

TEST(SettingsRecord, MinimalFileFillsEveryDefault) {
  auto read = parse_settings_text(minimal_file().dump());
  ASSERT_TRUE(read) << read.error();
  const AppSettings& s = *read;
  EXPECT_EQ(s.schema_version, 6u);
  EXPECT_TRUE(s.general.auto_start_enabled);
  EXPECT_FALSE(s.general.speaker_diarization_enabled);
  EXPECT_EQ(s.general.transcription_language, TranscribeLanguage::Auto);
  EXPECT_EQ(s.general.ui_locale, "system");
  EXPECT_EQ(s.general.ui_theme, UiTheme::System);
  EXPECT_EQ(s.general.recording_source, recording::RecordingSource::microphone());
  // Compared with a fresh call rather than a fixed path, because the default depends on the
  // environment the test runs in.
  EXPECT_EQ(s.general.recording_dir, default_recording_dir());
  EXPECT_TRUE(s.software_update.check_on_startup_enabled);
  EXPECT_FALSE(s.ai.default_model.has_value());
  // Without an ai section the record still gets two preset providers, in this order. ASSERT stops
  // the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(s.ai.byok.providers.size(), 2u);
  EXPECT_EQ(s.ai.byok.providers[0].preset_id, "deepseek");
  EXPECT_EQ(s.ai.byok.providers[1].preset_id, "openai");
  EXPECT_TRUE(s.analytics.enabled);
  // A UUID in text form has 32 hex digits and 4 hyphens, hence 36 characters.
  EXPECT_EQ(s.analytics.install_id.size(), 36u);
}

TEST(SettingsRecord, RefusesFilesThatBreakTheRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Each call changes its own copy of the minimal file, so one case cannot leak into the next.
  auto patched = [](auto change) {
    Json file = minimal_file();
    change(file);
    return file.dump();
  };
  // Each row holds a label, the input and a part of the expected error. The duplicate key row is
  // written as raw text because a Json object cannot hold the same key twice. The cut row keeps 40
  // characters of the compact dump, which ends inside the first key of general, at "auto_sta.
  const Case cases[] = {
      {"general without auto_start_enabled", patched([](Json& f) { f["general"] = Json::object(); }),
       "missing field `auto_start_enabled`"},
      {"duplicate key",
       R"({"schema_version":6,"general":{"auto_start_enabled":true,"ui_locale":"en","ui_locale":"ja"},)"
       R"("model":{"model_root":"/m","default_asr_model_id":"x"},"mcp":{"enabled":false}})",
       "duplicate field `ui_locale`"},
      {"theme with a capital", patched([](Json& f) { f["general"]["ui_theme"] = "Dark"; }),
       "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {"language with capitals", patched([](Json& f) { f["general"]["transcription_language"] = "EN"; }),
       "unknown variant `EN`"},
      {"analytics without install_id", patched([](Json& f) { f["analytics"] = {{"enabled", true}}; }),
       "missing field `install_id`"},
      {"missing model section", patched([](Json& f) { f.erase("model"); }), "missing field `model`"},
      {"mcp section without enabled", patched([](Json& f) { f["mcp"] = Json::object(); }), "missing field `enabled`"},
      {"schema version as text", patched([](Json& f) { f["schema_version"] = "6"; }), "invalid type: string"},
      {"negative schema version", patched([](Json& f) { f["schema_version"] = -1; }), "invalid value"},
      {"update switch not a boolean",
       patched([](Json& f) { f["software_update"] = {{"check_on_startup_enabled", "yes"}}; }), "invalid type"},
      {"ai section without byok", patched([](Json& f) { f["ai"] = {{"default_model", nullptr}}; }),
       "missing field `byok`"},
      {"ai section null", patched([](Json& f) { f["ai"] = nullptr; }), "invalid type: null"},
      {"provider without config", with_provider(provider({{"-config", nullptr}})).dump(), "missing field `config`"},
      {"model entry with an extra key",
       with_provider(provider({{"models", Json::parse(R"([{"id":"m","name":"M","note":1}])")}})).dump(),
       "unknown field `note`"},
      {"config with an extra key", with_provider(provider({{"config", {{"temperature", 1}}}})).dump(),
       "unknown field `temperature`"},
      {"config null", with_provider(provider({{"config", nullptr}})).dump(), "invalid type: null"},
      {"reasoning effort with a capital",
       with_provider(provider({{"config", {{"reasoning_effort", "Medium"}}}})).dump(), "unknown variant `Medium`"},
      {"negative output limit", with_provider(provider({{"config", {{"max_output_tokens", -1}}}})).dump(),
       "invalid value"},
      {"fractional output limit", with_provider(provider({{"config", {{"max_output_tokens", 1.5}}}})).dump(),
       "invalid type: floating point"},
      {"unknown recording source",
       patched([](Json& f) { f["general"]["recording_source"] = {{"kind", "speaker"}}; }),
       "unknown variant `speaker`"},
      {"empty text", "", ""},
      {"cut in the middle", minimal_file().dump().substr(0, 40), ""},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_text(c.text);
    ASSERT_FALSE(read) << c.name;
    // Only a substring is compared, so the message may add more, such as a position. Every string
    // contains the empty string, so the last two rows check just that the text is refused.
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.name;
  }
}

// The counterpart to the refusals: input that differs from the usual form but still has to load.
// Unknown keys pass at the top level, in general, in ai and in a provider entry, whereas the
// refusal table shows that config and model entries reject them.
TEST(SettingsRecord, AcceptsLenientForms) {
  Json file = minimal_file();
  // A version above the 6 used elsewhere is read and kept as it is, not refused or lowered.
  file["schema_version"] = 7;
  file["general"]["ui_theme"] = "dark";
  file["general"]["surprise"] = {1, 2};
  // An empty section is accepted here, and its switch falls back to true as if the section were
  // absent.
  file["software_update"] = Json::object();
  file["future_section"] = "kept out";
  // The effort is given as an object with the variant name as key and null as value, which must
  // read the same as the plain string "medium". The limit of 0 is a real value and must not turn
  // into "not set".
  file["ai"] = {{"byok",
                 {{"providers", Json::array({provider({{"config", {{"reasoning_effort", {{"medium", nullptr}}},
                                                                   {"max_output_tokens", 0}}},
                                                       {"extra", true}})})}}},
                {"extra", 1}};
  auto read = parse_settings_text(file.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->schema_version, 7u);
  EXPECT_EQ(read->general.ui_theme, UiTheme::Dark);
  EXPECT_TRUE(read->software_update.check_on_startup_enabled);
  const auto& p = read->ai.byok.providers.at(0);
  EXPECT_FALSE(p.is_builtin);
  EXPECT_EQ(p.config.max_output_tokens, 0u);
  EXPECT_EQ(p.config.reasoning_effort, ai_content::ReasoningEffort::Medium);
  // The file never names this parameter, so this is the default that a config without it receives.
  EXPECT_EQ(p.config.output_token_parameter, ai_content::OutputTokenParameter::MaxCompletionTokens);

  // Keys the record does not know are gone once it is written again.
  auto text = to_settings_text(*read);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("surprise")));
  EXPECT_THAT(*text, Not(HasSubstr("future_section")));
  EXPECT_THAT(*text, Not(HasSubstr("extra")));
  // Reading the written text again must give an equal record, so dropping the unknown keys is the
  // only loss a rewrite causes.
  auto again = parse_settings_text(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(SettingsRecord, TextFormKeepsUnicodeRawAndRefusesInvalidPaths) {
  auto read = parse_settings_text(minimal_file().dump());
  ASSERT_TRUE(read);
  read->general.recording_dir = "/home/用户/录音 \"q\"";
  read->general.ui_locale = "zh-Hans\t";
  auto text = to_settings_text(*read);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("recording_dir": "/home/用户/录音 \"q\"")"));
  EXPECT_THAT(*text, HasSubstr(R"("ui_locale": "zh-Hans\t")"));
  EXPECT_NE(text->back(), '\n');

  // The bytes 0xff and 0xfe never occur in valid UTF-8. Writing then fails as a whole with an
  // error, instead of replacing the bytes and storing a different path.
  read->model.model_root = std::string("/bad/\xff\xfe");
  auto bad = to_settings_text(*read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(SettingsRecord, ThemeNamesInLogs) {
  EXPECT_EQ(debug_name(UiTheme::System), "System");
  EXPECT_EQ(debug_name(UiTheme::Dark), "Dark");
}

TEST(RecordingSource, ReadsAndWritesItsTaggedForms) {
  struct Case {
    const char* text;
    recording::RecordingSource expected;
    const char* written;
  };
  using recording::RecordingSource;
  // A missing device and a null device read as the same value, and both are written back with an
  // explicit null. Key order does not matter on input, but kind comes first on output. The two
  // forms without a device of their own are written with kind alone.
  const Case cases[] = {
      {R"({"kind":"microphone"})", RecordingSource::microphone(), R"({"kind":"microphone","device":null})"},
      {R"({"kind":"microphone","device":null})", RecordingSource::microphone(), R"({"kind":"microphone","device":null})"},
      {R"({"device":"USB Mic","kind":"microphone"})", RecordingSource::microphone("USB Mic"),
       R"({"kind":"microphone","device":"USB Mic"})"},
      {R"({"kind":"systemAudio"})", RecordingSource::system_audio(), R"({"kind":"systemAudio"})"},
      {R"({"kind":"microphoneAndSystemAudio"})", RecordingSource::microphone_and_system_audio(),
       R"({"kind":"microphoneAndSystemAudio"})"},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<RecordingSource>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
    EXPECT_EQ(recording::to_json(*read).dump(), c.written);
  }
}

TEST(RecordingSource, RefusesOtherForms) {
  // The last row shows that a bare string is no shorthand for a source: the tagged object is
  // required even when there is no device to name.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"speaker"})",
       "unknown variant `speaker`, expected one of `microphone`, `systemAudio`, `microphoneAndSystemAudio`"},
      {R"({"device":"x"})", "missing field `kind`"},
      {R"({"kind":"microphone","device":"a","device":"b"})", "duplicate field `device`"},
      {R"({"kind":"microphone","device":5})", "invalid type: integer `5`, expected a string"},
      {R"("microphone")", "invalid type"},
  };
  for (const auto& [text, error] : cases) {
    auto read = json::read_text<recording::RecordingSource>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error(), HasSubstr(error)) << text;
  }
}

TEST(Permission, ReadsTheTwoNamesOnly) {
  EXPECT_EQ(json::read_text<recording::Permission>(R"("microphone")").value(), recording::Permission::Microphone);
  EXPECT_EQ(json::read_text<recording::Permission>(R"("systemAudio")").value(), recording::Permission::SystemAudio);
  auto bad = json::read_text<recording::Permission>(R"("camera")");
  ASSERT_FALSE(bad);
  // With two accepted names the message joins them with "or"; the recording source, with three,
  // uses the "expected one of" list.
  EXPECT_EQ(bad.error(), "unknown variant `camera`, expected `microphone` or `systemAudio`");
}

TEST(DefaultRecordingDir, FollowsDocumentsThenHomeThenWorkingDirectory) {
  const test::ScratchDir dir("recording-dir");
  {
    // HOME and XDG_CONFIG_HOME are set only inside this block. The config folder points at the
    // scratch directory, so a user-dirs.dirs file belonging to whoever runs the test cannot change
    // the result.
    test::ScopedEnv home("HOME", "/home/tester");
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.string());
    EXPECT_EQ(default_recording_dir(), std::filesystem::path("/home/tester/Documents/沛墨声/录音"));

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next line reads it. The comment line in it must be skipped and $HOME expanded, giving
    // /home/tester/Dokumente.
    std::ofstream(dir / "user-dirs.dirs") << "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(default_recording_dir(), std::filesystem::path("/home/tester/Dokumente/沛墨声/录音"));
  }
  {
    // With no HOME there is nothing to build an absolute path from, and the result starts at the
    // working directory.
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_recording_dir(), std::filesystem::path("./Documents/沛墨声/录音"));
  }
}

TEST(AnalyticsDefaults, InstallIdIsAFreshVersion4Uuid) {
  const auto a = AnalyticsSettings::make_default();
  const auto b = AnalyticsSettings::make_default();
  EXPECT_TRUE(a.enabled);
  EXPECT_NE(a.install_id, b.install_id);
  // The pattern must match the whole id. The third group starts with 4, the UUID version, and the
  // fourth with 8, 9, a or b, the variant bits.
  EXPECT_THAT(a.install_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

}  // namespace
}  // namespace pmx::settings
