// Replies of the maker's service: the strict reader on the envelope, the
// error it may carry and the status message built from a body.
#include "auth/api_client.hpp"
#include "common/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = pmx::fuzz::text(data, size);
  (void)pmx::json::parse_strict(body);
  (void)pmx::auth::parse_server_error_from_body(body);
  (void)pmx::auth::http_status_error_message(500, body);
  return 0;
}
