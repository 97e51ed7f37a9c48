/*
 * Decodes minisign public keys and signatures and checks them with libsodium. The parse functions
 * turn Base64 or plain file text into fixed-size arrays, and the length tests they make are what
 * the later byte copies rely on. Both verify and verify_file go through check_signature_header
 * first, which settles the key id and the global signature, and then hand either the package's own
 * bytes or their digest to check_message.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace pmx::update {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
// hence the test for >= 0. The static makes the call happen once, and its result stands for the
// rest of the process.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The lines are views into `text`, which must outlive them. Empty lines inside the text are kept,
// so that a line's position keeps its meaning; those at the end are dropped: "a\n\nb\n\n" gives
// "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this, npos + 1 would wrap to 0, nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// The feed and the configuration carry the files as Base64; a file's own text
// (starting with its comment line) is taken as it is.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto decoded = decode_base64(text);
  if (!decoded) return std::unexpected(std::string(what) + " is not valid Base64: " + decoded.error());
  return decoded;
}

// Reads N bytes without looking at the length of `from`: callers test the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return std::unexpected("libsodium could not be initialised");
  text = trim(text);
  // Four characters hold at most three bytes, and the extra 3 cover a remainder: 56 characters get
  // room for 45 bytes, where a public key's line needs 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so white space inside the text stops the decoding. Given
  // an end pointer, libsodium reports success even when it stopped early, so the end is compared
  // as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("malformed Base64 text");
  // Cuts off the unused room, which would otherwise count in the callers' exact size tests.
  out.resize(length);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto file = file_text(text, "the public key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::unexpected("the public key file is malformed");
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, so the slices below stay in range.
  if (!raw || raw->size() != 42) return std::unexpected("the public key is malformed");
  if (raw->substr(0, 2) != "Ed") return std::unexpected("the public key's algorithm is not supported");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto file = file_text(text, "the signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  // The count is tested first, which makes the indexing after it valid.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("the signature file is malformed");
  auto raw = decode_base64(lines[1]);
  // 2 + 8 + 64 = 74 bytes.
  if (!raw || raw->size() != 74) return std::unexpected("the signature is malformed");
  Signature sig;
  const auto algorithm = raw->substr(0, 2);
  // The two names differ only in the case of one letter, and the choice decides what is verified
  // later: the digest or the file's bytes.
  if (algorithm == "ED") sig.prehashed = true;
  else if (algorithm != "Ed") return std::unexpected("the signature's algorithm is not supported");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Kept untrimmed, because these very bytes are part of what the global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the global signature is malformed");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> check_signature_header(const PublicKey& key, const Signature& sig) {
  if (!ensure_sodium()) return std::unexpected("libsodium could not be initialised");
  if (key.key_id != sig.key_id) return std::unexpected("the signature was made with another key");
  // The signed message is the 64 signature bytes followed directly by the comment, without its
  // prefix or line end: a comment of 20 bytes makes 84.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected("the trusted comment's signature does not match");
  return {};
}

namespace {

// Expects libsodium to be initialised already, which check_signature_header does for both callers.
std::expected<void, std::string> check_message(const PublicKey& key, const Signature& sig, const std::uint8_t* data, std::size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) != 0)
    return std::unexpected("the signature does not match the update package");
  return {};
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (auto ok = check_signature_header(key, sig); !ok) return ok;
  if (!sig.prehashed) return check_message(key, sig, data.data(), data.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // BLAKE2b without a key and at its full 64 bytes; another length would give a different digest,
  // not a shorter piece of this one.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check_message(key, sig, digest.data(), digest.size());
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (auto ok = check_signature_header(key, sig); !ok) return ok;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("the update package cannot be read");
  std::vector<char> buffer(1 << 20);
  if (!sig.prehashed) {
    std::vector<std::uint8_t> all;
    // The last, partly filled read fails at the file's end, yet its bytes count, hence gcount: 2.5
    // MiB arrive as two full pieces and a half one, then a read of nothing ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
      all.insert(all.end(), buffer.begin(), buffer.begin() + in.gcount());
    if (in.bad()) return std::unexpected("the update package cannot be read");
    return check_message(key, sig, all.data(), all.size());
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<unsigned long long>(in.gcount()));
  // The file's end sets other flags; badbit means that reading itself failed, so the digest would
  // cover only part of the file.
  if (in.bad()) return std::unexpected("the update package cannot be read");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_message(key, sig, digest.data(), digest.size());
}

}  // namespace pmx::update
