#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "model/model_test_support.hpp"
#include "model/module_state.hpp"
#include "model/transcription_models.hpp"
#include "model/verification.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"
#include "support/log_capture.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;
namespace tc = transcribe_core;

// Wraps the real factories and counts every engine asked for.
struct Counting {
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  struct Vad final : tc::VadEngineFactory {
    std::shared_ptr<int> calls;
    std::expected<std::shared_ptr<tc::VadEngine>, tc::TranscribeCoreError> create_vad(tc::VadModelPaths p) const override {
      ++*calls;
      return tc::DefaultVadEngineFactory().create_vad(std::move(p));
    }
  };
  struct Asr final : tc::AsrEngineFactory {
    std::shared_ptr<int> calls;
    std::expected<std::shared_ptr<tc::AsrEngine>, tc::TranscribeCoreError> create_asr(tc::AsrEngineType t,
                                                                                   tc::AsrModelResources r,
                                                                                   bool flag) const override {
      ++*calls;
      return tc::DefaultAsrEngineFactory().create_asr(std::move(t), std::move(r), flag);
    }
  };

  EngineFactories factories() const {
    EngineFactories f = EngineFactories::defaults();
    auto vad = std::make_shared<Vad>();
    vad->calls = calls;
    auto asr = std::make_shared<Asr>();
    asr->calls = calls;
    f.vad = vad;
    f.asr = asr;
    return f;
  }
};

class LoaderTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "models"; }
  ModelModuleState state(std::string default_model, EngineFactories factories = EngineFactories::defaults()) {
    settings_ = fixture::settings_in(dir_.path(), root(), std::move(default_model));
    return ModelModuleState::from_service(fixture::service_over(settings_, std::move(factories)));
  }
  static tc::TranscribeResult run(const tc::Transcriber& transcriber, const fs::path& wav) {
    tc::NoopProgressReporter reporter;
    auto result = transcriber.transcribe_with_options_and_progress(pmx::test::read_wav(wav), {}, reporter);
    if (!result) throw std::runtime_error(result.error().message);
    return *result;
  }

  pmx::test::ScratchDir dir_{"loader"};
  std::shared_ptr<settings::SettingsManager> settings_;
};

TEST_F(LoaderTest, SenseVoiceTranscribesSpeechWithoutPunctuationModel) {
  fixture::install_model(root(), "sensevoice-small");
  auto module = state("sensevoice-small");
  test::LogCapture capture;
  auto lease = module.slot->acquire(false);
  ASSERT_TRUE(lease) << lease.error().debug();
  EXPECT_TRUE(capture.contains("[model][transcriber_slot] build_default_model id=sensevoice-small"));
  EXPECT_EQ(lease->transcriber.speaker_engine, nullptr);
  EXPECT_EQ(lease->transcriber.punctuation_engine->punctuate("hello world").value(), "hello world");
  const auto result = run(lease->transcriber, fixture::audio_dir() / "speech_16k.wav");
  ASSERT_FALSE(result.segments.empty());
  std::string text;
  for (const auto& s : result.segments) text += s.text + " ";
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
  EXPECT_NE(text.find("world"), std::string::npos) << text;
}

TEST_F(LoaderTest, ParaformerEnglishGetsThePunctuationModel) {
  fixture::install_model(root(), "paraformer-large-en");
  auto module = state("paraformer-large-en");
  auto lease = module.slot->acquire(false);
  ASSERT_TRUE(lease) << lease.error().debug();
  const auto result = run(lease->transcriber, fixture::audio_dir() / "speech_16k.wav");
  ASSERT_FALSE(result.segments.empty());
  EXPECT_EQ(result.segments[0].raw_text, "hello world");
  EXPECT_NE(result.segments[0].text, result.segments[0].raw_text);
  EXPECT_TRUE(result.segments[0].text.starts_with("hello")) << result.segments[0].text;
}

