/*
 * Checks how feature frames are stacked and normalised before a model sees them. A parser turns
 * the bracketed numbers of a text line into a vector; the loader takes two such vectors from an
 * am.mvn file as shift and scale; the processor then joins m neighbouring frames into one output
 * row, moving n frames on per row, and normalises it. Synthetic rows carry their own frame number,
 * so the stacking can be read back from the output. Other cases compare piecewise processing with
 * one whole pass, and a real recording with stored reference values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.hpp"
#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/support/real_data.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

// Row r holds r*10 + c in column c, so stacked frames can be recognised.
FeatureMatrix numbered(std::size_t rows, std::size_t cols) {
  FeatureMatrix m(rows, cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) m.at(r, c) = static_cast<float>(r * 10 + c);
  return m;
}

// Which input frame each stacked block of an output row came from.
std::vector<int> sources(const FeatureMatrix& out, std::size_t row, std::size_t d) {
  // The first column of block k is at k * d and holds r * 10 + 0, so dividing by 10 gives the
  // frame back: 970 means frame 97. This works only while the processor leaves the values
  // unscaled.
  std::vector<int> ids;
  for (std::size_t k = 0; k < out.cols() / d; ++k) ids.push_back(static_cast<int>(out.at(row, k * d)) / 10);
  return ids;
}

FeatureProcessor plain(std::size_t m, std::size_t n, std::size_t width = 0) {
  return FeatureProcessor(std::vector<float>(width, 0.0F), std::vector<float>(width, 1.0F), m, n);
}

TEST(KaldiVectorTest, ParsesBetweenTheOuterBrackets) {
  EXPECT_EQ(parse_kaldi_vector("<LearnRateCoef> 0 [ 1 2 3 ]").value(), (std::vector<float>{1, 2, 3}));
  // A number may touch the opening bracket, a tab separates like a space, and a leading plus sign
  // is accepted; -1.5e2 reads as -150.
  EXPECT_EQ(parse_kaldi_vector("<LearnRateCoef> 0 [-1.5e2\t+2.25 ]").value(), (std::vector<float>{-150, 2.25F}));
  EXPECT_TRUE(parse_kaldi_vector("[ ]").value().empty());
  EXPECT_EQ(parse_kaldi_vector("<LearnRateCoef> 0 1 2 ]").error(), "未找到 '[' ");
  EXPECT_EQ(parse_kaldi_vector("<LearnRateCoef> 0 [ 1 2").error(), "未找到 ']' ");
  EXPECT_EQ(parse_kaldi_vector("] 1 2 [").error(), "方括号位置错误");
  EXPECT_TRUE(parse_kaldi_vector("[ 1 x2 3 ]").error().starts_with("解析数值失败: "));
  EXPECT_TRUE(parse_kaldi_vector("[ 1 nan ]").error().starts_with("解析数值失败: "));
}

class AmMvnTest : public ::testing::Test {
 protected:
  // Each call overwrites the same am.mvn, so a returned path refers to the text written last. The
  // temporary stream closes at the end of its statement, which completes the file before the path
  // is used.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_ / "am.mvn";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  pmx::test::ScratchDir dir_{"am"};
};

TEST_F(AmMvnTest, LoadingErrors) {
  EXPECT_EQ(FeatureProcessor::create(write("<AddShift> 3 3\n<LearnRateCoef> 0 [ 1 2 3 ]\n"), 7, 6).error(),
            "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 1");
  EXPECT_EQ(FeatureProcessor::create(write("<LearnRateCoef> 0 [ 1 2 ]\n<LearnRateCoef> 0 [ 1 2 3 ]\n"), 7, 6).error(),
            "CMVN 参数维度不匹配: mean=2, var=3");
  EXPECT_EQ(FeatureProcessor::create(write("<LearnRateCoef> 0 1 ]\n<LearnRateCoef> 0 [ 1 ]\n"), 7, 6).error(),
            "未找到 '[' ");
  // The byte 0xFF cannot occur in UTF-8; the loader reports it as a failed read, not as a number
  // that failed to parse.
  EXPECT_TRUE(FeatureProcessor::create(write("<LearnRateCoef> [\xff]\n<LearnRateCoef> [ 1 ]\n"), 7, 6)
                  .error()
                  .starts_with("读取 am.mvn 失败: "));
  EXPECT_TRUE(FeatureProcessor::create("/nonexistent/am.mvn", 7, 6).error().starts_with("读取 am.mvn 失败: "));
  // The file itself is good here, so the errors come from the zero m or n.
  const auto valid = write("<LearnRateCoef> 0 [ 1 ]\n<LearnRateCoef> 0 [ 1 ]\n");
  EXPECT_EQ(FeatureProcessor::create(valid, 7, 0).error(), "lfr_m and lfr_n must be greater than 0");
  EXPECT_EQ(FeatureProcessor::create(valid, 0, 1).error(), "lfr_m and lfr_n must be greater than 0");
}

TEST_F(AmMvnTest, FirstTwoTaggedLinesAreShiftAndScale) {
  auto fp = FeatureProcessor::create(write("<Nnet>\n<LearnRateCoef> 0 [ 1 2 ]\nnoise [ 9 ]\n"
                                           "<LearnRateCoef> 0 [ 3 4 ]\n<LearnRateCoef> 0 [ 5 6 7 ]\n"),
                                     1, 1)
                .value();
  EXPECT_EQ(fp.mean(), (std::vector<float>{1, 2}));
  EXPECT_EQ(fp.var(), (std::vector<float>{3, 4}));
  // Shift then scale, only as far as the vectors reach.
  FeatureMatrix in(1, 3, {10, 20, 30});
  // (10 + 1) * 3 = 33 and (20 + 2) * 4 = 88; the third column has no shift or scale and stays 30.
  EXPECT_EQ(fp.process(in).data(), (std::vector<float>{33, 88, 30}));
}

TEST(FeatureProcessorTest, StackingCountsAndNeighbours) {
  const auto fp = plain(7, 6);
  // The row count is the frame count divided by n, rounded up: 98 / 6 gives 17. The width is 7 *
  // 80 = 560.
  const auto out = fp.process(numbered(98, 80));
  EXPECT_EQ(out.rows(), 17u);
  EXPECT_EQ(out.cols(), 560u);
  EXPECT_EQ(sources(out, 0, 80), (std::vector<int>{0, 0, 0, 0, 1, 2, 3}));
  // Output row i starts at frame 6 * i - 3, and indexes beyond either end repeat the edge frame.
  // Row 16 asks for 93 to 99, so 97 fills the last three places.
  EXPECT_EQ(sources(out, 16, 80), (std::vector<int>{93, 94, 95, 96, 97, 97, 97}));

  EXPECT_EQ(fp.process(numbered(0, 80)).rows(), 0u);
  EXPECT_EQ(fp.process(numbered(0, 80)).cols(), 560u);
  EXPECT_EQ(sources(fp.process(numbered(1, 4)), 0, 4), (std::vector<int>(7, 0)));
  EXPECT_EQ(fp.process(numbered(12, 4)).rows(), 2u);
  const auto thirteen = fp.process(numbered(13, 4));
  ASSERT_EQ(thirteen.rows(), 3u);
  EXPECT_EQ(sources(thirteen, 2, 4), (std::vector<int>{9, 10, 11, 12, 12, 12, 12}));

  const auto five_one = plain(5, 1).process(numbered(6, 2));
  EXPECT_EQ(five_one.rows(), 6u);
  EXPECT_EQ(sources(five_one, 3, 2), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(FeatureProcessorTest, PiecewiseRangesEqualTheWhole) {
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0, FbankWindowType::Hamming)
                         .compute_owned(test::read_wav(test::audio_dir() / "speech_16k.wav").samples())
                         .value();
  const FeatureProcessor fp(std::vector<float>(560, -8.0F), std::vector<float>(560, 0.25F), 7, 6);
  const std::size_t n = fbank.rows();
  const auto whole = fp.process(fbank);
  const std::size_t total = fp.output_frames(n);
  for (std::size_t step : {1u, 5u, 20u}) {
    std::vector<float> joined;
    for (std::size_t s = 0; s < total; s += step) {
      const FrameRange range{s, std::min(total, s + step)};
      // The slice must hold exactly the frames this range needs, while n stays the length of the
      // whole input, so that edge frames are repeated at the true ends and not at the ends of each
      // slice.
      const auto need = fp.needed_input(n, range);
      const auto part = fp.process_range(FeatureRows::of(fbank, need.start, need.end - need.start), n, range);
      joined.insert(joined.end(), part.data().begin(), part.data().end());
    }
    EXPECT_EQ(joined, whole.data()) << "step " << step;
  }
  EXPECT_EQ(fp.process_range(FeatureRows::of(fbank, 0, 0), n, {3, 3}).rows(), 0u);
  EXPECT_THROW(fp.process_range(FeatureRows::of(fbank, 0, 0), n, {0, total + 1}), std::logic_error);
  // Row 0 needs frames 0 to 3, which is four rows; a slice of five is refused although it contains
  // them.
  EXPECT_THROW(fp.process_range(FeatureRows::of(fbank, 0, 5), n, {0, 1}), std::logic_error);
}

TEST(FeatureProcessorTest, MatchesTheNumpyReference) {
  // The real recording (with digital silence) through the recognisers' front
  // end and the real am.mvn that the recognisers share.
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0, FbankWindowType::Hamming)
                         .compute_owned(test::real_recording_with_silence())
                         .value();
  const auto fp = FeatureProcessor::create(test::real_models_dir() / "sensevoice-small" / "am.mvn", 7, 6);
  ASSERT_TRUE(fp.has_value()) << fp.error();
  EXPECT_EQ(fp->mean().size(), 560U);
  const auto out = fp->process(fbank);
  const auto ref = test::read_f32_matrix(test::fbank_reference_dir() / "lfr_cmvn.f32");
  // The loop below indexes out by the reference's size, so a shape mismatch has to end the test
  // here.
  ASSERT_EQ(out.rows(), ref.rows());
  ASSERT_EQ(out.cols(), ref.cols());
  float worst = 0;
  for (std::size_t i = 0; i < ref.data().size(); ++i) worst = std::max(worst, std::abs(out.data()[i] - ref.data()[i]));
  EXPECT_LT(worst, 1e-4);
}

}  // namespace
}  // namespace pmx::transcribe_core
