/*
 * These tests check the model catalogue, from its built-in table to the replacement a test file
 * can supply. The catalogue's entries are directories of downloadable files, looked up by
 * directory id. The transcription table beside it is looked up by ids of its own and names the
 * directories that each of its rows requires. Hub addresses come from a configuration passed in or
 * read from the environment, so most tests build on the fixture's fixed hubs and compare whole
 * URLs. The later tests write JSON to a scratch folder and check that one bad entry refuses the
 * whole catalogue, and with it the module state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "model/catalog.hpp"
#include "model/model_test_support.hpp"
#include "model/module_state.hpp"
#include "model/transcription_models.hpp"

namespace pmx::model {
namespace {

namespace tm = transcription_models;

// Counts and total size are pinned together, so adding, dropping or resizing an entry fails here
// until the numbers are updated on purpose.
TEST(Catalog, BuiltInTableHasElevenEntriesAndThirtyPinnedFiles) {
  const Catalog catalog = Catalog::builtin(fixture::test_hubs());
  ASSERT_EQ(catalog.models().size(), 11u);
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // Only lower-case digits match. The refusal test further down holds file-supplied digests to the
  // same rule.
  const std::regex hex("^[0-9a-f]{64}$");
  for (const CatalogModel& model : catalog.models()) {
    for (const CatalogFile& file : model.files) {
      ++files;
      bytes += file.size;
      EXPECT_TRUE(std::regex_match(file.sha256, hex)) << file.name;
      // The URL must end in the plain file name, so a name that needed percent-encoding would fail
      // this check.
      EXPECT_TRUE(file.url.ends_with("&FilePath=" + file.name)) << file.url;
    }
    // Exactly one entry, index 5, has no mirror. The comparison works both ways: the other ten
    // must have one and this one must not. The id check after the loop ties the index to a model,
    // so reordering the table shows up.
    EXPECT_EQ(model.mirror_base.has_value(), model.id != catalog.models()[5].id) << model.id;
  }
  EXPECT_EQ(files, 30u);
  EXPECT_EQ(bytes, 4'914'752'001u);
  EXPECT_EQ(catalog.models()[5].id, "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx");
}

TEST(Catalog, AddressesComeFromTheHubConfiguration) {
  const Catalog catalog = Catalog::builtin(fixture::test_hubs());
  const CatalogModel& whisper = *catalog.find_model("whisper-small-q5-1").value();
  ASSERT_EQ(whisper.files.size(), 1u);
  EXPECT_EQ(whisper.files[0].url,
            "https://primary.test/api/v1/models/cat/whisper.cpp/repo?Revision=37f055bc1d63ab3f4d298161367d8e67e637aeb3"
            "&FilePath=ggml-small-q5_1.bin");
  // The mirror address is the base plus "/" plus the file name. Its revision differs from the
  // primary hub's for the same file, so the two hubs are pinned separately.
  EXPECT_EQ(*whisper.mirror_base + "/" + whisper.files[0].name,
            "https://mirror.test/wh/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin");

  const CatalogModel& vad = *catalog.find_model("speech_fsmn_vad_zh-cn-16k-common-onnx").value();
  EXPECT_EQ(vad.files[0].url,
            "https://primary.test/api/v1/models/up/speech_fsmn_vad_zh-cn-16k-common-onnx/repo?Revision="
            "60b33f725eb866acee2a4fce6f8d73ab4276ca6b&FilePath=config.yaml");
  EXPECT_EQ(*vad.mirror_base,
            "https://mirror.test/catm/speech_fsmn_vad_zh-cn-16k-common-onnx/resolve/dc098f45d01a4f3472cffec4d340f4878b9daf28");
  // Directory id and repository differ for the GGUF and whisper entries.
  EXPECT_NE(catalog.find_model("qwen3-asr-0.6b-q6-k").value()->files[0].url.find("/cat/Qwen3-ASR-0.6B-GGUF/"),
            std::string::npos);
}

TEST(Catalog, HubEnvironmentOverridesTheBuildDefaults) {
  ::setenv("PMX_MODEL_PRIMARY_HUB", "http://127.0.0.1:9", 1);
  ::setenv("PMX_MODEL_ACCOUNT_WHISPER", "someone", 1);
  // The variables are set only around this call and removed before any check, so the values must
  // already be held in the result and later tests in the process don't inherit them.
  const HubConfig hubs = HubConfig::from_environment();
  ::unsetenv("PMX_MODEL_PRIMARY_HUB");
  ::unsetenv("PMX_MODEL_ACCOUNT_WHISPER");
  EXPECT_EQ(hubs.primary_hub, "http://127.0.0.1:9");
  EXPECT_EQ(hubs.account_whisper, "someone");
  // No variable is set for the mirror here, so it has to fall back to the build default.
  EXPECT_EQ(hubs.mirror_hub, HubConfig::build_defaults().mirror_hub);
}

TEST(Catalog, LookupsAreExact) {
  const Catalog catalog = Catalog::builtin(fixture::test_hubs());
  // The two flags are separate because the two lookups use different ids: "sensevoice-small" is a
  // table row, while "SenseVoiceSmall-onnx" is the directory it needs. One id in the list is valid
  // in both.
  struct Case {
    std::string_view id;
    bool in_catalog;
    bool in_table;
  };
  // The near misses cover the empty id, a change of case and a trailing space. None may be trimmed
  // or folded into a match.
  for (const Case c : {Case{"", false, false}, Case{"SenseVoice-Small", false, false},
                       Case{"sensevoice-small", false, true}, Case{"SenseVoiceSmall-onnx", true, false},
                       Case{"qwen3-asr-0.6b-q6-k", true, true}, Case{"paraformer-large-zh-cn-contextual", false, true},
                       Case{"whisper-small-q5-1 ", false, false}}) {
    auto entry = catalog.find_model(c.id);
    EXPECT_EQ(entry.has_value(), c.in_catalog) << c.id;
    if (!entry) {
      EXPECT_EQ(entry.error().kind(), ModelError::Kind::UnknownModel);
      // The error carries the id exactly as it was asked for, including an empty one.
      EXPECT_EQ(entry.error().model_id(), c.id);
    }
    auto row = tm::find_asr_model(c.id);
    EXPECT_EQ(row.has_value(), c.in_table) << c.id;
    if (!row) {
      EXPECT_EQ(row.error().code(), "411001");
    }
  }
}

TEST(Catalog, RequiredDirectoriesAndLanguagesFollowTheKind) {
  // A model's own directory comes first, then the shared ones. The SenseVoice row needs no
  // punctuation directory, whereas the Paraformer row below lists one between voice detection and
  // speaker models.
  EXPECT_EQ(tm::required_models(*tm::find_asr_model("sensevoice-small")),
            (std::vector<std::string_view>{"SenseVoiceSmall-onnx", "speech_fsmn_vad_zh-cn-16k-common-onnx",
                                           "speech_campplus_sv_zh-cn_16k-common-onnx"}));
  EXPECT_EQ(tm::required_models(*tm::find_asr_model("paraformer-large-en")),
            (std::vector<std::string_view>{"speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx",
                                           "speech_fsmn_vad_zh-cn-16k-common-onnx",
                                           "punc_ct-transformer_zh-cn-common-vocab272727-onnx",
                                           "speech_campplus_sv_zh-cn_16k-common-onnx"}));
  EXPECT_EQ(tm::all().size(), 8u);
  // An empty list is a valid answer for this kind, not a lookup failure.
  EXPECT_TRUE(tm::languages(AsrModelKind::ParaformerChinese).empty());
  EXPECT_EQ(tm::languages(AsrModelKind::SenseVoice).size(), 6u);
  EXPECT_EQ(tm::languages(AsrModelKind::Qwen3Asr).size(), 31u);
  // The small Whisper kind offers 30 languages and the large one 31; Yue is checked as absent from
  // the smaller list.
  const auto small = tm::languages(AsrModelKind::WhisperSmall);
  EXPECT_EQ(small.size(), 30u);
  EXPECT_EQ(std::find(small.begin(), small.end(), TranscribeLanguage::Yue), small.end());
  EXPECT_EQ(tm::languages(AsrModelKind::WhisperLargeV3Turbo).size(), 31u);
}

// Only the file lists come from the test data. The URLs must still be built from the configured
// hubs, which the prefix check shows.
TEST(TestCatalog, ReplacesTheFileListsKeepingTheAddresses) {
  const auto catalog = fixture::test_catalog();
  ASSERT_EQ(catalog->models().size(), 11u);
  const CatalogModel& sensevoice = *catalog->find_model("SenseVoiceSmall-onnx").value();
  ASSERT_FALSE(sensevoice.files.empty());
  EXPECT_TRUE(sensevoice.files[0].url.starts_with("https://primary.test/api/v1/models/up/SenseVoiceSmall-onnx/repo?"));
  EXPECT_EQ(catalog->find_model("speech_campplus_sv_zh-cn_16k-common-onnx").value()->files.size(), 1u);
}

// Builds a catalogue with one single-file entry per built-in model, in built-in order. The id and
// name arguments affect only entry 0, the digest affects all entries. Text is pasted in without
// JSON escaping, so arguments must not contain quotes or backslashes.
std::string valid_models_json(std::string_view first_id, std::string_view first_name, std::string_view digest) {
  std::string out = "{\"models\":[";
  const Catalog builtin = Catalog::builtin(fixture::test_hubs());
  for (std::size_t i = 0; i < builtin.models().size(); ++i) {
    if (i) out += ",";
    const std::string id = i == 0 ? std::string(first_id) : builtin.models()[i].id;
    out += "{\"id\":\"" + id + "\",\"files\":[{\"name\":\"" + std::string(i == 0 ? first_name : "f") +
           "\",\"revision\":\"r\",\"size\":1,\"sha256\":\"" + std::string(digest) + "\"}]}";
  }
  return out + "]}";
}

TEST(TestCatalog, RefusesNamesThatLeaveTheirDirectoryAndBadDigests) {
  const std::string good_digest(64, 'a');
  const std::string vad = "speech_fsmn_vad_zh-cn-16k-common-onnx";
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  // Most rows change one argument of the valid call, so a wrong verdict points at one rule. The
  // last three replace the whole text to test parsing and structure.
  const std::vector<Case> cases{
      {"valid", valid_models_json(vad, "config.yaml", good_digest), true},
      {"climbing id", valid_models_json("../x", "config.yaml", good_digest), false},
      {"climbing name", valid_models_json(vad, "../x", good_digest), false},
      {"nested name", valid_models_json(vad, "a/b", good_digest), false},
      {"hidden name", valid_models_json(vad, ".verified.json", good_digest), false},
      {"empty name", valid_models_json(vad, "", good_digest), false},
      {"upper-case digest", valid_models_json(vad, "config.yaml", std::string(64, 'A')), false},
      {"short digest", valid_models_json(vad, "config.yaml", std::string(63, 'a')), false},
      {"other id", valid_models_json("vad", "config.yaml", good_digest), false},
      {"not JSON", "{", false},
      {"ten models", "{\"models\":[]}", false},
      {"doubled key", "{\"models\":[],\"models\":[]}", false},
  };
  pmx::test::ScratchDir dir("catalog");
  for (const Case& c : cases) {
    const auto file = dir / "catalog.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the catalogue reads the file. Opening it also truncates what the previous case wrote.
    std::ofstream(file) << c.text;
    auto read = Catalog::with_test_files(fixture::test_hubs(), file);
    EXPECT_EQ(read.has_value(), c.ok) << c.what;
    if (!read) {
      // Malformed JSON, bad names and bad digests all share this one code, so the label is what
      // tells the cases apart.
      EXPECT_EQ(read.error().code(), "411900") << c.what;
    }
  }
}

TEST(TestCatalog, ABadCatalogueFailsTheModuleState) {
  pmx::test::ScratchDir dir("catalog");
  std::ofstream(dir / "bad.json") << valid_models_json("../x", "config.yaml", std::string(64, 'a'));
  ::setenv("PMX_MODEL_CATALOG", (dir / "bad.json").c_str(), 1);
  // The catalogue path reaches this call through the environment variable, which is why it is set
  // just before and removed straight after, ahead of the assertions that could leave the test
  // early.
  auto state = ModelModuleState::create(fixture::settings_in(dir.path(), dir / "models"), std::nullopt);
  ::unsetenv("PMX_MODEL_CATALOG");
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().debug().starts_with("OperationFailed { detail: ")) << state.error().debug();
}

}  // namespace
}  // namespace pmx::model
