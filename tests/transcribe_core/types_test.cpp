/*
 * Checks the value types beneath the transcription pipeline: audio buffers and their slicing,
 * results and errors, model paths, thread counts, engine type names and the JSON form of the
 * runtime state. Many tests are tables of inputs with exact results, chosen at the limits of
 * rounding and range. Model lookup and core counting work on small directory trees made in a
 * scratch directory, so they do not depend on the machine.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.hpp"
#include "transcribe_core/asr_engine.hpp"
#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/resources.hpp"
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {
namespace {

// Each sample's value is its own index, so the first and last values of a slice show where it was
// cut. A float holds whole numbers exactly up to 2^24, far above the 88200 samples of the longest
// ramp here.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(AudioBufferTest, CreateChecksRateThenChannelsThenWholeFrames) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    // Null means that the buffer must be accepted.
    const char* error;
  };
  // The first case is wrong in both rate and channels, and its message shows that the rate is
  // checked first. Zero channels must be refused before the division by the channel count. Zero
  // samples are a valid, empty buffer.
  const Case cases[] = {
      {4, 0, 0, "audio sample_rate must be greater than 0"},
      {4, 16000, 0, "audio channels must be greater than 0"},
      {3, 16000, 2, "audio sample count 3 is not divisible by channel count 2"},
      {0, 16000, 2, nullptr},
      {4, 16000, 2, nullptr},
  };
  for (const auto& c : cases) {
    auto made = AudioBuffer::create(std::vector<float>(c.samples, 0.5F), c.rate, c.channels);
    if (c.error) {
      ASSERT_FALSE(made) << c.error;
      EXPECT_EQ(made.error().message, c.error);
      EXPECT_FALSE(made.error().no_speech);
    } else {
      ASSERT_TRUE(made);
      EXPECT_EQ(made->samples().size(), c.samples);
    }
  }
}

TEST(AudioBufferTest, DurationUsesWholeFramesAndRoundsHalfAway) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t ms;
  };
  // At 16 kHz, 8 samples last 0.5 ms and round up to 1, while 7 last 0.4375 ms and round to 0. Six
  // stereo samples are 3 frames, hence 3 ms at 1 kHz; one sample at 3 Hz lasts 333.3 ms.
  const Case cases[] = {
      {16000, 16000, 1, 1000}, {8, 16000, 1, 1}, {7, 16000, 1, 0}, {6, 1000, 2, 3}, {1, 3, 1, 333},
  };
  for (const auto& c : cases) {
    std::size_t n = c.samples;
    if (n % c.channels != 0) n -= n % c.channels;
    auto audio = AudioBuffer::create(std::vector<float>(n, 0.0F), c.rate, c.channels).value();
    EXPECT_EQ(audio.duration_ms(), c.ms) << c.samples << " samples at " << c.rate;
  }
  // 3 stereo samples are one whole frame: 1 ms at 1000 Hz (the partial frame never counts).
  auto stereo = AudioBuffer::create(std::vector<float>(2, 0.0F), 1000, 2).value();
  EXPECT_EQ(stereo.duration_ms(), 1u);
  EXPECT_DOUBLE_EQ(AudioBuffer::create(std::vector<float>(24000, 0.0F), 16000, 1)->duration_secs(), 1.5);
}

// Rounding outwards keeps every frame that the time span touches, so neighbouring slices can share
// one: at 44.1 kHz, 1-2 ms covers frames 44 to 88 and 2-3 ms starts at frame 88.
TEST(AudioPreprocessorTest, SliceByTimeRoundsStartDownAndEndUp) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::uint64_t start_ms, end_ms;
    // Counted in frames, not samples; end_frame is exclusive.
    std::size_t first_frame, end_frame;
  };
  const Case cases[] = {
      {16000, 1, 16000, 10, 20, 160, 320},
      {16000, 1, 16000, 0, 5000, 0, 16000},   // beyond the end: everything
      {16000, 1, 16000, 20, 20, 0, 0},        // empty
      {16000, 1, 16000, 30, 20, 0, 0},        // reversed: empty
      {44100, 1, 44100, 1, 2, 44, 89},        // 44.1 down, 88.2 up
      {44100, 2, 44100, 1, 2, 44, 89},        // same frames, two samples each
      {16000, 1, 1000, 2000, 3000, 0, 0},     // starts after the end
  };
  for (const auto& c : cases) {
    auto audio = AudioBuffer::create(ramp(c.frames * c.channels), c.rate, c.channels).value();
    auto slice = AudioPreprocessor::slice_by_time(audio, c.start_ms, c.end_ms).value();
    EXPECT_EQ(slice.spec(), audio.spec());
    ASSERT_EQ(slice.frames(), c.end_frame - c.first_frame) << c.rate << " " << c.start_ms << "-" << c.end_ms;
    // Calling front or back on an empty vector is undefined, so empty slices are checked by length
    // alone.
    if (slice.frames() > 0) {
      EXPECT_EQ(slice.samples().front(), static_cast<float>(c.first_frame * c.channels));
      // For stereo frames 44 to 89 the values run from 44 * 2 = 88 to 89 * 2 - 1 = 177, which
      // shows that no frame was cut in half.
      EXPECT_EQ(slice.samples().back(), static_cast<float>(c.end_frame * c.channels - 1));
    }
  }
  // Far-future times do not overflow.
  auto audio = AudioBuffer::create(ramp(100), 48000, 1).value();
  // UINT64_MAX milliseconds multiplied by the rate would wrap around in 64 bits; the end has to be
  // limited to the 100 frames that exist.
  EXPECT_EQ(AudioPreprocessor::slice_by_time(audio, 0, UINT64_MAX)->frames(), 100u);
  EXPECT_EQ(AudioPreprocessor::slice_by_time(audio, UINT64_MAX - 1, UINT64_MAX)->frames(), 0u);
}

TEST(TranscribeResultTest, JoinsTextsWithTheSeparator) {
  auto seg = [](std::string text) { return TranscribeSegment{std::nullopt, text, text, 0, 1}; };
  EXPECT_EQ(TranscribeResult::from_segments({seg("a"), seg("b"), seg("c")}, "").text, "abc");
  EXPECT_EQ(TranscribeResult::from_segments({seg("a"), seg("b")}, " / ").text, "a / b");
  auto empty = TranscribeResult::from_segments({}, ",");
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.segments.empty());
}

TEST(TranscribeCoreErrorTest, OnlyNoSpeechSetsTheFlag) {
  const auto none = TranscribeCoreError::no_speech_detected();
  EXPECT_EQ(none.display(), "no speech segments detected");
  EXPECT_TRUE(none.no_speech);
  // The flag does not depend on the text: an error made from the very same words leaves it false.
  EXPECT_FALSE(TranscribeCoreError::from("no speech segments detected").no_speech);
}

class ModelDirTest : public ::testing::Test {
 protected:
  // Only the presence of the file matters to these tests, so its content is arbitrary.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  pmx::test::ScratchDir dir_{"model-dir"};
};

TEST_F(ModelDirTest, ChooseNamedOnnxModelPrefersWhateverExistsAtThePreferredName) {
  // Neither file exists yet, and the fallback name is returned all the same; a missing model is
  // not reported here.
  EXPECT_EQ(choose_named_onnx_model(dir_, "model_quant.onnx", "model.onnx"), dir_ / "model.onnx");
  touch("model.onnx");
  EXPECT_EQ(choose_named_onnx_model(dir_, "model_quant.onnx", "model.onnx"), dir_ / "model.onnx");
  touch("model_quant.onnx");
  EXPECT_EQ(choose_named_onnx_model(dir_, "model_quant.onnx", "model.onnx"), dir_ / "model_quant.onnx");
  std::filesystem::create_directory(dir_ / "model_eb_quant.onnx");  // a directory counts as present
  EXPECT_EQ(choose_named_onnx_model(dir_, "model_eb_quant.onnx", "model_eb.onnx"), dir_ / "model_eb_quant.onnx");
  // The link itself exists but its target does not, so it counts as absent and the fallback is
  // chosen.
  std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling.onnx");  // links are followed
  EXPECT_EQ(choose_named_onnx_model(dir_, "dangling.onnx", "model.onnx"), dir_ / "model.onnx");
}

TEST_F(ModelDirTest, PathRecordsFormPathsWithoutTouchingFiles) {
  const auto missing = dir_ / "nowhere";
  const auto asr = AsrModelPaths::from_dir(missing);
  EXPECT_EQ(asr.config_path, missing / "config.yaml");
  EXPECT_EQ(asr.tokens_path, missing / "tokens.json");
  EXPECT_EQ(asr.cmvn_path, missing / "am.mvn");
  EXPECT_EQ(asr.model_path, missing / "model.onnx");
  EXPECT_FALSE(asr.extra);

  // The main model has a quantised file and the second model only a plain one, so each name is
  // chosen separately. No seg_dict is created, yet its path is still filled in.
  touch("model_eb.onnx");
  touch("model_quant.onnx");
  const auto hot = AsrModelPaths::contextual_paraformer_from_dir(dir_);
  EXPECT_EQ(hot.model_path, dir_ / "model_quant.onnx");
  ASSERT_TRUE(hot.extra);
  EXPECT_EQ(hot.extra->model_eb_path, dir_ / "model_eb.onnx");
  EXPECT_EQ(hot.extra->seg_dict_path, dir_ / "seg_dict");
  EXPECT_TRUE(hot.extra->hotwords.empty());

  EXPECT_EQ(VadModelPaths::from_dir(dir_), (VadModelPaths{dir_ / "config.yaml", dir_ / "am.mvn", dir_ / "model_quant.onnx"}));
  EXPECT_EQ(PunctuationModelPaths::from_dir(dir_),
            (PunctuationModelPaths{dir_ / "config.yaml", dir_ / "tokens.json", dir_ / "model_quant.onnx"}));
}

TEST_F(ModelDirTest, PhysicalCoresCountDistinctCoresNotHyperThreads) {
  // Imitates the processor directories of Linux sysfs, where each logical CPU names its package
  // and its core.
  auto cpu = [&](int n, int package, int core) {
    const auto topo = dir_ / ("cpu" + std::to_string(n)) / "topology";
    std::filesystem::create_directories(topo);
    std::ofstream(topo / "physical_package_id") << package << "\n";
    std::ofstream(topo / "core_id") << core << "\n";
  };
  // An empty tree gives no count at all rather than zero, so callers can tell "unknown" apart.
  EXPECT_EQ(physical_core_count(dir_), std::nullopt);
  cpu(0, 0, 0);
  cpu(1, 0, 1);
  cpu(2, 0, 0);  // sibling threads of cores 0 and 1
  cpu(3, 0, 1);
  std::filesystem::create_directories(dir_ / "cpufreq");  // not a processor
  EXPECT_EQ(physical_core_count(dir_), 2u);
  // Core numbers repeat between packages, so package and core together identify a core: (0,0),
  // (0,1) and (1,0) make three.
  cpu(4, 1, 0);  // second package: core 0 again, but a different core
  EXPECT_EQ(physical_core_count(dir_), 3u);
}

TEST(AsrEngineTest, IntraThreadsAreCoresCappedAtFour) {
  using Cores = std::optional<std::size_t>;
  // The core count is passed in as a function, so the cap can be tested with made-up numbers; an
  // unknown count gives the full four threads.
  EXPECT_EQ(paraformer_intra_threads([] { return Cores(2); }), 2u);
  EXPECT_EQ(paraformer_intra_threads([] { return Cores(16); }), 4u);
  EXPECT_EQ(paraformer_intra_threads([] { return Cores(); }), 4u);
  // The real count depends on the machine, so only its bounds are checked.
  const auto real = paraformer_intra_threads();
  EXPECT_GE(real, 1u);
  EXPECT_LE(real, 4u);

  // Held to one core (as under taskset), the sessions get one thread.
  std::size_t pinned = 0;
  // With process id 0 the affinity calls act on the calling thread, so the pinning is done in a
  // thread of its own and the other tests keep their cores. The join makes pinned readable
  // afterwards.
  std::thread([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // The first permitted CPU is looked up because CPU 0 may be outside the set this process is
    // allowed to use.
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    pinned = paraformer_intra_threads();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(AsrEngineTest, EngineTypeDebugForms) {
  EXPECT_EQ(AsrEngineType(AsrEngineType::Kind::SenseVoice).debug(), "SenseVoice");
  EXPECT_EQ(AsrEngineType::custom("whisper").debug(), "Custom(\"whisper\")");
  EXPECT_EQ(AsrEngineType::custom("whisper"), AsrEngineType::custom("whisper"));
  // The name takes part in the comparison, so a named custom type differs from the bare Custom
  // kind.
  EXPECT_NE(AsrEngineType::custom("whisper"), AsrEngineType(AsrEngineType::Kind::Custom));
}

TEST(RuntimeStateTest, SerialisesInOrder) {
  // Comparing the dumped text also fixes the order of the keys, and shows that unset backend and
  // device are written as null instead of being left out.
  EXPECT_EQ(TranscribeRuntimeState{}.to_json().dump(),
            R"({"initialized":false,"devices":[],"loaded_backend":null,"loaded_device":null})");
  TranscribeRuntimeState state{true, {{"cpu", "Processor", "cpu"}}, "onnx", "cpu"};
  EXPECT_EQ(state.to_json().dump(),
            R"({"initialized":true,"devices":[{"name":"cpu","description":"Processor","kind":"cpu"}],)"
            R"("loaded_backend":"onnx","loaded_device":"cpu"})");
}

}  // namespace
}  // namespace pmx::transcribe_core
