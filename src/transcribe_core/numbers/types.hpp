#pragma once
// Shared types of the number normaliser: character tokens, proposed
// replacements, protected ranges, and the two plug-in interfaces.
// All positions are byte offsets into the UTF-8 input; ranges are half open.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::transcribe_core::numbers {

class ChineseNumberNormalizer;
class ChineseNumberParser;

// One character of the input, with where it sits in the UTF-8 bytes.
struct CharToken {
  std::size_t start = 0;
  std::size_t end = 0;
  char32_t ch = 0;
};

// A proposed replacement of the bytes [start, end) by `text`.
struct Candidate {
  std::string text;
  std::string_view rule_id;
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint16_t priority = 0;
};

// A byte range that no replacement may touch.
struct ProtectedRange {
  std::string_view protector_id;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct ProtectContext {
  std::string_view text;
  std::span<const CharToken> tokens;
  const ChineseNumberNormalizer& normalizer;
};

struct NormalizeContext {
  std::string_view text;
  std::span<const CharToken> tokens;
  std::span<const ProtectedRange> protected_ranges;
  const ChineseNumberNormalizer& normalizer;
  const ChineseNumberParser& parser;
};

// A rule proposes candidates; it never edits what is already in the list.
// Rules are shared by every thread that normalises, so they hold no mutable state.
class NormalizeRule {
 public:
  virtual ~NormalizeRule() = default;
  virtual std::string_view id() const = 0;
  virtual std::uint16_t priority() const = 0;
  virtual void find(const NormalizeContext& context, std::vector<Candidate>& candidates) const = 0;
};

class Protector {
 public:
  virtual ~Protector() = default;
  virtual std::string_view id() const = 0;
  virtual void find_protected_ranges(const ProtectContext& context, std::vector<ProtectedRange>& ranges) const = 0;
};

}  // namespace pmx::transcribe_core::numbers
