/*
 * Runs the rewriting pipeline and assembles the object that holds it. The builder collects config,
 * protectors and rules, and build() moves them into a normalizer whose lists then stay fixed. For
 * each text, normalize() tokenizes, gathers protected ranges, lets the rules propose candidates,
 * drops those that cut a numeral run, and applies what overlap resolution keeps.
 */
#include "transcribe_core/numbers/normalizer.hpp"

#include <algorithm>

#include "transcribe_core/numbers/guard.hpp"
#include "transcribe_core/numbers/protector/blacklist.hpp"
#include "transcribe_core/numbers/replace.hpp"
#include "transcribe_core/numbers/resolver.hpp"
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/token.hpp"

namespace pmx::transcribe_core::numbers {

ChineseNumberNormalizer::ChineseNumberNormalizer(NormalizerConfig config,
                                                 std::vector<std::unique_ptr<Protector>> protectors,
                                                 std::vector<std::unique_ptr<NormalizeRule>> rules)
    : config_(std::move(config)), protectors_(std::move(protectors)), rules_(std::move(rules)) {}

std::string ChineseNumberNormalizer::normalize(std::string_view text) const {
  const std::vector<CharToken> tokens = tokenize(text);

  std::vector<ProtectedRange> protected_ranges;
  const ProtectContext protect_context{text, tokens, *this};
  // Protectors run before the rules because the finished ranges are part of the context that each
  // rule receives.
  for (const auto& protector : protectors_) protector->find_protected_ranges(protect_context, protected_ranges);

  std::vector<Candidate> candidates;
  const NormalizeContext context{text, tokens, protected_ranges, *this, parser_};
  for (const auto& rule : rules_) rule->find(context, candidates);
  if (candidates.empty()) return std::string(text);

  const std::vector<ByteRange> fragments = find_numeric_fragments(tokens);
  // Cutting candidates go before overlaps are resolved, so one that could not be applied cannot
  // displace one that could.
  std::erase_if(candidates, [&](const Candidate& c) { return cuts_fragment(c, fragments); });

  return apply_replacements(text, resolve_overlaps(std::move(candidates), protected_ranges));
}

ChineseNumberNormalizerBuilder ChineseNumberNormalizerBuilder::with_default_core_rules() && {
  use_blacklist = true;
  append_core_rules(rules);
  return std::move(*this);
}

// Consumes the builder: its members are moved out, so it should not be reused afterwards.
ChineseNumberNormalizer ChineseNumberNormalizerBuilder::build() && {
  // Higher priority comes first, and rules of equal priority keep the order in which they were
  // added.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
  if (use_blacklist) {
    std::vector<std::string> words;
    // The words are copied here, before config is moved into the normalizer below, so config()
    // still reports the full blacklist, empty entries included.
    for (const auto& word : config.blacklist) {
      if (!word.empty()) words.push_back(word);
    }
    protectors.insert(protectors.begin(), std::make_unique<BlacklistProtector>(std::move(words)));
  }
  return ChineseNumberNormalizer(std::move(config), std::move(protectors), std::move(rules));
}

}  // namespace pmx::transcribe_core::numbers
