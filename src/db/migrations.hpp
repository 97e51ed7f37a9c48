#pragma once
// Schema migrations: a fixed list, applied in version order, each recorded in
// the ledger table `_schema_migrations` with the SHA-384 digest of its text.
// A shipped migration's text never changes, not even in a comment: the digest
// is compared at every start.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace pmx::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

using Digest384 = std::array<unsigned char, 48>;

Digest384 sha384(std::string_view text);

// The migrations this program carries, in ascending version order.
std::span<const Migration> migrations();

// Brings the database to the latest version of `list` (ascending versions).
// Earlier migrations stay applied when a later one fails.
std::expected<void, std::string> run_migrations(SQLite::Database& db, std::span<const Migration> list);

}  // namespace pmx::db
