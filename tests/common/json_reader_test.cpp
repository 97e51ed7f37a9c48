/*
 * Checks the strict JSON reader: text is parsed with duplicate keys and deep nesting refused, then
 * turned into typed values whose errors are compared word for word. Effort, RequestConfig and
 * Provider are sample types that plug into the reader through EnumNames and Traits, the way a real
 * record does. read_text() goes from text to value, read() starts from a Json already built, and
 * parse_strict() and parse_bounded() are tested on their own for the limits.
 */
#include "common/json_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/language.hpp"

namespace pmx::json {

enum class Effort { Default, Low, High };
template <>
struct EnumNames<Effort> {
  // The names stand in the order of the enumerators, which is what ties "low" to Effort::Low. The
  // same order shows in the "expected one of" error.
  static constexpr std::string_view type_name = "Effort";
  static constexpr std::array<std::string_view, 3> names = {"default", "low", "high"};
};

// A closed record with a defaulted tail, shaped like the request settings of a provider.
struct RequestConfig {
  // Read with defaulted() and a default of nullopt, so a missing key leaves it empty.
  std::optional<std::uint64_t> max_tokens;
  Effort effort = Effort::Default;
};
template <>
struct Traits<RequestConfig> {
  static Read<RequestConfig> read(const Json& v) {
    RequestConfig out;
    // Closed makes an unknown key an error, and the field names given to the calls below are the
    // ones that error lists as expected.
    RecordReader r(v, "RequestConfig", RecordReader::Closed);
    r.defaulted("max_tokens", out.max_tokens, std::nullopt);
    r.defaulted("effort", out.effort, Effort::Default);
    // The field calls return nothing to check here; a failure comes out of finish(), so the record
    // must not be used before it has succeeded.
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return out;
  }
};

// An open record with required, optional and defaulted fields.
struct Provider {
  std::string id;
  std::optional<std::string> preset_id;
  bool is_builtin = false;
  std::vector<std::string> models;
  RequestConfig config;
};
template <>
struct Traits<Provider> {
  static Read<Provider> read(const Json& v) {
    // The order of the calls below is also the order of the elements when the record is written as
    // an array, so moving one changes that form.
    Provider out;
    RecordReader r(v, "Provider");
    r.required("id", out.id);
    r.optional("preset_id", out.preset_id);
    // A default stands in for a missing key only. An explicit null is still read as a boolean and
    // refused, unlike preset_id above, where null means empty.
    r.defaulted("is_builtin", out.is_builtin, false);
    r.required("models", out.models);
    r.defaulted("config", out.config, RequestConfig{});
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return out;
  }
};

namespace {

// An input and the exact error it must give; the texts are compared whole, so rewording a message
// breaks these tests.
struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(ParseStrict, RefusesDuplicateKeysAtAnyDepth) {
  const ErrorCase cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":true,"c":1,"b":false}})", "duplicate field `b`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}], )").has_value() == false);  // trailing garbage
  // Keys are compared within one object only, so the two objects may both have a "k".
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])").has_value());
  EXPECT_FALSE(parse_strict("").has_value());
}

TEST(StrictTypes, ScalarsRefuseOtherJsonTypes) {
  // No conversion is made between JSON types: 1.0 is refused although it is a whole number, and so
  // is "5" in quotes.
  const ErrorCase cases[] = {
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = read_text<std::uint64_t>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ULL);
  EXPECT_FALSE(read_text<std::uint64_t>("18446744073709551616"));  // beyond u64 reads as a float
  // One past the largest u8. The number is still an integer, so the error is about its value,
  // whereas 2 to the power 64 above has already become a float.
  EXPECT_EQ(read_text<std::uint8_t>("256").error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_text<std::int64_t>("-7").value(), -7);
  EXPECT_EQ(read_text<std::string>("5").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_text<bool>("\"true\"").error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_text<std::vector<std::string>>("{}").error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_text<std::vector<std::string>>(R"(["a",1])").error(), "invalid type: integer `1`, expected a string");
  // The one widening allowed here: an integer is accepted where a double is wanted.
  EXPECT_DOUBLE_EQ(read_text<double>("2").value(), 2.0);
  // The outer value() unwraps the read, which succeeds; the optional inside it is what null leaves
  // empty.
  EXPECT_FALSE(read_text<std::optional<std::string>>("null").value().has_value());
}

