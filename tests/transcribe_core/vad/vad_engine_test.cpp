#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "transcribe_core/onnx/tensors.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"
#include "transcribe_core/vad/onnx_vad_network.hpp"

namespace pmx::transcribe_core {
namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<SpeechRange>;

// Records a test failure with the engine's message and returns null when loading fails. Callers
// therefore need their own ASSERT_TRUE, which stops the test before the null pointer is used.
std::shared_ptr<FsmnVadEngine> load_engine() {
  auto engine = FsmnVadEngine::create(VadModelPaths::from_dir(test::models_dir() / "vad"));
  if (!engine) ADD_FAILURE() << engine.error();
  return engine ? *engine : nullptr;
}

// Three espeak phrases after 0.5 s of silence, 1.5 s of silence between them
// and after the last, with where each phrase's sound truly starts and ends.
struct Phrases {
  std::vector<float> samples;
  // In milliseconds of the joined signal, measured from the samples themselves and not from the
  // detector.
  std::vector<SpeechRange> truth;
};

// Built on the first call and shared by the tests afterwards, so spans into its samples stay valid
// for the whole run. Tests must treat it as read-only.
const Phrases& phrases() {
  static const Phrases p = [] {
    Phrases out;
    // At 16 kHz one millisecond is 16 samples, so silence(500) appends 8000 zeros.
    auto silence = [&](std::size_t ms) { out.samples.insert(out.samples.end(), ms * 16, 0.0F); };
    silence(500);
    for (const char* name : {"voice_a_16k.wav", "speech_16k.wav", "voice_b_16k.wav"}) {
      const auto audio = test::read_wav(test::audio_dir() / name);
      const auto& s = audio.samples();
      // Trims quiet samples below 0.001 from both ends, leaving [first, last) as the audible part.
      // The recording is still appended whole; the trimming affects the truth alone.
      std::size_t first = 0, last = s.size();
      while (first < s.size() && std::abs(s[first]) < 1e-3F) ++first;
      while (last > first && std::abs(s[last - 1]) < 1e-3F) --last;
      const std::size_t at = out.samples.size();
      // Sample positions divided by 16 give milliseconds. With 8000 samples already in place and
      // sound beginning 160 samples into the recording, the start is 8160 / 16 = 510 ms.
      out.truth.push_back({(at + first) / 16, (at + last) / 16});
      out.samples.insert(out.samples.end(), s.begin(), s.end());
      silence(1500);
    }
    return out;
  }();
  return p;
}

// Gathers ranges in the order the stream reports them. A failed push fails the test but the loop
// goes on, so later pieces are still fed. The final piece may be shorter than the others.
Ranges push_in_pieces(VadStream& stream, std::span<const float> samples, std::size_t piece) {
  Ranges all;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    auto found = stream.push(samples.subspan(at, std::min(piece, samples.size() - at)));
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    if (found) all.insert(all.end(), found->begin(), found->end());
  }
  // Speech still open when the samples run out can be reported by the closing call, so its ranges
  // belong to the result too.
  auto rest = stream.finish();
  EXPECT_TRUE(rest);
  if (rest) all.insert(all.end(), rest->begin(), rest->end());
  return all;
}

// Uses a fresh stream per call, so repeated calls on one engine start without memory of earlier
// audio. The piece size must be above zero, or the push loop would not advance.
Ranges detect(const VadEngine& engine, std::span<const float> samples, std::size_t piece) {
  auto stream = engine.stream();
  EXPECT_TRUE(stream);
  return push_in_pieces(**stream, samples, piece);
}

// A range may be wider than the phrase but must not clip it: it may begin up to 400 ms early and
// end up to 600 ms late. The 1.5 s gaps exceed both margins together, so neighbouring phrases must
// stay separate.
TEST(FsmnVadEngineTest, FindsOneRangePerPhrase) {
  const auto engine = load_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->input_spec(), (AudioSpec{16000, 1}));
  const Phrases& p = phrases();
  auto audio = AudioBuffer::create(p.samples, 16000, 1).value();
  const Ranges found = engine->detect_segments(audio).value();
  ASSERT_EQ(found.size(), p.truth.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(found[i].start_ms, p.truth[i].start_ms);
    // The margin is added to the found start because subtracting it from the unsigned true start
    // could wrap below zero.
    EXPECT_GE(found[i].start_ms + 400, p.truth[i].start_ms);
    EXPECT_GE(found[i].end_ms, p.truth[i].end_ms);
    EXPECT_LE(found[i].end_ms, p.truth[i].end_ms + 600);
  }
}

