#pragma once
// Whether a file on disk is the catalogue's file. Each model directory keeps
// `.verified.json`: for each file the digest it was verified against and its
// size and modification time then, so an untouched file is accepted without
// reading it. All blocking; callers hold the model-files lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "model/catalog.hpp"
#include "model/error.hpp"

namespace pmx::model {

struct Fingerprint {
  std::uint64_t bytes = 0;
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1 000 000 000
  bool operator==(const Fingerprint&) const = default;
};

struct VerifiedFile {
  std::string sha256;
  Fingerprint fingerprint;
};

inline constexpr std::string_view kVerifiedCacheName = ".verified.json";

class VerificationCache {
 public:
  // Never fails: a missing, unreadable or invalid cache is an empty one.
  static VerificationCache load(const std::filesystem::path& model_dir);
  // Parses cache text; nullopt for anything that is not a valid cache.
  static std::optional<VerificationCache> parse(std::string_view text);

  // Writes the cache whole through a temporary file renamed over it.
  std::expected<void, std::error_code> save(const std::filesystem::path& model_dir) const;
  // Enters the file as verified and saves; a failed save is only logged.
  void record(const std::filesystem::path& model_dir, const CatalogFile& file, const Fingerprint& fingerprint);
  // Drops the file's entry after a failed check; saves only when there was
  // one, and a failed save is only logged.
  void forget(const std::filesystem::path& model_dir, const CatalogFile& file);

  // Compact JSON, members in the documented order.
  std::string to_text() const;

  std::map<std::string, VerifiedFile> files;
};

// lstat without following links: nullopt when nothing is there, an error for
// anything that is not a regular file.
std::expected<std::optional<Fingerprint>, ModelError> fingerprint(const std::filesystem::path& path);
// Hashes the file and checks it did not change meanwhile.
std::expected<bool, ModelError> hash_matches(const std::filesystem::path& path, std::string_view expected_sha256,
                                             const Fingerprint& before);
// Receives every block a hash reads, in order; an error ends the hash.
using BlockSink = std::function<std::optional<std::error_code>(const unsigned char* data, std::size_t size)>;
// The same check, handing each block read to `sink` as well: a copy made in
// the pass that verifies its source, so the source is read once.
std::expected<bool, ModelError> hash_matches(const std::filesystem::path& path, std::string_view expected_sha256,
                                             const Fingerprint& before, const BlockSink& sink);
std::expected<bool, ModelError> check_file(const std::filesystem::path& model_dir, const CatalogFile& file,
                                           VerificationCache& cache, bool force);
std::expected<bool, ModelError> check_model_files(const std::filesystem::path& model_root, const CatalogModel& model,
                                            bool force);
// For files the cache vouched for but an engine could not load: drops every
// entry of the model first (so a check cut short by a crash hashes again),
// then hashes each file. False at the first file that is not the catalogue's.
std::expected<bool, ModelError> reverify_model_files(const std::filesystem::path& model_root, const CatalogModel& model);

// The SHA-256 of a whole file in lowercase hex, read in 1 MiB blocks.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

namespace testing {
// Runs between two reads of every hash; tests change the file there.
void set_hash_read_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace pmx::model
