/*
 * Builds the model catalogue from two constant tables, one row per model and one row per file,
 * joined by the model's position. Hub addresses and account names come from HubConfig, which
 * starts from build-time values and lets environment variables replace them.
 * Catalog::from_environment chooses between the built-in file rows and a JSON test catalogue; both
 * routes take ids, repositories and mirrors from kEntries and form primary addresses with the same
 * function. A test catalogue is checked as it is converted, and the first problem rejects it as a
 * whole.
 */
#include "model/catalog.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/test_variables.hpp"

namespace pmx::model {
namespace {

enum class Account { Upstream, Catalog, CatalogMirror, Whisper, None };

struct EntrySpec {
  std::string_view id;
  Account primary;
  std::string_view repository;
  Account mirror;
  // One revision covers the whole mirror repository, while on the primary hub each file has a
  // revision of its own.
  std::string_view mirror_revision;
};

// The revision, size and digest of a row describe one and the same content, so they have to be
// changed together.
struct FileSpec {
  std::size_t entry;  // 1-based, as in the table
  std::string_view name;
  std::string_view revision;
  std::uint64_t size;
  std::string_view sha256;
};

// The order is part of the data: FileSpec::entry counts positions here, and a test catalogue must
// list the same ids in the same sequence. Inserting or moving a row means renumbering kFiles. Two
// rows may share a repository, as the two whisper.cpp models do; their file rows tell them apart.
// The contextual model has no mirror, so its mirror revision is empty.
constexpr std::array<EntrySpec, 11> kEntries{{
    {"speech_fsmn_vad_zh-cn-16k-common-onnx", Account::Upstream, "speech_fsmn_vad_zh-cn-16k-common-onnx",
     Account::CatalogMirror, "dc098f45d01a4f3472cffec4d340f4878b9daf28"},
    {"punc_ct-transformer_zh-cn-common-vocab272727-onnx", Account::Upstream,
     "punc_ct-transformer_zh-cn-common-vocab272727-onnx", Account::CatalogMirror,
     "910b155725c8a5e887409fe6ec1d269fd308680d"},
    {"speech_campplus_sv_zh-cn_16k-common-onnx", Account::Catalog, "speech_campplus_sv_zh-cn_16k-common-onnx",
     Account::CatalogMirror, "9e2c291be23cd989a4c00474d4f03f2689824d66"},
    {"speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx", Account::Upstream,
     "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx", Account::CatalogMirror,
     "f2bfd53f85ebe02d23d7fece5b952d13a280e6f4"},
    {"speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", Account::Upstream,
     "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", Account::CatalogMirror,
     "96c60972f171256d535e356de64c77cfecb8ce0d"},
    {"speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx", Account::Upstream,
     "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx", Account::None, {}},
    {"SenseVoiceSmall-onnx", Account::Upstream, "SenseVoiceSmall-onnx", Account::CatalogMirror,
     "853fd238f8aac87286c2e1b700945986cea1dba1"},
    {"qwen3-asr-0.6b-q6-k", Account::Catalog, "Qwen3-ASR-0.6B-GGUF", Account::CatalogMirror,
     "ba38e950bf0da3b401e95af3bf6ebff8779bd841"},
    {"qwen3-asr-1.7b-q5-k-m", Account::Catalog, "Qwen3-ASR-1.7B-GGUF", Account::CatalogMirror,
     "8ba865011487173083c2d908e6a922f01ed9e6aa"},
    {"whisper-small-q5-1", Account::Catalog, "whisper.cpp", Account::Whisper,
     "5359861c739e955e79d9a303bcbc70fb988958b1"},
    {"whisper-large-v3-turbo-q5-0", Account::Catalog, "whisper.cpp", Account::Whisper,
     "5359861c739e955e79d9a303bcbc70fb988958b1"},
}};

// Rows of one entry may name different revisions, as the four files of entry 1 do. The same digest
// may also stand under several entries, as with am.mvn in 4 to 7; each row still forms its own
// address. Extra rows beyond the array size do not compile, but missing ones become zeroed rows
// with entry 0, which match no model and are skipped without notice.
constexpr std::array<FileSpec, 30> kFiles{{
    {1, "config.yaml", "60b33f725eb866acee2a4fce6f8d73ab4276ca6b", 1215,
     "96dd96779c8200123ad15f5230783c862e8c99d1805e89c9394635514d5a243d"},
    {1, "am.mvn", "9e08ccbfe15c79d0f4b41247c5ed4266031ac362", 8040,
     "6820fef9687708c4fc3fab2530179c8fcea6262daa25514380056cd8f6eb1754"},
    {1, "configuration.json", "bdaa7c49489f31282c1c17a3b86e2c80e40f8d30", 598,
     "f62fcbcebbaade798714b34c521cad87d869ee6a327ceed948e01ff2336bbfc0"},
    {1, "model_quant.onnx", "f436483dfd1bf3eb1b410133ff86ecc9e10abc4a", 506744,
     "5289eb2aa3c9af2d7a4284bcfa7c3ceb81d360814ed4203239b6c5d0569da8a1"},
    {2, "config.yaml", "c9d8ba523014110650428e422a4975343193975c", 810,
     "a56ec10925b06fa976ad51af373396be2b13e1eb8dc62a5426b5adebaba7071d"},
    {2, "tokens.json", "c9d8ba523014110650428e422a4975343193975c", 4207480,
     "c960ab87bccea4aa15cf49a59f71973c2c330b46668048cd8da253749ec71ee3"},
    {2, "model_quant.onnx", "8f239ff78c6267c4d859233e7eb3bbdb68c61824", 282752912,
     "e6cd8399bf7d0e75f8d9af4a107310e1968ecab1d50135e765b8f0265b27a83d"},
    {3, "campplus_cn.onnx", "44455649781c3d9df67b322241ddd213cb9a3170", 28223556,
     "a764f5ca3240b52c35e1539f414b5f787d6c3615ceb8fe0bc40c101c50eec7f7"},
    {4, "config.yaml", "81fccf72866ff54325d7376567e0ebc5947862f3", 2509,
     "bfd424b9f61846aac63591e96fe24d66b35f4643bddcb4b9bb759db8f987ab79"},
    {4, "tokens.json", "81fccf72866ff54325d7376567e0ebc5947862f3", 93676,
     "2b20c2b12572d682afff84ce1c8d560f67b8b32a4c1f21567411d141ed352127"},
    {4, "am.mvn", "4e7b8ca7e8694907b38701fa7b142246994e7793", 11203,
     "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
    {4, "model_quant.onnx", "7162433de474912574f9d03122263776db5b046a", 238380216,
     "c3a06538f867c8e3d9bb9c9e1b44b126a50d732862f6c428b1b5896ee9be65c5"},
    {5, "config.yaml", "6d44621edaa1fddb25308a8b0c925a331b0f427f", 2742,
     "a6b9d5d7beabf5e7a0bec0f9e976c78260869559edcddeef27e3ff78b727ec4f"},
    {5, "tokens.json", "6d44621edaa1fddb25308a8b0c925a331b0f427f", 170601,
     "9c72487c10c0dcfe6411d3c78af2a467a45b912c782448be0fc726c39d91389c"},
    {5, "am.mvn", "9da0c8aa35973676095ce00bfa95809f3b3bcdd3", 11203,
     "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
    {5, "model_quant.onnx", "25ec8ad66337367f8651dfadbfdac55fbabf2c7a", 241696870,
     "f118e1f1237365d475caf4ec8883e84f589f02f7faeaa7da7743ce47b18e5443"},
    {6, "config.yaml", "0e8b6a277734182ed17edb1302051dc40295622e", 2532,
     "1d9057edeaba9e131cb98f26011606497cf3af187d8943525ddb5ee36c836b1b"},
    {6, "tokens.json", "0e8b6a277734182ed17edb1302051dc40295622e", 93676,
     "2b20c2b12572d682afff84ce1c8d560f67b8b32a4c1f21567411d141ed352127"},
    {6, "am.mvn", "1c4c4d2ee95dfc59aa7efa3bacce6b72af4622bc", 11203,
     "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
    {6, "model_quant.onnx", "8f0881c891ceba7360e215b04e54cad564a68c41", 871251660,
     "f404e6eb532b54fd95761e2b4be4ed1998e8cff3cb3b930a9bee1f2d556e5035"},
    {6, "model_eb.onnx", "8f0881c891ceba7360e215b04e54cad564a68c41", 25618359,
     "d31446a5af664291a2922cca253a4200a523f347d6fc3cb1bff356bf60a116b6"},
    {6, "seg_dict", "1c4c4d2ee95dfc59aa7efa3bacce6b72af4622bc", 8287834,
     "59a2ef803a3f1648ad03a2e1480db1c1ee0c0d7dc4ef4dbd16cea33944329022"},
    {7, "config.yaml", "4e95991ddb34c70e9b94f026d62ac82a9d941ae1", 1855,
     "f71e239ba36705564b5bf2d2ffd07eece07b8e3f2bbf6d2c99d8df856339ac19"},
    {7, "tokens.json", "4e95991ddb34c70e9b94f026d62ac82a9d941ae1", 352064,
     "a2594fc1474e78973149cba8cd1f603ebed8c39c7decb470631f66e70ce58e97"},
    {7, "am.mvn", "4e95991ddb34c70e9b94f026d62ac82a9d941ae1", 11203,
     "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
    {7, "model_quant.onnx", "4e95991ddb34c70e9b94f026d62ac82a9d941ae1", 241216270,
     "21dc965f689a78d1604717bf561e40d5a236087c85a95584567835750549e822"},
    {8, "Qwen3-ASR-0.6B-Q6_K.gguf", "90794cdc31365a693bda3f1dedd01d503b0e4064", 690417824,
     "3b051f108f03c0c91bbe1a3b2c1ee15e3ed51e4caec2a48751b01f2a21441cc3"},
    {9, "Qwen3-ASR-1.7B-Q5_K_M.gguf", "9cc6493b1a2ea6c538c59e1be6a1c771b5872917", 1517290464,
     "034c557fe92ff8fcd9a9c041cbdaad347be0a86a58d3a348f63cf3f0180879d0"},
    {10, "ggml-small-q5_1.bin", "37f055bc1d63ab3f4d298161367d8e67e637aeb3", 190085487,
     "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
    {11, "ggml-large-v3-turbo-q5_0.bin", "c19fd0eed7ba7b9a2d5ab71110d3779bbb953f35", 574041195,
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
}};

// Returns a reference into hubs, so hubs must outlive its use.
const std::string& account(const HubConfig& hubs, Account which) {
  // Static because the function returns a reference; a local string would be gone by the time the
  // caller reads it.
  static const std::string none;
  switch (which) {
    case Account::Upstream: return hubs.account_upstream;
    case Account::Catalog: return hubs.account_catalog;
    case Account::CatalogMirror: return hubs.account_catalog_mirror;
    case Account::Whisper: return hubs.account_whisper;
    case Account::None: return none;
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new enumerator is not handled.
  return none;
}

std::optional<std::string> mirror_base(const HubConfig& hubs, const EntrySpec& entry) {
  if (entry.mirror == Account::None) return std::nullopt;
  // Ends at the revision without a slash; whoever appends a file name has to add the separator.
  return fmt::format("{}/{}/{}/resolve/{}", hubs.mirror_hub, account(hubs, entry.mirror), entry.repository,
                     entry.mirror_revision);
}

// An empty variable counts as unset, so it cannot blank out a hub or an account.
std::string env_or(const char* name, std::string fallback) {
  const char* value = test_variable(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

// Carries a revision rather than an address: the address is still formed from the configured hub
// and the built-in repository.
struct TestFile {
  std::string name;
  std::string revision;
  std::uint64_t size = 0;
  std::string sha256;
};

struct TestModel {
  std::string id;
  std::vector<TestFile> files;
};

struct TestCatalog {
  std::vector<TestModel> models;
};

}  // namespace
}  // namespace pmx::model

namespace pmx::json {
// The three readers stand innermost first. A specialisation has to be declared before code that
// would instantiate it, and reading the "files" and "models" lists needs the readers of their
// elements. The types are complete by then because the model namespace is closed above and
// reopened below.
template <>
struct Traits<model::TestFile> {
  // Reads the fields only; names and digests are checked later in with_test_files, where the error
  // can name the catalogue file.
  static Read<model::TestFile> read(const Json& v) {
    model::TestFile out;
    RecordReader r(v, "CatalogFile", RecordReader::Closed);
    r.required("name", out.name);
    r.required("revision", out.revision);
    r.required("size", out.size);
    r.required("sha256", out.sha256);
    return r.finish(std::move(out));
  }
};
template <>
struct Traits<model::TestModel> {
  static Read<model::TestModel> read(const Json& v) {
    model::TestModel out;
    RecordReader r(v, "CatalogModel", RecordReader::Closed);
    r.required("id", out.id);
    r.required("files", out.files);
    return r.finish(std::move(out));
  }
};
template <>
struct Traits<model::TestCatalog> {
  static Read<model::TestCatalog> read(const Json& v) {
    model::TestCatalog out;
    RecordReader r(v, "Catalog", RecordReader::Closed);
    r.required("models", out.models);
    return r.finish(std::move(out));
  }
};
}  // namespace pmx::json

namespace pmx::model {

// The values are matched to the HubConfig fields by position. All six are strings, so a swapped
// pair would compile and send downloads to the wrong account.
HubConfig HubConfig::build_defaults() {
  return {PMX_MODEL_PRIMARY_HUB,   PMX_MODEL_MIRROR_HUB,           PMX_MODEL_ACCOUNT_UPSTREAM,
          PMX_MODEL_ACCOUNT_CATALOG, PMX_MODEL_ACCOUNT_CATALOG_MIRROR, PMX_MODEL_ACCOUNT_WHISPER};
}

HubConfig HubConfig::from_environment() {
  // Each variable replaces its own field and no other, so setting the mirror hub alone leaves the
  // primary hub and the accounts at their build values.
  HubConfig hubs = build_defaults();
  // The current value is moved out as the fallback and comes back as the result when the variable
  // gives nothing, so the field is filled again by the assignment.
  hubs.primary_hub = env_or("PMX_MODEL_PRIMARY_HUB", std::move(hubs.primary_hub));
  hubs.mirror_hub = env_or("PMX_MODEL_MIRROR_HUB", std::move(hubs.mirror_hub));
  hubs.account_upstream = env_or("PMX_MODEL_ACCOUNT_UPSTREAM", std::move(hubs.account_upstream));
  hubs.account_catalog = env_or("PMX_MODEL_ACCOUNT_CATALOG", std::move(hubs.account_catalog));
  hubs.account_catalog_mirror = env_or("PMX_MODEL_ACCOUNT_CATALOG_MIRROR", std::move(hubs.account_catalog_mirror));
  hubs.account_whisper = env_or("PMX_MODEL_ACCOUNT_WHISPER", std::move(hubs.account_whisper));
  return hubs;
}

// The parts are inserted as they are, without percent-encoding, so they must already be fit for a
// URL. The revision and the file name travel as query parameters here, unlike the mirror form,
// where the revision is part of the path.
std::string primary_url(std::string_view hub, std::string_view account_name, std::string_view repository,
                        std::string_view revision, std::string_view name) {
  return fmt::format("{}/api/v1/models/{}/{}/repo?Revision={}&FilePath={}", hub, account_name, repository, revision,
                     name);
}

bool is_plain_file_name(std::string_view name) {
  // The emptiness test must come first, because front() on an empty view is undefined. Refusing a
  // leading dot covers ".", ".." and hidden names at once: "am.mvn" passes, while "../x", ".part"
  // and "a/b" do not.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Uppercase digits are refused, so an accepted digest has the same form as those in the built-in
// table.
bool is_sha256_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Catalog Catalog::builtin(const HubConfig& hubs) {
  Catalog catalog;
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    const EntrySpec& entry = kEntries[i];
    // Starts with an empty file list; the loop below fills it. The mirror base is set once for the
    // model, as its files share it.
    CatalogModel model{std::string(entry.id), {}, mirror_base(hubs, entry)};
    for (const FileSpec& file : kFiles) {
      // The table counts from 1 and the loop from 0: i = 0 collects the four rows of entry 1, in
      // table order.
      if (file.entry != i + 1) continue;
      // Filled by position as name, address, digest, size. FileSpec keeps the size before the
      // digest, so the two orders differ.
      model.files.push_back({std::string(file.name),
                             primary_url(hubs.primary_hub, account(hubs, entry.primary), entry.repository,
                                         file.revision, file.name),
                             std::string(file.sha256), file.size});
    }
    catalog.models_.push_back(std::move(model));
  }
  return catalog;
}

std::expected<Catalog, ModelError> Catalog::with_test_files(const HubConfig& hubs, const std::filesystem::path& file) {
  // Puts the path of the catalogue file in front of each reason, so a failure shows which file
  // caused it.
  const auto fail = [&](const std::string& why) {
    return std::unexpected(ModelError::operation(fmt::format("model catalogue {}: {}", file.string(), why)));
  };
  auto text = fs::read_file(file);
  if (!text) return fail(text.error().message());
  auto read = json::read_text<TestCatalog>(*text);
  if (!read) return fail(read.error());
  // Must come before the loop, which indexes the given models by the built-in position. The number
  // in the message is fixed text and has to follow the size of kEntries.
  if (read->models.size() != kEntries.size()) return fail("expected 11 models");

  Catalog catalog;
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    const EntrySpec& entry = kEntries[i];
    const TestModel& given = read->models[i];
    // A malformed id gets its own message with the offending text quoted; the comparison below
    // names only the position and the id expected there.
    if (!is_plain_file_name(given.id)) return fail("invalid model id " + debug_quoted(given.id));
    // Positions are reported from 1: a wrong id in the first place reads "model 1 must be"
    // followed by the built-in id.
    if (given.id != entry.id) return fail(fmt::format("model {} must be {}", i + 1, entry.id));
    // Id and mirror come from the built-in entry, so the test catalogue replaces nothing but the
    // file list. An empty list is accepted and gives a model without files.
    CatalogModel model{std::string(entry.id), {}, mirror_base(hubs, entry)};
    for (const TestFile& f : given.files) {
      // The name is used both as a file name inside the model directory and in the address, so it
      // is checked before either is formed.
      if (!is_plain_file_name(f.name)) return fail("invalid file name " + debug_quoted(f.name));
      if (!is_sha256_hex(f.sha256)) return fail(fmt::format("invalid digest of {}", f.name));
      model.files.push_back({f.name,
                             primary_url(hubs.primary_hub, account(hubs, entry.primary), entry.repository, f.revision,
                                         f.name),
                             f.sha256, f.size});
    }
    catalog.models_.push_back(std::move(model));
  }
  // Reached only when each model and file has passed; an early return drops the half-built
  // catalogue.
  return catalog;
}

std::expected<Catalog, ModelError> Catalog::from_environment(const HubConfig& hubs) {
  const char* file = test_variable("PMX_MODEL_CATALOG");
  // Unset and empty both select the built-in catalogue. Once a file is named, a failure to read or
  // check it is returned, with no fall back to the built-in one.
  if (!file || !*file) return builtin(hubs);
  return with_test_files(hubs, file);
}

// The pointer refers to an element of this catalogue, so it must not be used after the Catalog is
// destroyed or assigned to. In particular, do not call this on a temporary and keep the result.
std::expected<const CatalogModel*, ModelError> Catalog::find_model(std::string_view id) const {
  for (const CatalogModel& model : models_)
    if (model.id == id) return &model;
  return std::unexpected(ModelError::unknown_model(std::string(id)));
}

}  // namespace pmx::model