// Takes one push of the whole signal as the reference, then checks the whole-buffer call and
// several piece sizes against it. 160 samples match the 10 ms frame step, while 161 drifts against
// it and puts piece borders at changing places inside frames.
TEST(FsmnVadEngineTest, RangesDoNotDependOnHowTheAudioIsPushed) {
  const auto engine = load_engine();
  ASSERT_TRUE(engine);
  const Phrases& p = phrases();
  const std::span<const float> samples(p.samples);
  const Ranges whole = detect(*engine, samples, samples.size());
  ASSERT_EQ(whole.size(), 3U);
  EXPECT_EQ(engine->detect_segments(AudioBuffer::create(p.samples, 16000, 1).value()).value(), whole);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{160}, std::size_t{161}, std::size_t{960000}})
    EXPECT_EQ(detect(*engine, samples, piece), whole) << piece;
}

TEST(FsmnVadEngineTest, EmptyAndTinyStreamsGiveNoRanges) {
  const auto engine = load_engine();
  ASSERT_TRUE(engine);
  // With no samples the push loop is skipped, so this covers a stream that is closed without ever
  // being fed.
  EXPECT_EQ(detect(*engine, {}, 1), Ranges{});
  // One sample short of the 400 that make a 25 ms frame. The signal is loud, so the empty result
  // comes from its length and not from its level.
  const std::vector<float> short_loud(399, 0.5F);
  EXPECT_EQ(detect(*engine, short_loud, 399), Ranges{});
  const auto silence = test::read_wav(test::audio_dir() / "silence_16k.wav");
  EXPECT_EQ(detect(*engine, silence.samples(), 4000), Ranges{});
}

// Two streams of one shared engine run at once with different audio and piece sizes. Their results
// must match those computed one after the other beforehand.
TEST(FsmnVadEngineTest, StreamsOnTwoThreadsDoNotInterfere) {
  const auto engine = load_engine();
  ASSERT_TRUE(engine);
  const std::span<const float> a(phrases().samples);
  // The other stream hears only the middle phrase.
  const std::span<const float> b = a.subspan(a.size() / 3, a.size() / 3);
  const Ranges expected_a = detect(*engine, a, a.size());
  const Ranges expected_b = detect(*engine, b, b.size());
  // The two expected results have to differ, or a mix-up between the streams could pass unnoticed.
  ASSERT_NE(expected_a, expected_b);
  // Each vector is written by one thread and read after both joins, so they need no lock.
  Ranges got_a, got_b;
  std::thread ta([&] { got_a = detect(*engine, a, 1600); });
  std::thread tb([&] { got_b = detect(*engine, b, 480); });
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, expected_a);
  EXPECT_EQ(got_b, expected_b);
}

// Passes blocks to the real network, failing the chosen calls, and records
// the first cache value each call was given.
class FlakyNetwork final : public VadNetwork {
 public:
  // `failing` holds zero-based call numbers, counted over the lifetime of this object and not per
  // stream.
  FlakyNetwork(std::shared_ptr<const VadNetwork> inner, std::vector<int> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}

  // The call is counted and its cache value recorded before the failure check, so failed calls
  // also appear in seen(). The lock is held through the inner run, which keeps the call number and
  // the recorded value in the same order.
  std::expected<VadInference, std::string> run(FeatureRows block, const VadCaches& caches) const override {
    std::lock_guard lock(mutex_);
    const int call = calls_++;
    // -1 marks an empty cache, which keeps it apart from the zero seen before any block has been
    // counted.
    seen_.push_back(caches[0].data.empty() ? -1.0F : caches[0].data[0]);
    if (std::find(failing_.begin(), failing_.end(), call) != failing_.end())
      return std::unexpected(std::string("VAD ONNX 推理失败: injected"));
    return inner_->run(block, caches);
  }
  std::vector<float> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::shared_ptr<const VadNetwork> inner_;
  std::vector<int> failing_;
  // run() is const in the interface, so the bookkeeping it changes has to be mutable.
  mutable std::mutex mutex_;
  mutable int calls_ = 0;
  mutable std::vector<float> seen_;
};

