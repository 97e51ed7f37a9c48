#pragma once
// One call to an own-key provider's chat-completions endpoint: always asked
// to stream, read as server-sent events when it does and as one JSON answer
// otherwise. Streamed text goes to the delta callback as it arrives.
#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai_content/byok_error.hpp"
#include "settings/sections/ai.hpp"
#include "ai_content/call_types.hpp"

namespace pmx::ai_content {

// Bounds of one call. A provider may legitimately stream reasoning for many
// minutes, so there is no total limit, only an idle one: between any two
// pieces of the answer, as long as the wait for the first.
struct ChatLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A provider that takes the request and then says nothing at all.
  std::chrono::milliseconds first_byte_timeout = std::chrono::seconds(60);
  std::size_t max_bytes = std::size_t{8} << 20;  // answer text, one event, a whole JSON answer
  // The whole of a connection test or a model listing.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(30);
};

struct ChatCallContext {
  const ProviderConfig& provider;
  const ModelConfig& model;
  std::string_view base_url;  // the provider's address, already normalised
  std::string_view api_key;
};

namespace chat_completions {

// The compact request body, keys in byte order.
std::string request_body(std::string_view system_prompt, std::span<const ChatMessage> messages,
                         const ChatCallContext& context);

// A stop request abandons the exchange; the call then answers Network.
std::expected<AiProviderOutput, ByokError> generate(std::string_view system_prompt,
                                                    std::span<const ChatMessage> messages,
                                                    const ChatCallContext& context, const DeltaCallback& on_delta,
                                                    std::stop_token stop = {}, ChatLimits limits = {});

}  // namespace chat_completions
}  // namespace pmx::ai_content
