/*
 * Loads the two text resources of a contextual model into hash maps. The token list is read first
 * and inverted into token-to-id form, then the segmentation list is parsed line by line. The first
 * file that can't be read ends the load with its error, so an existing object has gone through
 * both steps.
 */
#include "transcribe_core/asr/hotword_processor.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "transcribe_core/asr/engine_support.hpp"
#include "transcribe_core/model/tokens.hpp"

namespace pmx::transcribe_core {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::hotword_processor";
}  // namespace

std::unordered_map<std::string, std::string> HotwordProcessor::parse_seg_dict(std::string_view text) {
  std::unordered_map<std::string, std::string> entries;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    auto line = text.substr(0, eol);
    // The rest is advanced before any continue, so a skipped line can't stall the loop. A last
    // line without a newline is taken whole, because substr accepts npos as a length.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Files with CRLF line ends would otherwise leave a carriage return at the end of the value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto value = line.substr(tab + 1);
    // Cuts at a second TAB if there is one: "Foo TAB a b TAB x" gives the key "foo" with the value
    // "a b".
    value = value.substr(0, value.find('\t'));
    entries.insert_or_assign(asr::to_lower_unicode(line.substr(0, tab)), std::string(value));
  }
  return entries;
}

std::expected<HotwordProcessor, std::string> HotwordProcessor::create(const std::filesystem::path& tokens_path,
                                                                      const std::filesystem::path& seg_dict_path) {
  log::info(kTarget, "初始化热词处理器");
  auto tokens = load_tokens(tokens_path);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::unordered_map<std::string, std::uint64_t> vocabulary;
  // A token's id is its position in the list. A token listed twice keeps the later position, so
  // the map can be smaller than the list. The strings are moved out, so the list must not be read
  // afterwards.
  for (std::size_t i = 0; i < tokens->size(); ++i) vocabulary.insert_or_assign(std::move((*tokens)[i]), i);
  log::debug(kTarget, "加载词表完成，共 {} 个 token", vocabulary.size());

  auto text = read_utf8_file(seg_dict_path);
  if (!text) return std::unexpected(fmt::format("读取 seg_dict 失败: {}", text.error()));
  auto seg_dict = parse_seg_dict(*text);
  log::debug(kTarget, "加载 seg_dict 完成，共 {} 个词条", seg_dict.size());
  return HotwordProcessor(std::move(vocabulary), std::move(seg_dict));
}

}  // namespace pmx::transcribe_core
