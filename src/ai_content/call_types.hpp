#pragma once
// What one model call takes and gives, shared by the own-key providers, the
// official service and the generation jobs.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pmx::ai_content {

struct ChatMessage {
  std::string role;  // "user" or "assistant" ("system" only inside a request)
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// The reasoning effort of one round, written "high", "low" or "none".
enum class RoundEffort { High, Low, None };

// One streamed piece: reasoning text (Thinking) or answer text (Text).
struct StreamDelta {
  enum class Kind { Thinking, Text };
  Kind kind = Kind::Text;
  std::string text;
};

// Called on the calling thread, in arrival order.
using DeltaCallback = std::function<void(const StreamDelta&)>;

struct AiProviderOutput {
  std::string content;
  std::string model;
  std::optional<std::string> provider_id;    // own-key providers only
  std::optional<std::string> provider_name;  // own-key providers only
  bool operator==(const AiProviderOutput&) const = default;
};

// A model prepared for the rounds of one generation.
class RoundCaller {
 public:
  virtual ~RoundCaller() = default;
  // What the caller's answers depend on besides the messages; a run whose
  // fingerprint changed starts over.
  virtual std::string params() const = 0;
  virtual std::expected<AiProviderOutput, AppError> call(std::span<const ChatMessage> messages, RoundEffort effort,
                                                         const DeltaCallback& on_delta, std::stop_token stop) = 0;
};

}  // namespace pmx::ai_content
