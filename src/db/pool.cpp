/*
 * Lends SQLite connections to one file from two separate lanes, read-write and read-only, each a
 * PoolState with its own mutex, idle list and ticket queue. borrow() waits until its ticket is at
 * the front and a connection or slot is free, then reuses or opens one outside the lock. Dropping
 * the handle runs give_back(), which returns the connection or frees its slot and wakes the
 * waiters. The read-only lane serves nothing until use_write_ahead_log() has succeeded on this
 * pool.
 */
#include "db/pool.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/log.hpp"

namespace pmx::db {
namespace detail {

using Clock = std::chrono::steady_clock;

struct Connection {
  std::unique_ptr<SQLite::Database> db;
  Clock::time_point created;
  Clock::time_point last_used;
};

// The mutex guards idle, waiters, next_ticket and open. file, config, read_only and max_open are
// set by lane() and only read afterwards. Handles share ownership, so the state outlives the
// DatabasePool while a connection is on loan.
struct PoolState {
  std::filesystem::path file;
  PoolConfig config;
  bool read_only = false;
  std::size_t max_open = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Connection>> idle;  // most recently used at the back
  std::deque<std::uint64_t> waiters;            // tickets in arrival order
  std::uint64_t next_ticket = 0;
  // Counts idle and borrowed connections plus slots reserved for one being opened. Whoever
  // discards a connection must lower it under the mutex, or the lane loses that slot for good.
  std::size_t open = 0;
  FairSharedMutex turns;
  std::atomic<bool> wal{false};

  // Age counts however busy the connection was: with the defaults, one opened at minute 0 and last
  // used at 25 expires at 30, not at 35.
  bool expired(const Connection& c, Clock::time_point now) const {
    return now - c.created >= config.max_lifetime || now - c.last_used >= config.idle_timeout;
  }