TEST(Enums, ReadFromNameOrUnitObject) {
  EXPECT_EQ(read_text<TranscribeLanguage>(R"("yue")").value(), TranscribeLanguage::Yue);
  EXPECT_EQ(read_text<TranscribeLanguage>(R"("fil")").value(), TranscribeLanguage::Fil);
  EXPECT_EQ(read_text<TranscribeLanguage>(R"( { "ja" : null } )").value(), TranscribeLanguage::Ja);
  EXPECT_EQ(read_text<TranscribeLanguage>(R"({"zh":null})").value(), TranscribeLanguage::Zh);
  EXPECT_EQ(code(TranscribeLanguage::Zh), "zh");
  EXPECT_EQ(debug_name(TranscribeLanguage::Fil), "Fil");

  const std::string expected_all =
      "expected one of `auto`, `zh`, `en`, `yue`, `ja`, `ko`, `ar`, `de`, `fr`, `es`, `pt`, `id`, `it`, `ru`, "
      "`th`, `vi`, `tr`, `hi`, `ms`, `nl`, `sv`, `da`, `fi`, `pl`, `cs`, `fil`, `fa`, `el`, `ro`, `hu`, `mk`";
  // Names must match exactly: a capital letter, a region suffix and the empty string are all
  // unknown variants, with no fallback to auto.
  for (const char* bad : {"Auto", "zh-CN", "", "xx"}) {
    auto r = read<TranscribeLanguage>(Json(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), fmt::format("unknown variant `{}`, {}", bad, expected_all));
  }
  EXPECT_EQ(read_text<TranscribeLanguage>("1").error(), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_text<TranscribeLanguage>(R"({"ja":true})").error(),
            "invalid type: boolean `true`, expected unit variant");
  // The object form names one variant, so two keys are refused even though both are valid names.
  EXPECT_FALSE(read_text<TranscribeLanguage>(R"({"ja":null,"zh":null})"));
  EXPECT_EQ(read_text<Effort>(R"("max")").error(), "unknown variant `max`, expected one of `default`, `low`, `high`");
}

