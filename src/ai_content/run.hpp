#pragma once
// The organising conversation of one transcript: one round for a short text,
// or an outline round and then one round per section for a long one. Plain
// data and text work; it never calls a model. A run keeps every finished
// round, so a job that failed part-way is resumed from the first missing one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_content/call_types.hpp"
#include "ai_content/error.hpp"
#include "ai_content/records.hpp"
#include "settings/sections/ai.hpp"

namespace pmx::ai_content {

inline constexpr std::size_t kSingleLimit = 8000;
inline constexpr std::size_t kSectionLimit = 4000;

// What a run's answers depend on; a saved run is resumed only when all of it is equal.
struct Snapshot {
  std::vector<std::string> lines;
  ModelSelection selection;
  std::string params;
  bool operator==(const Snapshot&) const = default;
};

struct Topic {
  std::string title;
  std::size_t start = 0;  // 1-based, inclusive
  std::size_t end = 0;
  bool operator==(const Topic&) const = default;
};

struct Outline {
  std::string answer;  // the raw reply, sent back in later rounds
  std::vector<Topic> topics;
  std::vector<std::pair<std::size_t, std::size_t>> sections;  // 1-based, inclusive
};

struct Round {
  AiProgress progress;
  std::vector<ChatMessage> messages;
  RoundEffort effort = RoundEffort::Low;
};

// Lines start..end (1-based, inclusive, within the lines) as "[S{n}] {line}", joined with "\n".
std::string numbered(const std::vector<std::string>& lines, std::size_t start, std::size_t end);

struct Placeholder {
  std::string_view name;
  std::string_view value;
};
// Replaces each "{{name}}" that has a pair; anything else stays literally, and
// values are never scanned again.
std::string fill(std::string_view tmpl, std::initializer_list<Placeholder> pairs);

class Run {
 public:
  explicit Run(Snapshot snapshot);

  std::optional<Round> next_round() const;
  // InvalidOutput for an unusable outline reply; the run is then unchanged.
  std::expected<void, AiContentError> finish_round(AiProviderOutput output);
  // InvalidOutput with no finished round.
  std::expected<AiProviderOutput, AiContentError> output() const;
  std::string markdown() const;
  std::optional<std::string> request(std::size_t k) const;
  // The user prompt and the answer of every round before k.
  std::vector<ChatMessage> conversation(std::size_t k) const;
  // The index of the next round: finished answer rounds, plus one for an outline.
  std::size_t next_index() const { return rounds_.size() + (outline_ ? 1 : 0); }

  const Snapshot& snapshot() const { return snapshot_; }
  bool single() const { return single_; }
  const std::optional<Outline>& outline() const { return outline_; }
  const std::vector<AiProviderOutput>& rounds() const { return rounds_; }

 private:
  std::string_view answer(std::size_t i) const;

  Snapshot snapshot_;
  bool single_ = true;
  std::optional<Outline> outline_;
  std::vector<AiProviderOutput> rounds_;
};

}  // namespace pmx::ai_content
