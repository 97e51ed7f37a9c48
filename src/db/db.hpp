#pragma once
// Opening the application database: the pool over pelmarotix.db, migrated to
// the latest schema.
#include <expected>
#include <filesystem>
#include <string>

#include "db/pool.hpp"

namespace pmx::db {

inline constexpr std::string_view kDatabaseFileName = "pelmarotix.db";

// Creates `app_data_dir` if needed, opens the pool, checks that the file opens
// and applies the migrations. The error is a text for the start-up report.
std::expected<DatabasePool, std::string> init_pool(const std::filesystem::path& app_data_dir,
                                                   const PoolConfig& config = {});

}  // namespace pmx::db
