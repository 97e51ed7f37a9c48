// Bodies posted to the agent tool server: the bounded parse, then the request
// record (object or positional form).
#include "common/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"
#include "mcp/json_rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = pmx::json::parse_bounded<pmx::mcp::Json>(pmx::fuzz::text(data, size));
  if (body) (void)pmx::mcp::read_request(*body);
  return 0;
}
