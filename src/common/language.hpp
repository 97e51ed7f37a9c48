#pragma once
// The language recognition is asked to assume: "auto" or one of 30 codes.
// Travels as its lowercase code everywhere outside memory.
#include <array>
#include <cstdint>
#include <string_view>

namespace pmx {

enum class TranscribeLanguage : std::uint8_t {
  Auto, Zh, En, Yue, Ja, Ko, Ar, De, Fr, Es, Pt, Id, It, Ru, Th, Vi,
  Tr, Hi, Ms, Nl, Sv, Da, Fi, Pl, Cs, Fil, Fa, El, Ro, Hu, Mk,
};

inline constexpr std::array<std::string_view, 31> kTranscribeLanguageCodes = {
    "auto", "zh", "en", "yue", "ja", "ko", "ar", "de", "fr", "es", "pt", "id", "it", "ru", "th", "vi",
    "tr",   "hi", "ms", "nl",  "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk",
};

inline constexpr std::array<std::string_view, 31> kTranscribeLanguageDebugNames = {
    "Auto", "Zh", "En", "Yue", "Ja", "Ko", "Ar", "De", "Fr", "Es", "Pt", "Id", "It", "Ru", "Th", "Vi",
    "Tr",   "Hi", "Ms", "Nl",  "Sv", "Da", "Fi", "Pl", "Cs", "Fil", "Fa", "El", "Ro", "Hu", "Mk",
};

constexpr std::string_view code(TranscribeLanguage language) {
  return kTranscribeLanguageCodes[static_cast<std::size_t>(language)];
}

// The variant name used in log lines ("Auto", "Zh", "Fil", ...).
constexpr std::string_view debug_name(TranscribeLanguage language) {
  return kTranscribeLanguageDebugNames[static_cast<std::size_t>(language)];
}

namespace json {
template <class E>
struct EnumNames;
template <>
struct EnumNames<TranscribeLanguage> {
  static constexpr std::string_view type_name = "TranscribeLanguage";
  static constexpr const auto& names = kTranscribeLanguageCodes;
};
}  // namespace json

}  // namespace pmx
