#include "db/db.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/migrations.hpp"

namespace pmx::db {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::db";
}

std::expected<DatabasePool, std::string> init_pool(const std::filesystem::path& app_data_dir,
                                                   const PoolConfig& config) {
  std::error_code err;
  std::filesystem::create_directories(app_data_dir, err);
  if (err) return std::unexpected(fmt::format("failed to create db dir: {}", err.message()));

  const auto path = app_data_dir / kDatabaseFileName;
  DatabasePool pool(path, config);
  {
    // The first borrow opens (and on the first start creates) the file; once
    // migrated, the connection waits in the pool as its first idle one.
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(fmt::format("failed to open sqlite: {}", connection.error().message));
    if (auto migrated = run_migrations(connection->db(), migrations()); !migrated)
      return std::unexpected(fmt::format("failed to run migrations: {}", migrated.error()));
  }
  log::info(kTarget, "[db][core] initialized file={}", kDatabaseFileName);
  log::debug(kTarget, "[db][core] database_path path={}", path.native());
  return pool;
}

}  // namespace pmx::db
