#pragma once
// A provider's model listing (GET <base>/models) turned into the models the
// provider settings page offers: trimmed, blank and repeated ids dropped,
// sorted by id.
#include <chrono>
#include <expected>
#include <stop_token>
#include <string_view>
#include <vector>

#include "ai_content/byok_error.hpp"
#include "settings/sections/ai.hpp"

namespace pmx::ai_content::model_listing {

// The whole reply or Protocol (417011): an object whose `data` is an array of
// objects with a string `id`; a missing or non-string id fails the reply.
std::expected<std::vector<ModelConfig>, ByokError> parse_response(std::string_view body);

// `base_url` is the provider's normalised address. One fresh connection, no
// redirects, 30 s in all; the reply is read only on success and at most 8 MiB.
std::expected<std::vector<ModelConfig>, ByokError> list_models(
    std::string_view base_url, std::string_view api_key, std::stop_token stop = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace pmx::ai_content::model_listing
