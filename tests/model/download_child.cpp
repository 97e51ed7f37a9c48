// Downloads one catalogue directory of the test catalogue from a hub, for the
// kill-and-resume test: download_child CATALOG_JSON HUB_BASE ROOT CATALOG_ID.
// Exits 0 once every file of the directory is in place and verified.
#include <cstdio>

#include "model/download.hpp"
#include "model/model_manager.hpp"

int main(int argc, char** argv) {
  using namespace pmx::model;
  if (argc != 5) return 2;
  const HubConfig hubs{argv[2], argv[2], "up", "cat", "catm", "wh"};
  auto catalog = Catalog::with_test_files(hubs, argv[1]);
  if (!catalog) return 3;
  DownloadConfig config;
  config.retry_wait_unit = std::chrono::milliseconds(10);
  config.probe_window = std::chrono::milliseconds(100);
  config.probe_deadline = std::chrono::milliseconds(300);
  auto shared = std::make_shared<const Catalog>(std::move(*catalog));
  auto manager = ModelManager::create(shared, config);
  if (!manager) return 4;
  const CatalogModel& model = *shared->find_model(argv[4]).value();
  const std::filesystem::path dir = std::filesystem::path(argv[3]) / model.id;
  DirectoryDownload download(**manager, model, dir, std::nullopt, false, [](const ModelDownloadEvent&) {});
  for (const CatalogFile& file : model.files) {
    ModelDownloadEvent event;
    if (auto done = download.download_one_file(file, event); !done) {
      std::fprintf(stderr, "%s\n", done.error().debug().c_str());
      return 1;
    }
  }
  return 0;
}
