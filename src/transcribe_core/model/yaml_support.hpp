#pragma once
// Small shared pieces for reading model YAML files strictly: error texts in
// the same style as the JSON reader, with the position where it helps.
#include <yaml-cpp/yaml.h>

#include <expected>
#include <string>
#include <string_view>

namespace pmx::transcribe_core::yaml {

// " at line L column C", or nothing when the node has no position.
std::string at(const YAML::Node& node);
// "integer `1`", "floating point `1.5`", "string \"x\"", "boolean `true`", "sequence", "map", "unit value".
std::string describe(const YAML::Node& node);
std::string invalid_type(const YAML::Node& node, std::string_view expected);
// Exactly one document, or the reader's error text.
std::expected<YAML::Node, std::string> load_single_document(std::string_view text);

}  // namespace pmx::transcribe_core::yaml
