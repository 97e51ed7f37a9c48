#pragma once
// A small pool of SQLite connections to one database file. Borrowers are served
// first come, first served; a connection goes back to the pool when its
// PooledConnection handle is dropped. Copies of a DatabasePool share one pool.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/fair_mutex.hpp"

namespace SQLite {
class Database;
}

namespace pmx::db {

struct PoolConfig {
  // Read-write connections: writers, and readers while the file keeps the
  // rollback journal.
  std::size_t max_connections = 4;
  // Read-only connections beside them once the file is on the write-ahead
  // log: long reads (the whole history list) never hold a connection that a
  // writer or a short read is waiting for.
  std::size_t max_readers = 4;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  // A longer wait is logged as a warning.
  std::chrono::milliseconds slow_acquire_threshold{std::chrono::seconds(2)};
  // An idle connection unused this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // A connection this old is closed instead of being handed out again.
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  // How long a statement retries against another connection's lock.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
  // Runs on every connection the pool opens (tests slow statements down with it).
  std::function<void(SQLite::Database&)> on_open;
};

struct PoolError {
  enum class Kind { TimedOut, Database };
  Kind kind;
  std::string message;
};

namespace detail {
struct PoolState;
struct Connection;
}  // namespace detail

class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  SQLite::Database& db();
  SQLite::Database* operator->() { return &db(); }

 private:
  friend class DatabasePool;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Connection> connection);

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Connection> connection_;
};

class DatabasePool {
 public:
  // Opens nothing yet: connections are opened on demand, each with foreign
  // keys on and the busy time-out set.
  DatabasePool(std::filesystem::path file, PoolConfig config = {});

  // Waits up to the acquire time-out for a read-write connection.
  std::expected<PooledConnection, PoolError> acquire() const;
  // A connection for reading only: on the write-ahead log one of the
  // read-only connections, which see the last commit beside any writer; with
  // the rollback journal (or when a read-only connection cannot be opened) a
  // read-write one, as acquire(). Take read_turn() first all the same.
  std::expected<PooledConnection, PoolError> acquire_read() const;

  // Writers of this process take turns in arrival order. SQLite's busy
  // handler polls with growing sleeps, so under steady writing a writer can
  // miss every free moment until its busy time-out fails it. In a rollback
  // journal the same holds for readers, so they take turns too; with the
  // write-ahead log a reader reads the last commit beside the writer and its
  // turn holds nothing. Take the turn before the connection and hold it across
  // one read, one write statement or one write transaction; never take a
  // second turn while holding one.
  std::shared_lock<FairSharedMutex> read_turn() const;
  std::unique_lock<FairSharedMutex> write_turn() const;

  // Switches the file to the write-ahead log through `db`, one of this pool's
  // connections. The journal mode is stored in the file, so every connection
  // and every later start uses it. False when SQLite kept the rollback journal
  // (a file system without shared memory, another process holding the file);
  // the pool then works as before.
  bool use_write_ahead_log(SQLite::Database& db) const;
  bool write_ahead_log() const;

  const std::filesystem::path& file() const;
  const PoolConfig& config() const;
  // Connections open right now, borrowed or idle.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  // Read-only connections open right now, borrowed or idle.
  std::size_t open_readers() const;

 private:
  static std::expected<PooledConnection, PoolError> borrow(const std::shared_ptr<detail::PoolState>& state);

  std::shared_ptr<detail::PoolState> state_;
  std::shared_ptr<detail::PoolState> readers_;
};

}  // namespace pmx::db