TEST(Records, FieldPresenceRules) {
  auto full = read_text<Provider>(
      R"({"id":"p1","preset_id":"x","is_builtin":true,"models":["m"],"config":{"max_tokens":5,"effort":"low"}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->preset_id.value(), "x");
  EXPECT_TRUE(full->is_builtin);
  EXPECT_EQ(full->config.max_tokens.value(), 5u);
  EXPECT_EQ(full->config.effort, Effort::Low);

  // Optional absent or null, defaulted absent, unknown keys skipped in an open record.
  auto minimal = read_text<Provider>(R"({"id":"p","preset_id":null,"models":[],"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->preset_id);
  EXPECT_FALSE(minimal->is_builtin);
  // The whole config key is missing, so this comes from the RequestConfig{} default and not from
  // reading a nested record.
  EXPECT_FALSE(minimal->config.max_tokens);

  // These cover, in turn, a missing key, null where a value is needed, errors from inside config,
  // a config that is no record, a repeated key and a top level that is no record. Errors from
  // config arrive unchanged, without the path to the field.
  const ErrorCase cases[] = {
      {R"({"models":[]})", "missing field `id`"},
      {R"({"id":null,"models":[]})", "invalid type: null, expected a string"},
      {R"({"id":"p","models":[],"is_builtin":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"p","models":[],"config":{"max_tokens":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"p","models":[],"config":{"max_tokens":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"p","models":[],"config":{"effort":"low","temp":1}})",
       "unknown field `temp`, expected `max_tokens` or `effort`"},
      {R"({"id":"p","models":[],"config":"x"})", "invalid type: string \"x\", expected struct RequestConfig"},
      {R"({"id":"p","id":"q","models":[]})", "duplicate field `id`"},
      {R"("p")", "invalid type: string \"p\", expected struct Provider"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Provider>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Records, PositionalArrays) {
  // Elements match the fields in the order Provider's reader asks for them: id, preset_id,
  // is_builtin, models, config. The null keeps preset_id's place, and the inner array is read the
  // same way as max_tokens 7 and effort high.
  auto r = read_text<Provider>(R"(["p", null, true, ["m1","m2"], [7, "high"]])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "p");
  EXPECT_TRUE(r->is_builtin);
  EXPECT_EQ(r->models.size(), 2u);
  EXPECT_EQ(r->config.effort, Effort::High);

  // Trailing defaulted fields may be left out.
  auto short_form = read_text<Provider>(R"(["p", "preset", false, []])");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->preset_id.value(), "preset");
  // Both fields have defaults, so even an empty array is a complete RequestConfig.
  EXPECT_EQ(read_text<RequestConfig>("[]").value().effort, Effort::Default);

  // A missing required or optional element, or one too many, fails.
  EXPECT_FALSE(read_text<Provider>(R"(["p", null, true])"));
  EXPECT_FALSE(read_text<Provider>(R"(["p"])"));
  // The record has two fields; the message gives the length found, 3.
  EXPECT_EQ(read_text<RequestConfig>(R"([1, "low", 3])").error(), "invalid length 3, expected fewer elements in array");
}

TEST(Records, FirstFailureFailsTheWholeDocument) {
  // The first provider is valid, yet the caller gets only the error of the second, never a
  // shortened list.
  auto r = read_text<std::vector<Provider>>(R"([{"id":"a","models":[]},{"id":"b","models":[1]}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace pmx::json

namespace pmx::json {
namespace {

// Wraps a 1 in the given number of layers: depth 2 gives [[1]] with brackets, or {"a":{"a":1}}
// with the object opener. The extra byte reserved is for the 1.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

// Outside input (a settings file, a server's answer) must not be able to
// exhaust the stack by nesting; a reasonable depth still reads.
TEST(ParseLimits, DeepNestingIsRefusedNotACrash) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    // Both depths are far more than the parser takes. The text is well formed, so the refusal can
    // only come from the nesting.
    for (const auto depth : {std::size_t{10'000}, std::size_t{1'000'000}}) {
      const auto text = nested(depth, open, close);
      auto strict = parse_strict(text);
      ASSERT_FALSE(strict) << open << depth;
      EXPECT_NE(strict.error().find("nested too deeply"), std::string::npos) << strict.error();
      EXPECT_FALSE(parse_bounded(text)) << open << depth;
    }
    // One layer below kMaxDepth must still parse, for arrays and objects alike, so the limit
    // cannot creep down unnoticed.
    EXPECT_TRUE(parse_strict(nested(kMaxDepth - 1, open, close)));
    EXPECT_TRUE(parse_bounded(nested(kMaxDepth - 1, open, close)));
  }
}

}  // namespace pmx::json

namespace pmx::json {

TEST(StrictTypes, PathsRefuseNulAndNonText) {
  EXPECT_EQ(read<std::filesystem::path>(Json("/home/u/a b.wav")).value(), std::filesystem::path("/home/u/a b.wav"));
  // The length 12 is given because the string has a NUL after "/tmp/x"; without it the constructor
  // would stop there and the test would read a valid path.
  EXPECT_FALSE(read<std::filesystem::path>(Json(std::string("/tmp/x\0/../y", 12))));
  EXPECT_FALSE(read<std::filesystem::path>(Json(5)));
  // One bad element refuses the whole list, even after a good one.
  const auto list = read<std::vector<std::filesystem::path>>(Json::array({"/a", std::string("/b\0", 3)}));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("without NUL"), std::string::npos) << list.error();
}

}  // namespace pmx::json
