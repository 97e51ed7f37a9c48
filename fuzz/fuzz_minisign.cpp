// Minisign texts: public keys, signature files and their Base64.
#include "fuzz/fuzz_support.hpp"
#include "update/minisign.hpp"

// Feeds one input to both minisign parsers and, when it reads as a key and as a signature,
// verifies that signature over the same raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = pmx::fuzz::text(data, size);
  (void)pmx::update::decode_base64(input);
  const auto key = pmx::update::parse_public_key(input);
  const auto signature = pmx::update::parse_signature(input);
  if (key && signature) (void)pmx::update::verify(*key, *signature, {data, size});
  return 0;
}
