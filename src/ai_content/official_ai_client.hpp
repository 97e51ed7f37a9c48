#pragma once
// One round of a conversation with the maker's AI service, streamed back as
// server-sent events ("thinking", "delta", "error", "done") into the caller's
// delta callback.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "ai_content/call_types.hpp"
#include "auth/api_client.hpp"
#include "common/error.hpp"

namespace pmx::auth {
class AuthService;
}

namespace pmx::ai_content {

// The answer text of one round is bounded.
inline constexpr std::size_t kOfficialAnswerLimit = 2097152;

// A service failure as the user sees it: business codes of the AI service map
// to AiContentError, "100000" passes the client error on, a rejected token is
// LoginRequired, anything else OfficialFailed.
AppError map_official_error(const auth::ApiClientError& error);

class OfficialAiClient {
 public:
  // `client` is the AI client (ApiClient::for_ai); the account service yields
  // and refreshes the token.
  OfficialAiClient(std::shared_ptr<auth::ApiClient> client, std::shared_ptr<auth::AuthService> auth)
      : client_(std::move(client)), auth_(std::move(auth)) {}

  std::expected<AiProviderOutput, AppError> generate(std::string_view record_id, bool pro, RoundEffort effort,
                                                     std::span<const ChatMessage> messages,
                                                     const DeltaCallback& on_delta, std::stop_token stop = {});

 private:
  std::shared_ptr<auth::ApiClient> client_;
  std::shared_ptr<auth::AuthService> auth_;
};

}  // namespace pmx::ai_content
