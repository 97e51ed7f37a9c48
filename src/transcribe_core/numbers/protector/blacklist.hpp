/*
 * Carries a word list, taken by value and changed by none of its methods, for a protector that
 * reports ranges through the caller's vector.
 */
#pragma once

#include <string>
#include <vector>

#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

// Protects every occurrence of the configured words from replacement.
class BlacklistProtector final : public Protector {
 public:
  explicit BlacklistProtector(std::vector<std::string> words) : words_(std::move(words)) {}

  std::string_view id() const override { return "blacklist"; }
  void find_protected_ranges(const ProtectContext& context, std::vector<ProtectedRange>& ranges) const override;

  // The reference is valid only while this protector lives; copy the list to keep it longer.
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
};

}  // namespace pmx::transcribe_core::numbers
