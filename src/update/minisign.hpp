#pragma once
// Verification of minisign signatures on libsodium. The key and the signature
// come as the Base64 text of their files (as the update feed and the
// configuration carry them): a public key file is an untrusted comment line and
// a Base64 line of "Ed", the 8-byte key id and the 32-byte Ed25519 key; a
// signature file is an untrusted comment, a Base64 line of the algorithm
// ("Ed": the file itself is signed; "ED": its BLAKE2b-512 digest is), the key
// id and the 64-byte signature, a "trusted comment: " line, and a Base64 line
// with the global signature over the signature and the trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pmx::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; white space around the text is ignored.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// `text` is the Base64 text of the key file (or the file's own text).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// `text` is the Base64 text of the signature file (or the file's own text).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The key id and the trusted comment's (global) signature; the package's own
// signature is checked by verify or a StreamingVerifier.
std::expected<void, std::string> check_signature_header(const PublicKey& key, const Signature& sig);

// Checks a signature over `data`, whole in memory.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);
// Checks a signature over a file, read in pieces (a prehashed signature never
// holds the file in memory; a plain one has to).
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace pmx::update
