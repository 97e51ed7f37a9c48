/*
 * Holds the helpers that the engines use around inference: checking the audio format on the way
 * in, checking the shape of a score tensor on the way out, and preparing text for messages and
 * lookups. The functions keep no state and can be called in any order.
 */
#include "transcribe_core/asr/engine_support.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pmx::transcribe_core::asr {

// Reads shape[0] to shape[2] without checking the rank, so the caller must pass a rank-3 view. The
// result borrows the scores and is valid only as long as their owner.
std::expected<Logits3View, std::string> as_logits3(const onnx::TensorView<float>& view) {
  Logits3View out{view.data, {}};
  std::size_t total = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    // Must come before the cast, which would turn -1 into a huge unsigned size.
    if (view.shape[i] < 0) return std::unexpected(fmt::format("negative dimension in {}", view.shape_text()));
    out.shape[i] = static_cast<std::size_t>(view.shape[i]);
    total *= out.shape[i];
  }
  // With shape [1, 4, 10] exactly 40 elements are required; this is what keeps row(p) inside the
  // data for p below 4.
  if (total != view.data.size())
    return std::unexpected(
        fmt::format("shape {} does not match {} elements", view.shape_text(), view.data.size()));
  return out;
}

std::expected<void, TranscribeCoreError> check_engine_spec(std::string_view engine, const AudioBuffer& audio) {
  if (audio.spec() == kEngineAudioSpec) return {};
  return std::unexpected(TranscribeCoreError::from(
      fmt::format("{} expected audio spec {}, got {}", engine, kEngineAudioSpec.debug(), audio.spec().debug())));
}


std::string to_lower_unicode(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale makes the keys independent of the machine's language; under Turkish rules "I"
  // would become a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string quoted(const std::filesystem::path& path) { return fmt::format("{:?}", path.string()); }

std::string word_start_to_space(std::string_view token) {
  static constexpr std::string_view kMark = "\u2581";
  std::string out;
  out.reserve(token.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = token.find(kMark, pos);
    if (hit == std::string_view::npos) break;
    out.append(token.substr(pos, hit - pos));
    out.push_back(' ');
    // Skips the whole mark, which is three bytes long in UTF-8. "▁he▁is" becomes " he is", leading
    // space included.
    pos = hit + kMark.size();
  }
  out.append(token.substr(pos));
  return out;
}

}  // namespace pmx::transcribe_core::asr
