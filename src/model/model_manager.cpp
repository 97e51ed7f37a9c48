/*
 * Runs checks, re-checks, deletion and root copies on model directories one at a time, behind a
 * single mutex, and builds the HTTP client for downloads. The id-based calls resolve the id in the
 * catalogue first, so an unknown id fails without waiting for the lock. Exceptions thrown by the
 * file work are turned into ModelError::operation, so callers have one error channel to handle.
 */
#include "model/model_manager.hpp"

#include <chrono>
#include <exception>

#include "model/files.hpp"
#include "model/migration.hpp"
#include "model/verification.hpp"
#include "net/http_client.hpp"

namespace pmx::model {

std::expected<std::shared_ptr<ModelManager>, ModelError> ModelManager::create(std::shared_ptr<const Catalog> catalog,
                                                                              DownloadConfig download) {
  net::HttpClientConfig config;
  config.user_agent = "Pelmarotix model-downloader";
  config.connect_timeout = std::chrono::seconds(15);
  // No total time-out: a file of several hundred megabytes is bounded only by
  // the idle time-out of each download.
  config.idle_timeout = download.idle_timeout;
  config.receive_buffer = 512 * 1024;
  auto client = net::HttpClient::create(std::move(config));
  if (!client) return std::unexpected(ModelError::operation(client.error()));
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<ModelManager>(new ModelManager(std::move(catalog), std::move(*client), download));
}

std::expected<bool, ModelError> ModelManager::check(const std::filesystem::path& model_root, const CatalogModel& model,
                                                    bool force) const {
  // Held until the function returns, on the exception path too. The mutex is not recursive: a
  // thread that already holds lock_files() would deadlock here.
  const auto lock = lock_files();
  try {
    return check_model_files(model_root, model, force);
  } catch (const std::exception& e) {
    return std::unexpected(ModelError::operation(e.what()));
  }
}

std::expected<bool, ModelError> ModelManager::check_model(const std::filesystem::path& model_root,
                                                          std::string_view model_id) const {
  auto model = catalog_->find_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  // No lock is taken here because check() takes it itself.
  return check(model_root, **model, false);
}

std::expected<bool, ModelError> ModelManager::reverify_model(const std::filesystem::path& model_root,
                                                             std::string_view model_id) const {
  auto model = catalog_->find_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  const auto lock = lock_files();
  try {
    return reverify_model_files(model_root, **model);
  } catch (const std::exception& e) {
    return std::unexpected(ModelError::operation(e.what()));
  }
}

std::expected<void, ModelError> ModelManager::delete_model(const std::filesystem::path& model_root,
                                                           std::string_view model_id) const {
  auto model = catalog_->find_model(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  const auto dir = model_root / (*model)->id;
  const auto lock = lock_files();
  try {
    // The error code is reported together with the directory it concerns; a thrown exception
    // carries only its text.
    if (auto removed = files::remove_tree(dir); !removed)
      return std::unexpected(ModelError::io(removed.error(), dir.string()));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(ModelError::operation(e.what()));
  }
}

std::expected<std::vector<std::string>, ModelError> ModelManager::copy_model_root(
    const std::filesystem::path& old_root, const std::filesystem::path& new_root) const {
  // migration::copy_model_root relies on its caller for this lock, so checks and deletions wait
  // until the whole copy has ended.
  const auto lock = lock_files();
  try {
    return migration::copy_model_root(*catalog_, old_root, new_root);
  } catch (const std::exception& e) {
    return std::unexpected(ModelError::operation(e.what()));
  }
}

}  // namespace pmx::model
