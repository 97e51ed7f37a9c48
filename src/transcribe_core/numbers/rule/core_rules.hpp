#pragma once
// The twelve core rules. Each is stateless; see the .cpp of each rule for what it reads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/numbers/rule/support.hpp"
#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

// Fixed id and priority, and candidates stamped with both.
class CoreRule : public NormalizeRule {
 public:
  std::string_view id() const final { return id_; }
  std::uint16_t priority() const final { return priority_; }

 protected:
  constexpr CoreRule(std::string_view id, std::uint16_t priority) : id_(id), priority_(priority) {}

  void emit(const NormalizeContext& context, std::vector<Candidate>& out, std::size_t s, std::size_t e,
            std::string text) const {
    rule_support::emit(context, out, s, e, std::move(text), id_, priority_);
  }

 private:
  std::string_view id_;
  std::uint16_t priority_;
};

// codes mixing Latin letters or ASCII digits with spoken digits: A三五 -> A35
class MixedCodeRule final : public CoreRule {
 public:
  constexpr MixedCodeRule() : CoreRule("mixed_code", 900) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 百分之五十 -> 50%
class PercentRule final : public CoreRule {
 public:
  constexpr PercentRule() : CoreRule("percent", 850) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 千分之三 -> 3‰
class PermilleRule final : public CoreRule {
 public:
  constexpr PermilleRule() : CoreRule("permille", 850) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 三分之一 -> 1/3
class FractionRule final : public CoreRule {
 public:
  constexpr FractionRule() : CoreRule("fraction", 830) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 二零二四年五月一日 -> 2024年5月1日, 五月一号 -> 5月1号
class DateRule final : public CoreRule {
 public:
  constexpr DateRule() : CoreRule("date", 800) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 一九二点一六八点一点一 -> 192.168.1.1
class IpRule final : public CoreRule {
 public:
  constexpr IpRule() : CoreRule("ip", 790) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 三点五 -> 3.5, 三点五万 -> 3.5万
class DecimalRule final : public CoreRule {
 public:
  constexpr DecimalRule() : CoreRule("decimal", 780) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// 下午三点五分 -> 3:05, 三点半 -> 3:30
class TimeRule final : public CoreRule {
 public:
  constexpr TimeRule() : CoreRule("time", 700) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// numbers spoken digit by digit: 幺三八零零 -> 13800
class DigitSequenceRule final : public CoreRule {
 public:
  constexpr DigitSequenceRule() : CoreRule("digit_sequence", 600) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// numbers with a unit word: 三块五 -> 3块5, 三公里 -> 3公里
class MeasureRule final : public CoreRule {
 public:
  constexpr MeasureRule() : CoreRule("measure", 550) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// numbers whose last unit is left unsaid: 三万五 -> 35000
class AbbrNumberRule final : public CoreRule {
 public:
  constexpr AbbrNumberRule() : CoreRule("abbr_number", 500) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// numbers with units: 二十三 -> 23, 三十五万 -> 35万
class FullNumberRule final : public CoreRule {
 public:
  constexpr FullNumberRule() : CoreRule("full_number", 400) {}
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override;
};

// The shared body of the percent and permille rules.
void find_rate(const NormalizeContext& context, std::vector<Candidate>& out, std::u32string_view prefix,
               std::string_view suffix, std::string_view rule_id, std::uint16_t priority);

// Appends the core rules in their insertion order (before sorting by priority).
void append_core_rules(std::vector<std::unique_ptr<NormalizeRule>>& rules);

}  // namespace pmx::transcribe_core::numbers
