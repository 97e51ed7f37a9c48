#pragma once
// The model catalogue: every model directory that can exist under the model
// root, with each file's download address, size and SHA-256 digest.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"

namespace pmx::model {

// Where the two hubs live and the accounts the addresses name. Build-time
// defaults (CMake cache variables of the same names), each overridable by an
// environment variable read once at start-up.
struct HubConfig {
  std::string primary_hub;             // PMX_MODEL_PRIMARY_HUB, "https://host" without trailing slash
  std::string mirror_hub;              // PMX_MODEL_MIRROR_HUB
  std::string account_upstream;        // PMX_MODEL_ACCOUNT_UPSTREAM: upstream publisher, primary hub
  std::string account_catalog;         // PMX_MODEL_ACCOUNT_CATALOG: our account, primary hub
  std::string account_catalog_mirror;  // PMX_MODEL_ACCOUNT_CATALOG_MIRROR: our account, mirror hub
  std::string account_whisper;         // PMX_MODEL_ACCOUNT_WHISPER: whisper.cpp publisher, mirror hub

  static HubConfig build_defaults();
  static HubConfig from_environment();
};

struct CatalogFile {
  std::string name;    // file name inside the model directory
  std::string url;     // primary address
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t size = 0;
};

struct CatalogModel {
  std::string id;  // directory name under the model root
  std::vector<CatalogFile> files;
  std::optional<std::string> mirror_base;  // mirror address without the file name
};

class Catalog {
 public:
  // The eleven built-in entries with addresses formed from `hubs`.
  static Catalog builtin(const HubConfig& hubs);
  // The built-in entries with their file lists replaced by a test catalogue:
  // {"models":[{"id":…,"files":[{"name","revision","size","sha256"}]}]} with
  // the same eleven ids in the same order. Names and digests are validated.
  static std::expected<Catalog, ModelError> with_test_files(const HubConfig& hubs, const std::filesystem::path& file);
  // builtin(), or with_test_files() when PMX_MODEL_CATALOG names a file.
  static std::expected<Catalog, ModelError> from_environment(const HubConfig& hubs);

  const std::vector<CatalogModel>& models() const { return models_; }
  // Exact comparison; UnknownModel with the id otherwise.
  std::expected<const CatalogModel*, ModelError> find_model(std::string_view id) const;

 private:
  std::vector<CatalogModel> models_;
};

// The primary address of one file.
std::string primary_url(std::string_view hub, std::string_view account, std::string_view repository,
                        std::string_view revision, std::string_view name);

// Directory and file names of a catalogue: one path component that cannot
// climb out of or hide in its directory.
bool is_plain_file_name(std::string_view name);
bool is_sha256_hex(std::string_view digest);

}  // namespace pmx::model
