#include "transcribe_core/model/yaml_support.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace pmx::transcribe_core::yaml {

std::string at(const YAML::Node& node) {
  const auto mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: return "unit value";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    default: break;
  }
  const std::string& s = node.Scalar();
  if (s == "true" || s == "false") return fmt::format("boolean `{}`", s);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
    if (s.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", s);
    return fmt::format("integer `{}`", s);
  }
  return fmt::format("string \"{}\"", s);
}

std::string invalid_type(const YAML::Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(node), expected, at(node));
}

std::expected<YAML::Node, std::string> load_single_document(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (docs.empty()) return std::unexpected(std::string("EOF while parsing a value"));
  if (docs.size() > 1)
    return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  return docs.front();
}

}  // namespace pmx::transcribe_core::yaml
