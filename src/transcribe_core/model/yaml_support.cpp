#include "transcribe_core/model/yaml_support.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>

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

namespace {

// A model's YAML files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxYamlBytes = 4 * 1024 * 1024;

bool is_marker(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return false;
  return line.size() == marker.size() || line[marker.size()] == ' ' || line[marker.size()] == '\t';
}

bool is_blank_or_comment(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

// How many documents the text holds, from its document markers. A marker
// stands at the start of a line and can stand nowhere else, not even inside a
// block or quoted scalar, so a line scan counts exactly. The reader's own
// multi-document loop is not used: it never returns on some one-byte texts.
enum class Documents { None, One, More };

Documents count_documents(std::string_view text) {
  bool marker = false;   // a "---" opened the current document
  bool content = false;  // the current document holds something
  bool ended = false;    // a "..." closed it
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (is_marker(line, "---")) {
      if (marker || content) return Documents::More;
      marker = true;
      ended = false;
      if (!is_blank_or_comment(line.substr(3))) content = true;
    } else if (is_marker(line, "...")) {
      ended = true;
    } else if (!is_blank_or_comment(line) && !(line.starts_with('%') && !marker && !content)) {
      if (ended) return Documents::More;
      content = true;
    }
  }
  return marker || content ? Documents::One : Documents::None;
}

}  // namespace

std::expected<YAML::Node, std::string> load_single_document(std::string_view text) {
  if (text.size() > kMaxYamlBytes)
    return std::unexpected(fmt::format("the YAML text is larger than {} bytes", kMaxYamlBytes));
  const auto documents = count_documents(text);
  if (documents == Documents::None) return std::unexpected(std::string("EOF while parsing a value"));
  if (documents == Documents::More)
    return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace pmx::transcribe_core::yaml