// Fails one network call in the middle of speech and checks that the error is reported once, that
// the caches are kept and that the later phrases come out unchanged.
TEST(FsmnVadEngineTest, AStreamRecoversAfterAFailedBlock) {
  const auto engine = load_engine();
  ASSERT_TRUE(engine);
  const Phrases& p = phrases();
  const std::span<const float> samples(p.samples);
  const Ranges clean = detect(*engine, samples, 16000);

  // Block 15 lies in the first phrase (frames 300 to 319, 3.0 s to 3.2 s).
  auto flaky = std::make_shared<FlakyNetwork>(engine->model()->network(), std::vector<int>{15});
  // The same loaded model with its network exchanged; the wrapper passes the other calls on to the
  // real one.
  FsmnVadEngine faulty(engine->model()->with_network(flaky));
  auto stream = faulty.stream().value();
  Ranges found;
  std::vector<std::string> errors;
  // 3200 samples are 200 ms, the length of one 20-frame block. The loop carries on after an error,
  // as a caller that keeps its stream would.
  for (std::size_t at = 0; at < samples.size(); at += 3200) {
    auto r = stream->push(samples.subspan(at, std::min<std::size_t>(3200, samples.size() - at)));
    if (r) {
      found.insert(found.end(), r->begin(), r->end());
    } else {
      errors.push_back(r.error().message);
      // The error must not be flagged as an absence of speech, since the audio does contain some.
      EXPECT_FALSE(r.error().no_speech);
    }
  }
  auto rest = stream->finish();
  ASSERT_TRUE(rest);
  found.insert(found.end(), rest->begin(), rest->end());

  EXPECT_EQ(errors, std::vector<std::string>{"VAD ONNX 推理失败: injected"});
  // The network memory survived: the call after the failure got the caches
  // of the last good block (the test network counts blocks in them).
  const auto seen = flaky->seen();
  // Guards the index reads below, which go up to 17.
  ASSERT_GT(seen.size(), 17U);
  // Calls 0 to 14 succeeded, so call 15 receives a count of 15. It fails and adds nothing, so call
  // 16 receives 15 again; that one succeeds and call 17 receives 16.
  EXPECT_EQ(seen[15], 15.0F);
  EXPECT_EQ(seen[16], 15.0F);
  EXPECT_EQ(seen[17], 16.0F);
  // Only 200 ms of the first phrase were lost; the later phrases are found as
  // without the fault.
  ASSERT_EQ(found.size(), clean.size());
  // The first range is left out of the comparison because the lost block lies inside it and may
  // move its limits.
  EXPECT_EQ(found[1], clean[1]);
  EXPECT_EQ(found[2], clean[2]);
}

// A network that answers with fewer score rows than the block has, or an
// empty batch.
class ShortScoresNetwork final : public VadNetwork {
 public:
  ShortScoresNetwork(std::size_t batch, std::size_t missing) : batch_(batch), missing_(missing) {}
  std::expected<VadInference, std::string> run(FeatureRows block, const VadCaches& caches) const override {
    VadInference out;
    out.caches = caches;
    // Stops at zero when the block is shorter than the shortfall, because the unsigned subtraction
    // would otherwise wrap to a huge row count.
    const std::size_t frames = block.rows() > missing_ ? block.rows() - missing_ : 0;
    out.scores = {std::vector<float>(batch_ * frames * 2, 0.0F), batch_, frames, 2};
    // Two classes per row: class 0, the silence class of the test detector, stays at 0 and class 1
    // gets 1.
    for (std::size_t f = 0; f < batch_ * frames; ++f) out.scores.data[f * 2 + 1] = 1.0F;  // all speech
    return out;
  }

 private:
  std::size_t batch_;
  std::size_t missing_;
};

