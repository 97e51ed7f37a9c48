// Replies of the maker's service: the strict reader on the envelope, the
// error it may carry, the status message built from a body, and the whole
// reading of a reply down to the decode of its `data` (the profile record).
#include "auth/api_client.hpp"
#include "common/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"
#include "user/user_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = pmx::fuzz::text(data, size);
  (void)pmx::json::parse_strict(body);
  (void)pmx::auth::parse_server_error_from_body(body);
  (void)pmx::auth::http_status_error_message(500, body);
  const auto profile = [](const pmx::auth::Json& value) -> std::optional<std::string> {
    auto read = pmx::user::read_user_info(value);
    if (!read) return std::move(read.error());
    return std::nullopt;
  };
  (void)pmx::auth::ApiClient::read_reply(200, std::string(body), true, profile);
  (void)pmx::auth::ApiClient::read_reply(200, std::string(body), false, {});
  return 0;
}
