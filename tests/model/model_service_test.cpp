/*
 * Checks how the model service turns verified catalogue directories into model states, accepts or
 * refuses a new default, and resolves the default into engine paths. Tests copy chosen directories
 * into a scratch root and ask a service built over saved settings. The table-driven tests clear
 * the root before each case, so files of one case cannot satisfy the next. Where the default is
 * changed, both the settings in memory and those on disk are read, because the two must agree.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "model/model_service.hpp"
#include "model/model_test_support.hpp"
#include "model/transcription_models.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;
namespace tm = transcription_models;

// Directory names come from the catalogue and differ from the model ids: this one belongs to
// "sensevoice-small".
constexpr std::string_view kSenseVoiceDir = "SenseVoiceSmall-onnx";
constexpr std::string_view kQwenDir = "qwen3-asr-0.6b-q6-k";
// Holds the files of the retired model. They are installed to show that complete files do not make
// that model selectable.
constexpr std::string_view kContextualDir = "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";

class ModelServiceTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "models"; }
  // Rewrites settings.json with the given default and replaces settings_. A default chosen through
  // an earlier service is lost, so it has to be read before the next call.
  std::shared_ptr<ModelService> service(std::string default_model = "sensevoice-small") {
    settings_ = fixture::settings_in(dir_.path(), root(), std::move(default_model));
    return fixture::service_over(settings_);
  }
  // Returns a reference into the given state, which must outlive it. An unknown id throws, so a
  // test cannot go on with a wrong item.
  static const ModelItem& item(const ModelState& state, std::string_view id) {
    for (const ModelItem& i : state.models)
      if (i.id == id) return i;
    throw std::runtime_error("no item");
  }

  pmx::test::ScratchDir dir_{"service"};
  std::shared_ptr<settings::SettingsManager> settings_;
};

TEST_F(ModelServiceTest, StateFollowsTheVerifiedDirectories) {
  struct Flags {
    bool files_ready, ready, download_available;
  };
  struct Case {
    std::string what;
    std::vector<std::string_view> installed;
    std::map<std::string_view, Flags> expected;  // others all false, download as their kind
  };
  // files_ready needs the model's own directory, ready also the shared parts and an engine.
  // SenseVoice alone therefore gives true and false, and adding detector and speaker makes both
  // true. The Qwen model has no engine, so it is neither ready nor offered for download.
  const std::vector<Case> cases{
      {"nothing", {}, {}},
      {"SenseVoice alone", {kSenseVoiceDir}, {{"sensevoice-small", {true, false, true}}}},
      {"SenseVoice, detector and speaker",
       {kSenseVoiceDir, tm::kVadCatalogId, tm::kSpeakerCatalogId},
       {{"sensevoice-small", {true, true, true}}}},
      {"a Qwen3-ASR directory", {kQwenDir}, {{"qwen3-asr-0.6b-q6-k", {true, false, false}}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root());
    fixture::install(root(), c.installed);
    auto state = service()->state();
    ASSERT_TRUE(state.has_value()) << c.what;
    // Seven models are listed, and the retired one is not among them.
    ASSERT_EQ(state->models.size(), 7u);
    EXPECT_FALSE(std::any_of(state->models.begin(), state->models.end(),
                             [](const ModelItem& i) { return i.id == tm::kRetiredModelId; }));
    for (const ModelItem& i : state->models) {
      const auto row = *tm::find_asr_model(i.id);
      const auto found = c.expected.find(i.id);
      const Flags want = found != c.expected.end() ? found->second : Flags{false, false, tm::has_engine(row.kind)};
      EXPECT_EQ(i.files_ready, want.files_ready) << c.what << " " << i.id;
      EXPECT_EQ(i.ready, want.ready) << c.what << " " << i.id;
      EXPECT_EQ(i.download_available, want.download_available) << c.what << " " << i.id;
      EXPECT_FALSE(i.check_failed);
      EXPECT_EQ(i.is_default, i.id == "sensevoice-small");
    }
    // The flag for the whole state has to repeat what the default model's own item says.
    EXPECT_EQ(state->default_model_ready, item(*state, "sensevoice-small").ready) << c.what;
  }
}

TEST_F(ModelServiceTest, StateJsonHasTheWireOrder) {
  // Compares the raw text because parsing would lose the key order under test. The prefix ends
  // after the first model. Nothing is installed, so all three shared parts are listed as unready,
  // while the model's own missing files show as files_ready false.
  const auto state = service()->state().value();
  const auto text = state.to_json().dump();
  EXPECT_TRUE(text.starts_with("{\"model_root\":\"" + root().string() +
                               "\",\"default_asr_model_id\":\"sensevoice-small\",\"default_model_ready\":false,"
                               "\"models\":[{\"id\":\"paraformer-large-zh-cn\",\"name\":\"paraformer-large-zh-cn\","
                               "\"description\":\"专用中文模型\",\"files_ready\":false,\"check_failed\":false,"
                               "\"download_available\":true,\"ready\":false,\"is_default\":false,"
                               "\"unready_parts\":[\"detector\",\"punctuation\",\"speaker\"]}"))
      << text;
}

TEST_F(ModelServiceTest, AFailingDirectoryCheckMarksTheModelInsteadOfFailing) {
  fixture::install(root(), {kSenseVoiceDir, tm::kVadCatalogId});
  // A directory where a file belongs is not a regular file: OperationFailed.
  const auto& speaker = *fixture::test_catalog()->find_model(tm::kSpeakerCatalogId).value();
  // Creates a directory under the name of the speaker model's first file; the inner "x" makes
  // create_directories build it and keeps it from being empty.
  fs::create_directories(root() / speaker.id / speaker.files[0].name / "x");
  auto state = service()->state();
  ASSERT_TRUE(state.has_value());
  for (const ModelItem& i : state->models) {
    EXPECT_TRUE(i.check_failed) << i.id;  // every model needs the speaker directory
    EXPECT_FALSE(i.ready);
  }
  // The failed check concerns the speaker directory, so the result for SenseVoice's own files
  // still stands.
  EXPECT_TRUE(item(*state, "sensevoice-small").files_ready);
  // Unlike state(), which marks the items and succeeds, the check of the default passes the
  // failure on as an error.
  auto check = service()->check_default_model();
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().code(), "411900");
}

TEST_F(ModelServiceTest, ChoosingTheDefault) {
  struct Case {
    std::string what;
    std::vector<std::string_view> installed;
    std::string id;
    std::string_view code;  // empty: success
    std::string_view message;
  };
  // A model can be chosen when it has an engine and its own directory and shared parts are
  // verified. Unknown and retired ids have codes of their own, and a display name counts as an
  // unknown id. Choosing the current default again succeeds.
  const std::vector<Case> cases{
      {"retired, files present", {kContextualDir, tm::kVadCatalogId, tm::kPunctuationCatalogId, tm::kSpeakerCatalogId},
       std::string(tm::kRetiredModelId), "411006", "该模型暂不可用"},
      {"unknown", {}, "nope", "411001", "未知模型"},
      {"display name", {}, "SenseVoice-Small", "411001", "未知模型"},
      {"no engine, verified", {kQwenDir, tm::kVadCatalogId, tm::kSpeakerCatalogId}, "qwen3-asr-0.6b-q6-k", "411003",
       "请先下载并校验该模型后再设为默认模型"},
      {"not fully downloaded", {kSenseVoiceDir, tm::kVadCatalogId}, "sensevoice-small", "411003",
       "请先下载并校验该模型后再设为默认模型"},
      {"paraformer without punctuation",
       {"speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", tm::kVadCatalogId, tm::kSpeakerCatalogId},
       "paraformer-large-en", "411003", "请先下载并校验该模型后再设为默认模型"},
      {"paraformer complete",
       {"speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", tm::kVadCatalogId, tm::kPunctuationCatalogId,
        tm::kSpeakerCatalogId},
       "paraformer-large-en", "", ""},
      {"the current default again", {kSenseVoiceDir, tm::kVadCatalogId, tm::kSpeakerCatalogId}, "sensevoice-small", "",
       ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(root());
    fixture::install(root(), c.installed);
    auto svc = service();
    auto chosen = svc->select_default_model(c.id);
    const std::string stored = settings_->model_settings().default_asr_model_id;
    // A second manager reads the same directory afresh, which shows whether the choice reached the
    // file and not just settings_.
    auto on_disk = settings::SettingsManager::with_bundled_models(dir_.path(), false);
    ASSERT_TRUE(on_disk.has_value());
    if (c.code.empty()) {
      ASSERT_TRUE(chosen.has_value()) << c.what << ": " << chosen.error().debug();
      EXPECT_EQ(stored, c.id);
      EXPECT_EQ((*on_disk)->model_settings().default_asr_model_id, c.id);
      EXPECT_TRUE(item(*chosen, c.id).is_default);
      EXPECT_TRUE(chosen->default_model_ready);
    } else {
      ASSERT_FALSE(chosen.has_value()) << c.what;
      EXPECT_EQ(chosen.error().code(), c.code) << c.what;
      EXPECT_EQ(chosen.error().message(), c.message) << c.what;
      // After a refusal, memory and file must both still hold the default that service() began
      // with.
      EXPECT_EQ(stored, "sensevoice-small") << c.what;
      EXPECT_EQ((*on_disk)->model_settings().default_asr_model_id, "sensevoice-small") << c.what;
    }
  }
}

TEST_F(ModelServiceTest, AFailedSaveChangesNeitherFileNorMemory) {
  fixture::install_model(root(), "paraformer-large-en");
  auto svc = service();
  const auto settings_file = settings_->path();
  const auto text_before = std::filesystem::file_size(settings_file);
  // Moves the good file aside, so its size can be compared afterwards, and frees its path for the
  // obstacle.
  fs::rename(settings_file, dir_ / "saved.json");
  // A directory that is not empty now stands at the settings path, and a file cannot be written or
  // renamed over it. Unlike withdrawn write permission, this also stops the root user.
  fs::create_directories(settings_file / "occupied");
  auto chosen = svc->select_default_model("paraformer-large-en");
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().code(), "412002");
  EXPECT_EQ(chosen.error().message(), "设置写入失败");
  EXPECT_EQ(settings_->model_settings().default_asr_model_id, "sensevoice-small");
  // The failed save has to leave the obstacle in place as well, instead of clearing the path.
  EXPECT_TRUE(fs::is_directory(settings_file));
  EXPECT_EQ(fs::file_size(dir_ / "saved.json"), text_before);
}

TEST_F(ModelServiceTest, DefaultCheckAndLanguages) {
  fixture::install(root(), {kSenseVoiceDir, tm::kVadCatalogId});
  auto check = service()->check_default_model().value();
  EXPECT_FALSE(check.ready);
  EXPECT_TRUE(check.download_available);
  EXPECT_EQ(check.to_json().dump(), "{\"ready\":false,\"download_available\":true,\"model_root\":\"" +
                                        root().string() + "\",\"default_asr_model_id\":\"sensevoice-small\"}");
  // Adds the missing speaker directory to the files already there. The next check then turns ready
  // without any other change.
  fixture::install(root(), {tm::kSpeakerCatalogId});
  EXPECT_TRUE(service()->check_default_model()->ready);

  EXPECT_EQ(service()->default_model_languages().value(),
            (std::vector<TranscribeLanguage>{TranscribeLanguage::Auto, TranscribeLanguage::Zh, TranscribeLanguage::En,
                                             TranscribeLanguage::Yue, TranscribeLanguage::Ja, TranscribeLanguage::Ko}));
  // A model without a choice of languages gives an empty list, not an error.
  EXPECT_TRUE(service("paraformer-large-zh-cn")->default_model_languages()->empty());
  EXPECT_EQ(service("whisper-small-q5-1")->default_model_languages()->size(), 30u);
  // The id is known, so the check succeeds; without an engine, though, the model is neither ready
  // nor offered for download.
  auto no_engine = service("whisper-small-q5-1")->check_default_model().value();
  EXPECT_FALSE(no_engine.ready);
  EXPECT_FALSE(no_engine.download_available);

  // As a stored default, the retired id is treated like an unknown one, whereas
  // select_default_model refuses it with 411006. The error carries the configured id.
  for (const std::string& bad : {std::string("nope"), std::string(tm::kRetiredModelId)}) {
    auto svc = service(bad);
    auto state = svc->state();
    ASSERT_FALSE(state.has_value()) << bad;
    EXPECT_EQ(state.error().kind(), ModelError::Kind::UnknownModel);
    EXPECT_EQ(state.error().model_id(), bad);
  }
  EXPECT_EQ(service("nope")->default_model_languages().error().code(), "411001");
  EXPECT_EQ(service("nope")->check_default_model().error().code(), "411001");
}

TEST_F(ModelServiceTest, ResolvingTheDefaultModel) {
  fixture::install_model(root(), "paraformer-large-zh-cn");
  // This model needs punctuation, so its bundle must carry those paths; the sensevoice bundle at
  // the end must not.
  auto bundle = service("paraformer-large-zh-cn")->resolve_default_model_bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug();
  EXPECT_EQ(bundle->engine_type, transcribe_core::AsrEngineType::Kind::ParaformerChinese);
  ASSERT_TRUE(bundle->punctuation_paths.has_value());
  EXPECT_EQ(bundle->punctuation_paths->config_path,
            root() / tm::kPunctuationCatalogId / "config.yaml");
  EXPECT_EQ(bundle->vad_dir, root() / tm::kVadCatalogId);
  EXPECT_EQ(bundle->speaker_dir, root() / tm::kSpeakerCatalogId);

  // Two reasons, one code: the first model has no engine, and the second lacks its own directory,
  // although the detector and speaker it shares are installed.
  EXPECT_EQ(service("whisper-small-q5-1")->resolve_default_model_bundle().error().code(), "411002");
  EXPECT_EQ(service("sensevoice-small")->resolve_default_model_bundle().error().code(), "411002");
  fixture::install_model(root(), "sensevoice-small");
  auto sensevoice = service("sensevoice-small")->resolve_default_model_bundle();
  ASSERT_TRUE(sensevoice.has_value());
  // The punctuation directory is still present from the first install, so the paths are absent
  // because SenseVoice does not use them.
  EXPECT_FALSE(sensevoice->punctuation_paths.has_value());
}

}  // namespace
}  // namespace pmx::model