  // Closes idle connections past their idle or lifetime limit. Caller holds the mutex.
  void sweep(Clock::time_point now) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(**it, now)) {
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  void give_back(std::unique_ptr<Connection> connection) {
    bool keep = true;
    // A borrower that left a transaction open must not hand it to the next one.
    if (!sqlite3_get_autocommit(connection->db->getHandle())) {
      try {
        connection->db->exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
        keep = false;
      }
    }
    const auto now = Clock::now();
    connection->last_used = now;
    if (now - connection->created >= config.max_lifetime) keep = false;
    {
      // The rollback above ran without the mutex, so a slow one holds up no other borrower. A
      // connection that is not kept closes after the lock is released.
      std::lock_guard lock(mutex);
      if (keep) idle.push_back(std::move(connection));
      else --open;
      sweep(now);
    }
    // Wakes all waiters because only the one at the front may proceed; notify_one() could pick
    // another, which would just sleep again.
    changed.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::Clock;
constexpr std::string_view kTarget = "pelmarotix_lib::db";

std::unique_ptr<SQLite::Database> open_connection(const detail::PoolState& pool) {
  const int mode = pool.read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
  auto db = std::make_unique<SQLite::Database>(pool.file.string(), mode,
                                               static_cast<int>(pool.config.busy_timeout.count()));
  if (!pool.read_only) {
    // Without this the ON DELETE CASCADE clauses do nothing.
    db->exec("PRAGMA foreign_keys = ON");
    // Every commit waits for the disk, whatever default SQLite was built with
    // for the write-ahead log.
    db->exec("PRAGMA synchronous = FULL");
  }
  if (pool.config.on_open) pool.config.on_open(*db);
  return db;
}

std::shared_ptr<detail::PoolState> lane(const std::filesystem::path& file, const PoolConfig& config, bool read_only) {
  auto state = std::make_shared<detail::PoolState>();
  state->file = file;
  state->config = config;
  state->read_only = read_only;
  state->max_open = read_only ? config.max_readers : config.max_connections;
  return state;
}

bool healthy(SQLite::Database& db) {
  try {
    db.exec("SELECT 1");
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool,
                                   std::unique_ptr<detail::Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // Must come before pool_ is replaced: the old connection belongs to the old pool's count.
    if (connection_) pool_->give_back(std::move(connection_));
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (connection_) pool_->give_back(std::move(connection_));
}

SQLite::Database& PooledConnection::db() { return *connection_->db; }

DatabasePool::DatabasePool(std::filesystem::path file, PoolConfig config)
    : state_(lane(file, config, false)), readers_(lane(file, config, true)) {}

std::shared_lock<FairSharedMutex> DatabasePool::read_turn() const {
  if (state_->wal.load(std::memory_order_acquire)) return {};
  return std::shared_lock(state_->turns);
}
std::unique_lock<FairSharedMutex> DatabasePool::write_turn() const { return std::unique_lock(state_->turns); }

bool DatabasePool::use_write_ahead_log(SQLite::Database& db) const {
  std::string mode;
  try {
    // SQLite answers with the mode now in force and may keep the old one without an error, so the
    // text decides. The flag starts false in each pool, even for a file already in this mode, so
    // this call is needed at every start.
    mode = db.execAndGet("PRAGMA journal_mode = WAL").getString();
  } catch (const SQLite::Exception& e) {
    log::warn(kTarget, "[db][core] journal_mode_unchanged error={}", e.what());
    return false;
  }
  const bool wal = mode == "wal";
  if (!wal) log::warn(kTarget, "[db][core] journal_mode_unchanged mode={}", mode);
  state_->wal.store(wal, std::memory_order_release);
  return wal;
}

bool DatabasePool::write_ahead_log() const { return state_->wal.load(std::memory_order_acquire); }

const std::filesystem::path& DatabasePool::file() const { return state_->file; }
const PoolConfig& DatabasePool::config() const { return state_->config; }

std::size_t DatabasePool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t DatabasePool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t DatabasePool::open_readers() const {
  std::lock_guard lock(readers_->mutex);
  return readers_->open;
}

std::expected<PooledConnection, PoolError> DatabasePool::acquire() const { return borrow(state_); }

std::expected<PooledConnection, PoolError> DatabasePool::acquire_read() const {
  if (!write_ahead_log() || readers_->max_open == 0) return acquire();
  auto connection = borrow(readers_);
  // A time-out is final, since falling back would start a second full wait, up to 60 seconds in
  // all with the defaults. Only a failure to open falls through to the read-write lane.
  if (connection || connection.error().kind == PoolError::Kind::TimedOut) return connection;
  log::warn(kTarget, "[db][core] reader_unavailable error={}", connection.error().message);
  return acquire();
}

std::expected<PooledConnection, PoolError> DatabasePool::borrow(const std::shared_ptr<detail::PoolState>& state) {
  auto& pool = *state;
  const auto start = Clock::now();
  const auto deadline = start + pool.config.acquire_timeout;

  for (;;) {
    std::unique_ptr<detail::Connection> reused;
    {
      std::unique_lock lock(pool.mutex);
      const std::uint64_t ticket = pool.next_ticket++;
      pool.waiters.push_back(ticket);
      // Sweeping first keeps an expired connection from being handed out and frees its slot: with
      // max_open 4, four open and one of them idle but expired, open drops to 3 and a new one may
      // be opened.
      auto my_turn = [&] {
        pool.sweep(Clock::now());
        return pool.waiters.front() == ticket && (!pool.idle.empty() || pool.open < pool.max_open);
      };
      while (!my_turn()) {
        // The second my_turn() catches a connection that came free just at the deadline.
        if (pool.changed.wait_until(lock, deadline) == std::cv_status::timeout && !my_turn()) {
          // A ticket left behind would reach the front and block everyone after it. The others are
          // woken because one of them may now be first.
          std::erase(pool.waiters, ticket);
          lock.unlock();
          pool.changed.notify_all();
          return std::unexpected(
              PoolError{PoolError::Kind::TimedOut, "pool timed out while waiting for an open connection"});
        }
      }
      pool.waiters.pop_front();
      if (!pool.idle.empty()) {
        // Taking the most recently used one leaves the others untouched, so that surplus
        // connections reach idle_timeout.
        reused = std::move(pool.idle.back());
        pool.idle.pop_back();
      } else {
        ++pool.open;  // reserve the slot before opening outside the lock
      }
    }
    pool.changed.notify_all();

    if (reused && !healthy(*reused->db)) {
      reused.reset();
      {
        std::lock_guard lock(pool.mutex);
        --pool.open;
      }
      pool.changed.notify_all();
      // The retry draws a new ticket and so queues behind those already waiting.
      continue;  // try again with what is left of the deadline
    }
    if (!reused) {
      try {
        auto db = open_connection(pool);
        const auto now = Clock::now();
        reused = std::make_unique<detail::Connection>(detail::Connection{std::move(db), now, now});
      } catch (const SQLite::Exception& e) {
        {
          // Returns the reserved slot; without this each failed open would shrink the lane by one.
          std::lock_guard lock(pool.mutex);
          --pool.open;
        }
        pool.changed.notify_all();
        return std::unexpected(PoolError{PoolError::Kind::Database, e.what()});
      }
    }

    // Covers queueing, the health check and opening; start is set once, so earlier rounds count
    // too.
    const auto waited = Clock::now() - start;
    if (waited > pool.config.slow_acquire_threshold) {
      log::warn(kTarget,
                "acquired connection, but time to acquire exceeded slow threshold acquired_after_secs={:.3} "
                "slow_acquire_threshold_secs={:.3}",
                seconds(waited), seconds(pool.config.slow_acquire_threshold));
    }
    return PooledConnection(state, std::move(reused));
  }
}

}  // namespace pmx::db
