/*
 * Turns YAML text into a Config, or into an error string that says which part failed.
 * load_config() reads the file and hands its text to parse_config(), which takes the root mapping
 * and passes its two sections to read_frontend() and read_model(). Both collect their entries with
 * members() and fetch fields through required() or optional(), which apply a reader for the wanted
 * type. The first error ends the parse and travels up, gaining context on the way; keys that no
 * field asks for are ignored. read_model() also needs the source text, because the parsed node
 * does not show how a null was written.
 */
#include "transcribe_core/model/config_loader.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

#include "common/log.hpp"
#include "transcribe_core/model/tokens.hpp"
#include "transcribe_core/model/yaml_support.hpp"

namespace pmx::transcribe_core {

namespace {

using yaml::at;
using yaml::describe;
using yaml::invalid_type;

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::config_loader";

// Wider than 64 bits so that read_integer() can hold values above the u64 maximum and compare
// them. __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

template <class T>
using Read = std::expected<T, std::string>;

// Gives the name shown in error texts. Every type other than the two unsigned ones is called i32,
// so a new integer type needs its own branch.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else return "i32";
}

// yaml-cpp tags quoted scalars with "!", so "16000" in quotes is text and is refused as a number.
bool is_plain_scalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() != "!"; }

template <class T>
Read<T> read_integer(const YAML::Node& node) {
  if (!is_plain_scalar(node)) return std::unexpected(invalid_type(node, type_name<T>()));
  std::string_view s = node.Scalar();
  const bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only decimal digits may follow the sign, so 0x10, 1_000 and 1.0 are type errors, while a
  // well-formed number that is too large gets the range error below.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(invalid_type(node, type_name<T>()));
  u128 magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Stopping just above 2^64 keeps long digit strings from overflowing u128. The value is
    // already too large for every type read here, so the range checks still refuse it.
    if (magnitude > (static_cast<u128>(1) << 64)) break;
  }
  const auto out_of_range = [&] {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}{}", s, type_name<T>(), at(node)));
  };
  if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further: for i32, -2147483648 passes and 2147483648 does not.
    const auto limit = negative ? static_cast<u128>(std::numeric_limits<T>::max()) + 1
                                : static_cast<u128>(std::numeric_limits<T>::max());
    if (magnitude > limit) return out_of_range();
    // Negates in 64 bits, because the magnitude 2147483648 does not fit in an i32 before its sign
    // is applied.
    return negative ? static_cast<T>(-static_cast<std::int64_t>(magnitude)) : static_cast<T>(magnitude);
  } else {
    // -0 is accepted as zero for unsigned types; any other negative number is out of range.
    if (negative && magnitude != 0) return out_of_range();
    if (magnitude > std::numeric_limits<T>::max()) return out_of_range();
    return static_cast<T>(magnitude);
  }
}

Read<float> read_float(const YAML::Node& node) {
  if (!is_plain_scalar(node)) return std::unexpected(invalid_type(node, "f32"));
  std::string s = node.Scalar();
  // YAML writes infinity and not-a-number with a leading dot, which from_chars does not read, so
  // these spellings are matched first.
  if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == "+.Inf") return std::numeric_limits<float>::infinity();
  if (s == "-.inf" || s == "-.Inf") return -std::numeric_limits<float>::infinity();
  if (s == ".nan" || s == ".NaN") return std::numeric_limits<float>::quiet_NaN();
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // from_chars also accepts the bare words inf and nan. The search for their letters refuses them,
  // since YAML treats them as plain strings.
  if (body.empty() || ec == std::errc::invalid_argument || end != body.data() + body.size() ||
      body.find_first_of("iInN") != std::string_view::npos) {
    return std::unexpected(invalid_type(node, "f32"));
  }
  return static_cast<float>(d);
}

// Takes quoted and plain scalars alike, so an unquoted 5 becomes the text "5". A null node is not
// a scalar and is refused.
Read<std::string> read_string(const YAML::Node& node) {
  if (!node.IsScalar()) return std::unexpected(invalid_type(node, "a string"));
  return node.Scalar();
}