TEST_F(LoaderTest, SpeakerSeparationLabelsTheDialogue) {
  fixture::install_model(root(), "sensevoice-small");
  auto module = state("sensevoice-small");
  auto lease = module.slot->acquire(true);
  ASSERT_TRUE(lease) << lease.error().debug();
  ASSERT_NE(lease->transcriber.speaker_engine, nullptr);
  const auto result = run(lease->transcriber, fs::path(PMX_DIALOGUE_DIR) / "dialogue_turns_16k.wav");
  std::set<std::size_t> speakers;
  for (const auto& s : result.segments)
    if (s.speaker) speakers.insert(*s.speaker);
  EXPECT_EQ(speakers.size(), 2u);
}

TEST_F(LoaderTest, AVerifiedButCorruptModelFileFailsTheLoad) {
  fixture::install_model(root(), "sensevoice-small");
  const fs::path onnx = root() / "SenseVoiceSmall-onnx" / "model.onnx";
  const std::string garbage = "this is not an onnx model";
  std::ofstream(onnx, std::ios::binary | std::ios::trunc) << garbage;
  // A catalogue that pins the corrupt bytes, so the file verifies.
  auto text = nlohmann::json::parse(std::ifstream(PMX_TEST_CATALOG));
  for (auto& model : text["models"])
    if (model["id"] == "SenseVoiceSmall-onnx")
      for (auto& file : model["files"])
        if (file["name"] == "model.onnx") {
          file["size"] = garbage.size();
          file["sha256"] = sha256_file(onnx).value();
        }
  std::ofstream(dir_ / "catalog.json") << text.dump();
  auto catalog = Catalog::with_test_files(fixture::test_hubs(), dir_ / "catalog.json");
  ASSERT_TRUE(catalog);
  settings_ = fixture::settings_in(dir_.path(), root(), "sensevoice-small");
  auto service = ModelService::create(settings_, std::nullopt, std::make_shared<const Catalog>(std::move(*catalog)));
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->check_default_model()->ready);

  test::LogCapture capture;
  auto loaded = (*service)->load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), "411900");
  int warnings = 0;
  for (const auto& m : capture.messages()) warnings += m.starts_with("[model][service] failed error=");
  EXPECT_EQ(warnings, 1);
}

TEST_F(LoaderTest, AnIncompleteDefaultOpensNoModel) {
  fixture::install(root(), {"speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx",
                         transcription_models::kVadCatalogId, transcription_models::kSpeakerCatalogId});
  Counting counting;
  auto module = state("paraformer-large-zh-cn", counting.factories());
  auto lease = module.slot->acquire(false);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code(), "411002");
  EXPECT_EQ(*counting.calls, 0);
  // The speaker engine too is refused while the default is not ready.
  EXPECT_EQ(module.service->load_speaker().error().code(), "411002");
}

TEST_F(LoaderTest, EachLoadFollowsTheCurrentDefault) {
  fixture::install_model(root(), "sensevoice-small");
  fixture::install_model(root(), "paraformer-large-en");
  auto module = state("sensevoice-small");
  ASSERT_TRUE(module.service->load());
  ASSERT_TRUE(module.service->select_default_model("paraformer-large-en"));
  test::LogCapture capture;
  auto second = module.service->load();
  ASSERT_TRUE(second);
  EXPECT_TRUE(capture.contains("build_default_model id=paraformer-large-en"));
  EXPECT_EQ(second->asr_engine->engine_type(), tc::AsrEngineType::Kind::ParaformerEnglish);
}

TEST_F(LoaderTest, AfterAMoveOfTheRootTheNextLoadReadsTheNewRoot) {
  fixture::install_model(root(), "sensevoice-small");
  auto module = state("sensevoice-small");
  {
    auto lease = module.slot->acquire(false);
    ASSERT_TRUE(lease);
  }
  module.slot->release_if_idle("recording_finished");
  ASSERT_TRUE(module.service->change_model_root(dir_ / "moved"));
  ASSERT_FALSE(fs::exists(root() / "SenseVoiceSmall-onnx"));
  test::LogCapture capture;
  auto lease = module.slot->acquire(false);
  ASSERT_TRUE(lease) << lease.error().debug();
  EXPECT_TRUE(capture.contains("model_load_started"));
  const auto result = run(lease->transcriber, fixture::audio_dir() / "speech_16k.wav");
  std::string text;
  for (const auto& s : result.segments) text += s.text + " ";
  EXPECT_NE(text.find("hello world"), std::string::npos) << text;
}

}  // namespace
}  // namespace pmx::model
