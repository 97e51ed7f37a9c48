#include "transcribe_core/punctuation_engine/punc_config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <optional>

#include "transcribe_core/model/yaml_support.hpp"

namespace pmx::transcribe_core::punctuation {

namespace {

using yaml::at;
using yaml::invalid_type;
using Read = std::expected<std::vector<std::string>, std::string>;

// The value of `key` in a mapping; a key given twice is refused.
std::expected<YAML::Node, std::string> field(const YAML::Node& map, std::string_view key, std::string_view context) {
  // Node assignment in yaml-cpp rebinds the tree, so hold the match in an optional.
  std::optional<YAML::Node> found;
  if (map.IsMap()) {  // an empty `key:` reads as an empty mapping
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (!it->first.IsScalar() || it->first.Scalar() != key) continue;
      if (found) return std::unexpected(fmt::format("{}duplicate field `{}`{}", context, key, at(it->first)));
      found.emplace(it->second);
    }
  }
  if (!found) return std::unexpected(fmt::format("{}missing field `{}`", context, key));
  return *found;
}

}  // namespace

Read parse_punc_list(std::string_view yaml_text) {
  auto document = yaml::load_single_document(yaml_text);
  if (!document) return std::unexpected(std::move(document.error()));
  const YAML::Node& root = *document;
  if (!root.IsMap()) return std::unexpected(invalid_type(root, "struct PuncConfig"));

  auto model_conf = field(root, "model_conf", "");
  if (!model_conf) return std::unexpected(std::move(model_conf.error()));
  constexpr std::string_view ctx = "model_conf: ";
  if (!model_conf->IsMap() && !model_conf->IsNull())
    return std::unexpected(fmt::format("{}{}", ctx, invalid_type(*model_conf, "struct PuncModelConfig")));
  auto punc_list = field(*model_conf, "punc_list", ctx);
  // The publisher's earlier configurations hold the list beside model_conf.
  if (!punc_list) {
    if (auto outer = field(root, "punc_list", ""); outer) punc_list = std::move(outer);
  }
  if (!punc_list) return std::unexpected(std::move(punc_list.error()));
  if (!punc_list->IsSequence()) return std::unexpected(fmt::format("{}{}", ctx, invalid_type(*punc_list, "a sequence")));

  std::vector<std::string> marks;
  for (const auto& item : *punc_list) {
    if (!item.IsScalar()) return std::unexpected(fmt::format("{}{}", ctx, invalid_type(item, "a string")));
    marks.push_back(item.Scalar());
  }
  return marks;
}

}  // namespace pmx::transcribe_core::punctuation