TEST(FsmnVadEngineTest, ShortOrEmptyScoresAreReadOnlyWhereTheyExist) {
  const auto engine = load_engine();
  ASSERT_TRUE(engine);
  // Three seconds of a steady tone, so the level is high throughout and the scores decide the
  // outcome.
  std::vector<float> loud(16000 * 3);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = 0.3F * std::sin(0.05F * static_cast<float>(i));
  {
    FsmnVadEngine short_rows(engine->model()->with_network(std::make_shared<ShortScoresNetwork>(1, 7)));
    const Ranges r = detect(short_rows, loud, 16000);
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].start_ms, 0U);
    // 48000 samples give (48000 - 400) / 160 + 1 = 298 whole frames, and 298 steps of 10 ms are
    // 2980 ms. The seven rows missing from a block must not shorten the range.
    EXPECT_EQ(r[0].end_ms, 2980U);  // closed at the chunk end by the closing call
  }
  {
    FsmnVadEngine no_batch(engine->model()->with_network(std::make_shared<ShortScoresNetwork>(0, 0)));
    // With a batch of zero the score data is empty, so there is no row to read and no speech to
    // report.
    EXPECT_EQ(detect(no_batch, loud, 16000), Ranges{});
  }
}

// Fills `dir` with a copy of the test detector directory with its own config.yaml.
void copy_detector_with_config(const fs::path& dir, const std::string& model_conf) {
  // `dir` must already exist. `model_conf` is written directly below its YAML key, so the caller
  // supplies the indentation and line ends.
  for (const char* file : {"am.mvn", "model.onnx"}) fs::copy_file(test::models_dir() / "vad" / file, dir / file);
  std::ofstream(dir / "config.yaml") << "frontend_conf:\n  fs: 16000\n  window: hamming\n  n_mels: 80\n"
                                        "  frame_length: 25\n  frame_shift: 10\n  lfr_m: 5\n  lfr_n: 1\n"
                                        "  dither: 0.0\nmodel_conf:\n"
                                     << model_conf;
}

// The config names silence class 2 while the network gives two classes, 0 and 1. Loading succeeds;
// the mismatch is reported by the push, once there are scores to compare with.
TEST(FsmnVadEngineTest, ASilenceClassBeyondTheScoresFailsThePush) {
  const pmx::test::ScratchDir dir("vad-classes");
  copy_detector_with_config(dir, "  sil_pdf_ids: [0, 2]\n");
  auto engine = FsmnVadEngine::create(VadModelPaths::from_dir(dir));
  ASSERT_TRUE(engine) << engine.error();
  auto stream = (*engine)->stream().value();
  // One second gives 98 frames, enough to fill blocks of 20 and make the push run the network.
  const std::vector<float> samples(16000, 0.2F);
  auto pushed = stream->push(samples);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "VAD 静音类别 2 超出 logits 类别数 2");
}

// Each case spoils one path and expects the message for that step. The model file is gone in the
// config and am.mvn cases as well, so these also require that the two text files are reported
// ahead of the missing model.
TEST(FsmnVadEngineTest, ConstructionFailuresReachTheFactoryCaller) {
  const pmx::test::ScratchDir dir("vad-missing");
  copy_detector_with_config(dir, "  sil_pdf_ids: [0]\n");
  fs::remove(dir / "model.onnx");
  const DefaultVadEngineFactory factory;
  struct Case {
    const char* name;
    VadModelPaths paths;
    std::string prefix;
  };
  const VadModelPaths good = VadModelPaths::from_dir(dir);
  // The last case passes am.mvn as the model: the file exists, so the existence check is met and
  // the ONNX load itself must fail.
  const Case cases[] = {
      {"model file", good, "VAD 模型文件不存在: \"" + (dir / "model.onnx").string() + "\""},
      {"config", {dir / "none.yaml", good.cmvn_path, good.model_path}, "读取 config.yaml 失败: "},
      {"am.mvn", {good.config_path, dir / "none.mvn", good.model_path}, "读取 am.mvn 失败: "},
      {"not a model", {good.config_path, good.cmvn_path, good.cmvn_path}, "加载 VAD ONNX 模型失败: "},
  };
  for (const Case& c : cases) {
    auto made = factory.create_vad(c.paths);
    ASSERT_FALSE(made) << c.name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The remainder of the message may vary.
    EXPECT_EQ(made.error().message.rfind(c.prefix, 0), 0U) << c.name << ": " << made.error().message;
    EXPECT_FALSE(made.error().no_speech);
  }
}

