#pragma once
// The number normaliser: rules propose replacements, protectors mark what must
// stay, the fragment guard and overlap resolution pick the survivors.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/numbers/config.hpp"
#include "transcribe_core/numbers/parser.hpp"
#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

class ChineseNumberNormalizer {
 public:
  // Rewrites the number expressions of `text`; never fails, keeps no state.
  std::string normalize(std::string_view text) const;

  const NormalizerConfig& config() const { return config_; }
  const ChineseNumberParser& parser() const { return parser_; }
  const std::vector<std::unique_ptr<NormalizeRule>>& rules() const { return rules_; }
  const std::vector<std::unique_ptr<Protector>>& protectors() const { return protectors_; }

 private:
  friend struct ChineseNumberNormalizerBuilder;
  ChineseNumberNormalizer(NormalizerConfig config, std::vector<std::unique_ptr<Protector>> protectors,
                          std::vector<std::unique_ptr<NormalizeRule>> rules);

  NormalizerConfig config_;
  std::vector<std::unique_ptr<Protector>> protectors_;
  std::vector<std::unique_ptr<NormalizeRule>> rules_;
  ChineseNumberParser parser_;
};

struct ChineseNumberNormalizerBuilder {
  NormalizerConfig config;
  std::vector<std::unique_ptr<Protector>> protectors;
  std::vector<std::unique_ptr<NormalizeRule>> rules;
  bool use_blacklist = false;

  // Turns the blacklist on and appends the twelve core rules after any rules already added.
  ChineseNumberNormalizerBuilder with_default_core_rules() &&;
  // Sorts the rules by priority (stable) and puts the blacklist protector first.
  ChineseNumberNormalizer build() &&;
};

}  // namespace pmx::transcribe_core::numbers
