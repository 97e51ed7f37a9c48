#pragma once
// The file side of model management: the model-files lock that serialises
// every blocking step on model directories, and the download client.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalog.hpp"
#include "model/download.hpp"
#include "model/error.hpp"

namespace pmx::net {
class HttpClient;
}

namespace pmx::model {

class ModelManager {
 public:
  static std::expected<std::shared_ptr<ModelManager>, ModelError> create(std::shared_ptr<const Catalog> catalog,
                                                                       DownloadConfig config = {});

  const Catalog& catalog() const { return *catalog_; }
  const std::shared_ptr<const Catalog>& shared_catalog() const { return catalog_; }
  const std::shared_ptr<net::HttpClient>& client() const { return client_; }
  const DownloadConfig& download_config() const { return config_; }

  // Taken around every blocking step on model directories.
  std::unique_lock<std::mutex> lock_files() const { return std::unique_lock(*files_lock_); }

  // Whether every file of `model` is verified under `model_root`.
  std::expected<bool, ModelError> check(const std::filesystem::path& model_root, const CatalogModel& model,
                                        bool force) const;
  // The same by catalogue id, trusting the verification cache; an unknown id
  // fails before the lock is taken.
  std::expected<bool, ModelError> check_model(const std::filesystem::path& model_root, std::string_view model_id) const;
  // Drops the directory's cache entries and hashes its files again, under
  // the model-files lock: for a directory whose engine could not be loaded.
  std::expected<bool, ModelError> reverify_model(const std::filesystem::path& model_root,
                                                 std::string_view model_id) const;
  // Removes `<root>/<catalogue id>` with everything below it; missing is fine.
  // The path is built from the catalogue's own id only.
  std::expected<void, ModelError> delete_model(const std::filesystem::path& model_root,
                                               std::string_view model_id) const;
  // Copies the verified catalogue files of `old_root` into the canonical
  // `new_root`, holding the model-files lock for the whole copy.
  std::expected<std::vector<std::string>, ModelError> copy_model_root(const std::filesystem::path& old_root,
                                                                      const std::filesystem::path& new_root) const;

 private:
  ModelManager(std::shared_ptr<const Catalog> catalog, std::shared_ptr<net::HttpClient> client, DownloadConfig config)
      : catalog_(std::move(catalog)), client_(std::move(client)), config_(config) {}

  std::shared_ptr<std::mutex> files_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<net::HttpClient> client_;
  DownloadConfig config_;
};

}  // namespace pmx::model