TEST(FsmnVadEngineTest, LoadingLogsTheDecisionParameters) {
  // Has to exist before the engine is created, since the lines under test are logged during
  // loading.
  test::LogCapture logs;
  const DefaultVadEngineFactory factory;
  auto engine = factory.create_vad(VadModelPaths::from_dir(test::models_dir() / "vad"));
  ASSERT_TRUE(engine);
  const std::vector<std::string> expected = {
      "==================== 初始化 VAD 引擎 ====================",
      "加载 VAD ONNX 模型: \"" + (test::models_dir() / "vad" / "model.onnx").string() + "\"",
      "VAD 配置参数 (FunASR 模式):",
      "  - sil_pdf_ids: [0]",
      "  - speech_noise_thres: 0.6",
      "  - window_size: 200ms",
      "  - sil_to_speech: 150ms, speech_to_sil: 150ms",
      "  - end_silence: 700ms, after 10000ms speech: 500ms",
      "✅ VAD 引擎初始化成功",
  };
  std::vector<std::string> got;
  for (const auto& record : logs.records())
    if (record.target == "pelmarotix_lib::transcribe_core::vad_engine") got.push_back(record.message);
  // Compares the whole list, so an extra, missing or reordered line under this target fails the
  // test.
  EXPECT_EQ(got, expected);
}

// Output tensors as the runtime would hand them back.
onnx::Outputs outputs(std::vector<std::pair<std::string, onnx::Shape>> specs, std::vector<std::vector<float>>& keep) {
  // Describes ordinary CPU memory, needed to wrap buffers that the test owns.
  static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::string> names;
  std::vector<Ort::Value> values;
  for (auto& [name, shape] : specs) {
    // The element count is the product of the dimensions: {1, 5, 2} needs 10 floats.
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    keep.emplace_back(n, 0.5F);
    // The tensor borrows this buffer without copying it, so `keep` must outlive the returned
    // outputs.
    values.push_back(Ort::Value::CreateTensor<float>(cpu, keep.back().data(), n, shape.data(), shape.size()));
    names.push_back(name);
  }
  return onnx::Outputs(std::move(names), std::move(values));
}

// Scores and caches must have three and four dimensions. A wrong rank has to give an error naming
// the output and its shape.
TEST(OnnxVadNetworkTest, OutputsOfTheWrongRankAreRefused) {
  const onnx::Shape cache{1, 128, 19, 1};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, onnx::Shape>> specs;
    std::string error;
  };
  const Case cases[] = {
      {"2-D logits",
       {{"logits", {1, 5}}, {"out_cache0", cache}, {"out_cache1", cache}, {"out_cache2", cache}, {"out_cache3", cache}},
       "logits 维度错误: [1, 5]"},
      {"3-D cache",
       {{"logits", {1, 5, 2}}, {"out_cache0", cache}, {"out_cache1", cache}, {"out_cache2", {1, 128, 19}},
        {"out_cache3", cache}},
       "out_cache2 维度错误: [1, 128, 19]"},
  };
  for (const Case& c : cases) {
    // Declared before the outputs are made, so the borrowed buffers are still alive while they are
    // read.
    std::vector<std::vector<float>> keep;
    keep.reserve(c.specs.size());
    auto read = read_vad_outputs(outputs(c.specs, keep));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  std::vector<std::vector<float>> keep;
  keep.reserve(5);
  auto good = read_vad_outputs(outputs(
      {{"logits", {1, 5, 2}}, {"out_cache0", cache}, {"out_cache1", cache}, {"out_cache2", cache}, {"out_cache3", {1, 2, 3, 4}}},
      keep));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->scores.frames, 5U);
  EXPECT_EQ(good->scores.classes, 2U);
  // The last cache has a different shape from the others and is accepted, as its rank is right.
  // Its 1 * 2 * 3 * 4 = 24 values must all arrive.
  EXPECT_EQ(good->caches[3].shape, (onnx::Shape{1, 2, 3, 4}));
  EXPECT_EQ(good->caches[3].data.size(), 24U);
}

}  // namespace
}  // namespace pmx::transcribe_core
