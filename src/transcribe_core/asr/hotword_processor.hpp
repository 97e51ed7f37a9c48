#pragma once
// The hot-word resources of a contextual model directory: the vocabulary
// (token -> id) and the word segmentation list seg_dict (word -> pieces).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pmx::transcribe_core {

class HotwordProcessor {
 public:
  static std::expected<HotwordProcessor, std::string> create(const std::filesystem::path& tokens_path,
                                                             const std::filesystem::path& seg_dict_path);

  // One entry per line: key TAB value [TAB ...]; the key is lower-cased
  // (full Unicode mapping), lines without a TAB are skipped, later keys win.
  static std::unordered_map<std::string, std::string> parse_seg_dict(std::string_view text);

  const std::unordered_map<std::string, std::uint64_t>& vocabulary() const { return vocabulary_; }
  const std::unordered_map<std::string, std::string>& seg_dict() const { return seg_dict_; }

 private:
  HotwordProcessor(std::unordered_map<std::string, std::uint64_t> vocabulary,
                   std::unordered_map<std::string, std::string> seg_dict)
      : vocabulary_(std::move(vocabulary)), seg_dict_(std::move(seg_dict)) {}

  std::unordered_map<std::string, std::uint64_t> vocabulary_;
  std::unordered_map<std::string, std::string> seg_dict_;
};

}  // namespace pmx::transcribe_core