// An empty sequence gives an empty list, and the first bad item fails the whole list.
Read<std::vector<std::uint64_t>> read_u64_list(const YAML::Node& node) {
  if (!node.IsSequence()) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::uint64_t> out;
  for (const auto& item : node) {
    auto v = read_integer<std::uint64_t>(item);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

// The members of a mapping by key, refusing a key that occurs twice.
struct Members {
  std::vector<std::pair<std::string, YAML::Node>> items;
  // The pointer leads into items, so it stays valid only while this Members lives and items is
  // unchanged.
  const YAML::Node* find(std::string_view key) const {
    for (const auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
};

Read<Members> members(const YAML::Node& map, std::string_view context) {
  Members out;
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
    if (!it->first.IsScalar()) continue;  // complex keys name no field
    // find() returns the first match, so without this check a repeated key would silently lose its
    // later value.
    if (!seen.insert(key).second) {
      return std::unexpected(fmt::format("{}duplicate field `{}`{}", context, key, at(it->first)));
    }
    out.items.emplace_back(key, it->second);
  }
  return out;
}

// Within a mapping, tells `key:` (nothing after the colon) from `key: null`.
bool written_as_null(const YAML::Node& value, std::string_view text) {
  // Both spellings parse to a null node, so the answer comes from the source text at the node's
  // mark. Without a usable position the value counts as not written.
  const auto mark = value.Mark();
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) return false;
  const std::string_view rest = text.substr(static_cast<std::size_t>(mark.pos));
  for (std::string_view word : {"null", "Null", "NULL", "~"}) {
    if (rest.starts_with(word)) {
      // The word must end here, or a longer one such as nullable would match. The end of the text
      // counts as a line break.
      const auto next = rest.size() > word.size() ? rest[word.size()] : '\n';
      if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '#' || next == ',' || next == '}')
        return true;
    }
  }
  return false;
}

// Returns the error text, or nothing on success, so that callers can write `if (auto e = ...)`
// with a set value meaning failure. out is assigned only once the reader has succeeded.
template <class T, class Reader>
std::optional<std::string> required(const Members& m, std::string_view key, std::string_view context, T& out,
                                    Reader reader) {
  const YAML::Node* node = m.find(key);
  if (node == nullptr) return fmt::format("{}missing field `{}`", context, key);
  auto value = reader(*node);
  if (!value) return fmt::format("{}{}", context, value.error());
  out = std::move(*value);
  return std::nullopt;
}

// A missing key and a null value both succeed and leave out as it was; a value of the wrong type
// is still an error.
template <class T, class Reader>
std::optional<std::string> optional(const Members& m, std::string_view key, std::string_view context,
                                    std::optional<T>& out, Reader reader) {
  const YAML::Node* node = m.find(key);
  if (node == nullptr || node->IsNull()) return std::nullopt;
  auto value = reader(*node);
  if (!value) return fmt::format("{}{}", context, value.error());
  out = std::move(*value);
  return std::nullopt;
}

Read<FrontendConfig> read_frontend(const YAML::Node& node) {
  constexpr std::string_view ctx = "frontend_conf: ";
  // A null section passes as a mapping without entries, so the error then names the first missing
  // field, fs, and not a wrong type.
  if (!node.IsMap() && !node.IsNull()) return std::unexpected(fmt::format("{}{}", ctx, invalid_type(node, "struct FrontendConfig")));
  Members m;
  if (node.IsMap()) {
    auto read = members(node, ctx);
    if (!read) return std::unexpected(std::move(read.error()));
    m = std::move(*read);
  }
  FrontendConfig c;
  // The order of these calls decides which field is reported when several are wrong.
  if (auto e = required(m, "fs", ctx, c.fs, read_integer<std::uint32_t>)) return std::unexpected(*e);
  if (auto e = required(m, "window", ctx, c.window, read_string)) return std::unexpected(*e);
  if (auto e = required(m, "n_mels", ctx, c.n_mels, read_integer<std::uint64_t>)) return std::unexpected(*e);
  if (auto e = required(m, "frame_length", ctx, c.frame_length, read_integer<std::uint32_t>)) return std::unexpected(*e);
  if (auto e = required(m, "frame_shift", ctx, c.frame_shift, read_integer<std::uint32_t>)) return std::unexpected(*e);
  if (auto e = required(m, "lfr_m", ctx, c.lfr_m, read_integer<std::uint64_t>)) return std::unexpected(*e);
  if (auto e = required(m, "lfr_n", ctx, c.lfr_n, read_integer<std::uint64_t>)) return std::unexpected(*e);
  std::optional<float> dither;
  if (auto e = optional(m, "dither", ctx, dither, read_float)) return std::unexpected(*e);
  // optional() lets null through as if the key were absent. This check refuses it, so only a
  // missing dither gets the default of 1.0.
  if (m.find("dither") != nullptr && m.find("dither")->IsNull())
    return std::unexpected(fmt::format("{}{}", ctx, invalid_type(*m.find("dither"), "f32")));
  c.dither = dither.value_or(1.0F);
  return c;
}

Read<ModelConfig> read_model(const YAML::Node& node, std::string_view text) {
  constexpr std::string_view ctx = "model_conf: ";
  ModelConfig c;
  // An empty `model_conf:` gives the default settings, while a written `model_conf: null` goes on
  // to the mapping check and fails there.
  if (node.IsNull() && !written_as_null(node, text)) return c;
  if (!node.IsMap()) return std::unexpected(fmt::format("{}{}", ctx, invalid_type(node, "struct ModelConfig")));
  auto read = members(node, ctx);
  if (!read) return std::unexpected(std::move(read.error()));
  const Members& m = *read;
  if (auto e = optional(m, "predictor_bias", ctx, c.predictor_bias, read_integer<std::int32_t>)) return std::unexpected(*e);
  if (auto e = optional(m, "silence_pdf_num", ctx, c.silence_pdf_num, read_integer<std::uint64_t>)) return std::unexpected(*e);
  if (auto e = optional(m, "sil_pdf_ids", ctx, c.sil_pdf_ids, read_u64_list)) return std::unexpected(*e);
  if (auto e = optional(m, "speech_noise_thres", ctx, c.speech_noise_thres, read_float)) return std::unexpected(*e);
  if (auto e = optional(m, "speech_2_noise_ratio", ctx, c.speech_2_noise_ratio, read_float)) return std::unexpected(*e);
  return c;
}

std::string optional_debug(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view text) {
  auto document = yaml::load_single_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const YAML::Node& root = *document;
  if (!root.IsMap()) return std::unexpected(invalid_type(root, "struct Config"));
  auto m = members(root, "");
  if (!m) return std::unexpected(std::move(m.error()));

  Config config;
  const YAML::Node* frontend = m->find("frontend_conf");
  if (frontend == nullptr) return std::unexpected(std::string("missing field `frontend_conf`"));
  const YAML::Node* model = m->find("model_conf");
  auto fe = read_frontend(*frontend);
  if (!fe) return std::unexpected(std::move(fe.error()));
  config.frontend_conf = std::move(*fe);
  // Tested only after the frontend has been read, so a faulty frontend_conf is reported before a
  // missing model_conf.
  if (model == nullptr) return std::unexpected(std::string("missing field `model_conf`"));
  auto mc = read_model(*model, text);
  if (!mc) return std::unexpected(std::move(mc.error()));
  config.model_conf = std::move(*mc);
  return config;
}

// The prefix tells a file that could not be read from one that could not be parsed. The values are
// traced only after both steps have succeeded.
std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  log::debug(kTarget, "加载配置文件: {:?}", path.string());
  auto bytes = read_utf8_file(path);
  if (!bytes) return std::unexpected(fmt::format("读取 config.yaml 失败: {}", bytes.error()));
  auto config = parse_config(*bytes);
  if (!config) return std::unexpected(fmt::format("解析 config.yaml 失败: {}", config.error()));
  log::debug(kTarget, "配置加载成功");
  const auto& fe = config->frontend_conf;
  log::emit(log::Level::Trace, kTarget, "  - fs: {}", fe.fs);
  log::emit(log::Level::Trace, kTarget, "  - n_mels: {}", fe.n_mels);
  log::emit(log::Level::Trace, kTarget, "  - lfr_m: {}", fe.lfr_m);
  log::emit(log::Level::Trace, kTarget, "  - lfr_n: {}", fe.lfr_n);
  log::emit(log::Level::Trace, kTarget, "  - predictor_bias: {}", optional_debug(config->model_conf.predictor_bias));
  return config;
}

}  // namespace pmx::transcribe_core
