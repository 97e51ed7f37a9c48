/*
 * Runs the model service and its transcriber slot against real model files in a scratch folder and
 * checks what a load builds, refuses or reports. A test installs catalogue directories, builds the
 * module over settings that name a default model, then acquires a lease from the slot or calls
 * load on the service. Some tests transcribe a recording through the leased engines. Others damage
 * or leave out files and read the outcome from error codes, captured log lines, the verification
 * cache and emitted events. Log capture starts after the setup, so the counted lines belong to the
 * steps under test.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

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
  // Shared by both factories. Their create methods are const, yet they can count because the
  // number sits behind the pointer.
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

  // Starts from the defaults and replaces the vad and asr factories, so the count covers these two
  // kinds and whatever else the defaults build goes uncounted.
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
  // Saves settings that name the default model and builds the module over a service on the shared
  // test catalogue. A further call replaces settings_.
  ModelModuleState state(std::string default_model, EngineFactories factories = EngineFactories::defaults()) {
    settings_ = fixture::settings_in(dir_.path(), root(), std::move(default_model));
    return ModelModuleState::from_service(fixture::service_over(settings_, std::move(factories)));
  }
  // Turns a transcription error into an exception, so a test stops with the message instead of
  // checking an empty result.
  static tc::TranscribeResult run(const tc::Transcriber& transcriber, const fs::path& wav) {
    tc::NoopProgressReporter reporter;
    auto result = transcriber.transcribe_with_options_and_progress(pmx::test::read_wav(wav), {}, reporter);
    if (!result) throw std::runtime_error(result.error().message);
    return *result;
  }

  // Declared before settings_, so it is destroyed after it: members go in reverse order.
  pmx::test::ScratchDir dir_{"loader"};
  std::shared_ptr<settings::SettingsManager> settings_;
};

TEST_F(LoaderTest, SenseVoiceTranscribesSpeechWithoutPunctuationModel) {
  fixture::install_model(root(), "sensevoice-small");
  auto module = state("sensevoice-small");
  test::LogCapture capture;
  // The flag asks for the speaker engine; with false the lease carries a null one, as checked
  // below.
  auto lease = module.slot->acquire(false);
  ASSERT_TRUE(lease) << lease.error().debug();
  EXPECT_TRUE(capture.contains("[model][transcriber_slot] build_default_model id=sensevoice-small"));
  EXPECT_EQ(lease->transcriber.speaker_engine, nullptr);
  // Without a punctuation model the engine is still present and returns the text unchanged, unlike
  // the speaker engine, which is null when not requested.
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
  // raw_text holds the recognised words before punctuation and text what comes after it. The two
  // must differ yet start alike, which leaves the exact punctuation open.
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
  // The set keeps distinct labels and segments without one are skipped, so turns labelled 0, 1, 0,
  // 1 count as 2.
  EXPECT_EQ(speakers.size(), 2u);
}

TEST_F(LoaderTest, AVerifiedButCorruptModelFileFailsTheLoad) {
  fixture::install_model(root(), "sensevoice-small");
  const fs::path onnx = root() / "SenseVoiceSmall-onnx" / "model.onnx";
  const std::string garbage = "this is not an onnx model";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // sha256_file reads them below.
  std::ofstream(onnx, std::ios::binary | std::ios::trunc) << garbage;
  // A catalogue that pins the corrupt bytes, so the file verifies.
  auto text = nlohmann::json::parse(std::ifstream(PMX_TEST_CATALOG));
  for (auto& model : text["models"])
    if (model["id"] == "SenseVoiceSmall-onnx")
      for (auto& file : model["files"])
        if (file["name"] == "model.onnx") {
          // Size and digest are both replaced, here 25 bytes and the digest of the garbage,
          // because the file has to match its catalogue entry to count as verified.
          file["size"] = garbage.size();
          file["sha256"] = sha256_file(onnx).value();
        }
  std::ofstream(dir_ / "catalog.json") << text.dump();
  auto catalog = Catalog::with_test_files(fixture::test_hubs(), dir_ / "catalog.json");
  ASSERT_TRUE(catalog);
  settings_ = fixture::settings_in(dir_.path(), root(), "sensevoice-small");
  // Calls create directly because state() would use the shared test catalogue, whose entry for
  // model.onnx does not describe the garbage.
  auto service = ModelService::create(settings_, std::nullopt, std::make_shared<const Catalog>(std::move(*catalog)));
  ASSERT_TRUE(service);
  // Establishes that the model counts as ready, so the failure below comes from building the
  // engine and not from the readiness check.
  ASSERT_TRUE((*service)->check_default_model()->ready);

  test::LogCapture capture;
  auto loaded = (*service)->load();
  ASSERT_FALSE(loaded);
  // This differs from the 411002 that a damaged model file gives in RottenModelTest: here the
  // bytes are what the catalogue asks for, and yet no engine can be built from them.
  EXPECT_EQ(loaded.error().code(), "411900");
  int warnings = 0;
  // starts_with yields a bool, which adds 0 or 1 for each message.
  for (const auto& m : capture.messages()) warnings += m.starts_with("[model][service] failed error=");
  EXPECT_EQ(warnings, 1);
  // The failure made the files be hashed again; they are the catalogue's, so
  // the model stays ready and nothing is reported damaged.
  EXPECT_TRUE(capture.contains("[model][service] load_failed action=reverify"));
  EXPECT_FALSE(capture.contains("model_damaged"));
  // The repeated hashing leaves the file listed in the cache, since its bytes match the catalogue.
  EXPECT_TRUE(VerificationCache::load(root() / "SenseVoiceSmall-onnx").files.contains("model.onnx"));
  EXPECT_TRUE((*service)->check_default_model()->ready);
}

TEST_F(LoaderTest, AnIncompleteDefaultOpensNoModel) {
  // Installs the recogniser, the detector and the speaker model, but not the punctuation model
  // that this default also needs.
  fixture::install(root(), {"speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx",
                         transcription_models::kVadCatalogId, transcription_models::kSpeakerCatalogId});
  Counting counting;
  auto module = state("paraformer-large-zh-cn", counting.factories());
  auto lease = module.slot->acquire(false);
  ASSERT_FALSE(lease);
  // Named: the punctuation model is the part that is missing.
  EXPECT_EQ(lease.error().code(), "411012");
  // Zero calls show that the refusal comes before any detector or recogniser is built, even though
  // the files for both are present.
  EXPECT_EQ(*counting.calls, 0);
  // The speaker engine too is refused while the default is not ready.
  EXPECT_EQ(module.service->load_speaker().error().code(), "411012");
}

TEST_F(LoaderTest, EachLoadFollowsTheCurrentDefault) {
  fixture::install_model(root(), "sensevoice-small");
  fixture::install_model(root(), "paraformer-large-en");
  auto module = state("sensevoice-small");
  ASSERT_TRUE(module.service->load());
  // The same service object serves both loads, so the second has to look up the default again
  // instead of keeping the one it started with.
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
    // The lease ends with this block; while it lived, the slot would be in use and not idle for
    // the release below.
    auto lease = module.slot->acquire(false);
    ASSERT_TRUE(lease);
  }
  // Gives up the engines loaded from the old root. Without this the next acquire could be answered
  // by them, and the log check for model_load_started would not hold.
  module.slot->release_if_idle("recording_finished");
  ASSERT_TRUE(module.service->change_model_root(dir_ / "moved"));
  // With the old directory gone, a later load that succeeds must have read its files from the new
  // root.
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

// Flips one byte in place and puts the file's times back to the nanosecond,
// as bit rot or a bad restore leaves it: same size, same times, other bytes.
void rot(const fs::path& file, std::streamoff offset) {
  // The times are taken before the file is opened for writing, as the write changes them.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    const char byte = static_cast<char>(f.get());
    // Reading the byte moved the position on by one. The seek returns to it, and a file stream
    // also needs a repositioning between a read and a write.
    f.seekp(offset);
    // XOR with 0xff inverts all eight bits, so the byte changes whatever its value: 0x08 becomes
    // 0xf7.
    f.put(static_cast<char>(byte ^ 0xff));
  }
  // Runs after the block has closed the stream, since flushing the byte later would set a new
  // modification time. utimensat cannot restore the inode's change time, and that one is not
  // compared below.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Confirms that size and modification time hide the change. A failed ASSERT here returns from
  // rot and not from the calling test.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Loads the cache from the model directory on each call, so it shows what is recorded there at
// that moment.
bool cached(const fs::path& model_dir, const std::string& file) {
  return VerificationCache::load(model_dir).files.contains(file);
}

std::size_t count_starting(const test::LogCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : capture.messages()) n += m.starts_with(prefix);
  return n;
}

// One file to damage, together with what the failed load and the state afterwards must say about
// it.
struct RotCase {
  std::string directory;
  std::string file;
  bool with_speaker;  // the speaker engine is the one that reads it
  // True when the file lies in the recogniser's own directory. Then files_ready turns false and no
  // part is named; for a shared part files_ready stays true and unready_parts names it.
  bool own_directory;
  std::string code;   // what the load answers: the model, or the part named
  std::vector<std::string> unready_parts;
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter in its
// messages.
void PrintTo(const RotCase& c, std::ostream* os) { *os << c.directory << "/" << c.file; }

class RottenModelTest : public LoaderTest, public ::testing::WithParamInterface<RotCase> {};

// Follows one damaged file through its whole course: the cached check still says ready, the load
// fails, the files are hashed again, the cache entry goes, the state shows the damage, and a
// reinstall makes the model load again.
TEST_P(RottenModelTest, AFailedLoadFindsTheDamageAndReportsTheModelDamaged) {
  const RotCase& c = GetParam();
  fixture::install_model(root(), "sensevoice-small");
  auto module = state("sensevoice-small");
  auto emitter = std::make_shared<fixture::RecordingEmitter>();
  module.service->set_state_emitter(emitter);
  ASSERT_TRUE(module.service->check_default_model()->ready);
  const fs::path dir = root() / c.directory;
  ASSERT_TRUE(cached(dir, c.file));
  rot(dir / c.file, 0);
  // Size and times kept: the cache still vouches for the file.
  ASSERT_TRUE(module.service->check_default_model()->ready);

  test::LogCapture capture;
  auto lease = module.slot->acquire(c.with_speaker);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code(), c.code) << lease.error().debug();
  EXPECT_TRUE(capture.contains("[model][service] load_failed action=reverify error=")) << c.file;
  EXPECT_TRUE(capture.contains("[model][service] model_damaged directories=" + c.directory)) << c.file;
  // One mismatch: of the files hashed again, just the altered one is wrong.
  EXPECT_EQ(count_starting(capture, "[model][validation] hash_mismatch"), 1u);
  EXPECT_FALSE(cached(dir, c.file));
  // The page is told once. The second acquire further down must not raise this count.
  EXPECT_EQ(emitter->payloads("model://state-changed").size(), 1u);

  // The page now shows it damaged and offers the repair.
  auto state = module.service->state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->default_model_ready);
  for (const auto& item : state->models)
    if (item.id == "sensevoice-small") {
      EXPECT_FALSE(item.ready);
      // files_ready speaks for the model's own directory alone. With a damaged detector it stays
      // true while ready is false.
      EXPECT_EQ(item.files_ready, !c.own_directory);
      EXPECT_FALSE(item.check_failed);
      EXPECT_EQ(item.unready_parts, c.unready_parts);
    }
  EXPECT_FALSE(module.service->check_default_model()->ready);

  // The next task is refused before any engine is built, without a second
  // re-verification or event.
  auto again = module.slot->acquire(c.with_speaker);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), c.code);
  EXPECT_EQ(count_starting(capture, "[model][service] load_failed"), 1u);
  EXPECT_EQ(emitter->payloads("model://state-changed").size(), 1u);

  // The repair puts the catalogue's file back; the model loads again.
  fixture::install(root(), {c.directory});
  // Copying the one directory again is enough: neither the service nor the slot is rebuilt before
  // this load succeeds.
  EXPECT_TRUE(module.slot->acquire(c.with_speaker)) << c.file;
}

// Covers two files of the recogniser's own directory and one file each of the detector and the
// speaker model. The speaker case has to request the speaker engine, because a load without it
// would not read the damaged file.
INSTANTIATE_TEST_SUITE_P(
    Files, RottenModelTest,
    ::testing::Values(RotCase{"SenseVoiceSmall-onnx", "model.onnx", false, true, "411002", {}},
                      RotCase{"SenseVoiceSmall-onnx", "tokens.json", false, true, "411002", {}},
                      RotCase{std::string(transcription_models::kVadCatalogId), "model.onnx", false, false, "411011",
                              {"detector"}},
                      RotCase{std::string(transcription_models::kSpeakerCatalogId), "campplus_cn.onnx", true, false,
                              "411013", {"speaker"}}),
    [](const ::testing::TestParamInfo<RotCase>& param) {
      // GoogleTest accepts letters, digits and underscores in these names, and they must be
      // unique. The first case becomes SenseVoiceSm_model_onnx. The cast below matters because
      // isalnum is undefined for negative char values.
      std::string name = param.param.directory.substr(0, 12) + "_" + param.param.file;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Real engine factories that first wait until `arrivals` builds have started,
// so that every one of them has resolved the default before any fails.
struct MeetingAsr final : tc::AsrEngineFactory {
  // A latch counts down once and cannot be reset, so one instance serves a single meeting of as
  // many builds as its count.
  std::shared_ptr<std::latch> met;
  std::expected<std::shared_ptr<tc::AsrEngine>, tc::TranscribeCoreError> create_asr(tc::AsrEngineType t,
                                                                                 tc::AsrModelResources r,
                                                                                 bool flag) const override {
    // Blocks until the last expected build arrives. With fewer callers than the count it would
    // wait forever.
    met->arrive_and_wait();
    return tc::DefaultAsrEngineFactory().create_asr(std::move(t), std::move(r), flag);
  }
};

TEST_F(LoaderTest, TwoLoadsFailingTogetherReverifyOnce) {
  fixture::install_model(root(), "sensevoice-small");
  auto factories = EngineFactories::defaults();
  auto asr = std::make_shared<MeetingAsr>();
  // Two, one for each loading thread below.
  asr->met = std::make_shared<std::latch>(2);
  factories.asr = asr;
  auto module = state("sensevoice-small", factories);
  auto emitter = std::make_shared<fixture::RecordingEmitter>();
  module.service->set_state_emitter(emitter);
  ASSERT_TRUE(module.service->check_default_model()->ready);
  rot(root() / "SenseVoiceSmall-onnx" / "model.onnx", 0);

  test::LogCapture capture;
  std::optional<ModelError> first;
  std::optional<ModelError> second;
  {
    // Each thread writes its own variable, and the jthreads join at the end of the block, so both
    // results are complete before they are read.
    std::jthread a([&] { first = module.service->load().error(); });
    std::jthread b([&] { second = module.service->load().error(); });
  }
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->code(), "411002");
  EXPECT_EQ(second->code(), "411002");
  // Both loads log their failure and the damage, giving 2 and 2, but the file is hashed and found
  // wrong once and one event goes out. The load that comes second works from what the first has
  // found.
  EXPECT_EQ(count_starting(capture, "[model][service] load_failed"), 2u);
  EXPECT_EQ(count_starting(capture, "[model][validation] hash_mismatch"), 1u);
  EXPECT_EQ(count_starting(capture, "[model][service] model_damaged"), 2u);
  EXPECT_EQ(emitter->payloads("model://state-changed").size(), 1u);
}

}  // namespace
}  // namespace pmx::model
