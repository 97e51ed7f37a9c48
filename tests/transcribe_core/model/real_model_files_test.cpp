// The published model files (real-models/) through the library's own loaders:
// configuration, normalisation, the punctuation vocabulary and list, and the
// detector.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_dir.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/model/config_loader.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/support/real_data.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

namespace fs = std::filesystem;

TEST(RealModelFilesTest, ConfigurationsLoad) {
  const auto sensevoice = load_config(test::real_models_dir() / "sensevoice-small" / "config.yaml");
  ASSERT_TRUE(sensevoice.has_value()) << sensevoice.error();
  EXPECT_EQ(sensevoice->frontend_conf.fs, 16000U);
  EXPECT_EQ(sensevoice->frontend_conf.window, "hamming");
  EXPECT_EQ(sensevoice->frontend_conf.n_mels, 80U);
  EXPECT_EQ(sensevoice->frontend_conf.lfr_m, 7U);
  EXPECT_EQ(sensevoice->frontend_conf.lfr_n, 6U);

  const auto vad = load_config(test::real_models_dir() / "fsmn-vad-int8" / "config.yaml");
  ASSERT_TRUE(vad.has_value()) << vad.error();
  EXPECT_EQ(vad->frontend_conf.lfr_m, 5U);
  EXPECT_EQ(vad->frontend_conf.lfr_n, 1U);
  // The 0.0 must come from the file, since an absent dither reads as 1.0.
  EXPECT_EQ(vad->frontend_conf.dither, 0.0F);
  // The model_conf fields are optional values; an absent one compares unequal to a plain value, so
  // these lines check presence as well.
  EXPECT_EQ(vad->model_conf.sil_pdf_ids, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(vad->model_conf.silence_pdf_num, 1U);
  EXPECT_EQ(vad->model_conf.speech_noise_thres, 0.6F);
  EXPECT_EQ(vad->model_conf.speech_2_noise_ratio, 1.0F);
}

TEST(RealModelFilesTest, NormalisationVectorsLoad) {
  // The width is lfr_m times the 80 mel bins, because the vectors normalise stacked rows: 7 * 80 =
  // 560 and 5 * 80 = 400. The first shift and scale are expected to be the same for both models.
  struct Case {
    const char* dir;
    std::size_t lfr_m, lfr_n, width;
    float first_shift, first_scale;
  };
  for (const auto& c : {Case{"sensevoice-small", 7, 6, 560, -8.311879F, 0.155775F},
                        Case{"fsmn-vad-int8", 5, 1, 400, -8.311879F, 0.155775F}}) {
    const auto fp = FeatureProcessor::create(test::real_models_dir() / c.dir / "am.mvn", c.lfr_m, c.lfr_n);
    ASSERT_TRUE(fp.has_value()) << c.dir << ": " << fp.error();
    EXPECT_EQ(fp->mean().size(), c.width) << c.dir;
    EXPECT_EQ(fp->var().size(), c.width) << c.dir;
    EXPECT_FLOAT_EQ(fp->mean().front(), c.first_shift) << c.dir;
    EXPECT_FLOAT_EQ(fp->var().front(), c.first_scale) << c.dir;
  }
}

// The real vocabulary and the earlier published configuration in a model
// directory beside the kit's punctuation model (loading never runs it).
class RealPunctuationFilesTest : public ::testing::Test {
 protected:
  // The files are gathered under the names tokens.json, config.yaml and model.onnx, so
  // punc_old.yaml is renamed on the way. A fatal failure in SetUp keeps googletest from running
  // the test body, so the tests can use engine_ without checking it.
  void SetUp() override {
    fs::copy_file(test::real_data_dir() / "ct-transformer-zh" / "tokens.json", dir_ / "tokens.json");
    fs::copy_file(test::real_models_dir() / "ct-transformer-zh" / "punc_old.yaml", dir_ / "config.yaml");
    fs::copy_file(test::models_dir() / "punc" / "model.onnx", dir_ / "model.onnx");
    auto loaded = CtTransformerPunctuationEngine::create(PunctuationModelPaths::from_dir(dir_));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    engine_ = std::move(*loaded);
  }

  // Declared before engine_, so the engine is destroyed first and the directory with the model
  // files goes last.
  pmx::test::ScratchDir dir_{"real_punc"};
  std::shared_ptr<CtTransformerPunctuationEngine> engine_;
};

TEST_F(RealPunctuationFilesTest, MixedCaseWordsAreFoundInTheVocabulary) {
  const auto& vocabulary = engine_->vocabulary();
  EXPECT_EQ(vocabulary.size(), 272727U);
  EXPECT_EQ(vocabulary.at("<unk>"), 272726);
  // 你好 splits into two characters, so six written words give seven ids; xyzzyq is not in the
  // vocabulary and gets the unknown-word id 272726.
  const auto ids = punctuation::words_to_ids(punctuation::split_words("Python iPhone OK 你好 Hello xyzzyq"), vocabulary);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{188082, 114670, 166787, 264593, 265839, 102345, 272726}));
}

TEST_F(RealPunctuationFilesTest, TheListsAsciiMarksCountAsFullWidth) {
  const auto& table = engine_->table();
  // A mark's position in the list is its id: 1 stands for no mark, 2 for the comma, 3 for the full
  // stop and 4 for the question mark.
  EXPECT_EQ(table.marks(), (std::vector<std::string>{"<unk>", "_", "，", "。", "？", "、"}));
  EXPECT_EQ(table.period_id(), 3U);
  const std::vector<std::uint64_t> question = {1, 1, 4, 1, 1};
  // The 4 at position 2 is the one sentence end among the five words; the result is that index,
  // not the number of words up to it.
  EXPECT_EQ(punctuation::find_sentence_boundary(5, question, table, punctuation::kCacheLimit), 2U);
  const auto words = punctuation::split_words("你 好 how are you");
  // 好 carries id 2 and gets a full-width comma. The closing word carries id 2 as well, but the
  // ending step leaves a full stop in that comma's place, in ASCII after an English word.
  EXPECT_EQ(punctuation::ensure_ending_period(
                punctuation::merge_words_with_punc(words, std::vector<std::uint64_t>{1, 2, 1, 1, 2}, table),
                table.period_id(), table),
            "你好，how are you.");
}

TEST(RealModelFilesTest, TheDetectorLoadsAndFindsSpeech) {
  const auto engine = DefaultVadEngineFactory().create_vad(VadModelPaths::from_dir(test::real_models_dir() / "fsmn-vad-int8"));
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  // Ten seconds of the recording hold speech; one second of digital silence none.
  const auto& samples = test::real_recording().samples();
  // Ten seconds at 16000 samples per second are 160000 samples; the recording must be at least
  // that long for the iterator range to be valid.
  const auto speech = AudioBuffer::create(std::vector<float>(samples.begin(), samples.begin() + 10 * 16000), 16000, 1);
  const auto ranges = (*engine)->detect_segments(speech.value());
  ASSERT_TRUE(ranges.has_value()) << ranges.error().message;
  EXPECT_GE(ranges->size(), 2U);
  const auto silence = (*engine)->detect_segments(AudioBuffer::create(std::vector<float>(16000, 0.0F), 16000, 1).value());
  // Finding no speech is a success with an empty list, not an error.
  ASSERT_TRUE(silence.has_value()) << silence.error().message;
  EXPECT_TRUE(silence->empty());
}

}  // namespace
}  // namespace pmx::transcribe_core
