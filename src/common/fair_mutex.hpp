#pragma once
// A ticket lock: waiters are served strictly in arrival order.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pmx {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_changed_.wait(guard, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_changed_.notify_all();
  }
  // Tickets taken and not yet served, the holder's included.
  std::uint64_t queued() const {
    std::lock_guard guard(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace pmx

namespace pmx {

// A reader-writer lock served strictly in arrival order: readers that arrive
// together share it, a writer has it alone, and nobody overtakes an earlier
// waiter, so neither side can starve the other.
class FairSharedMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(guard, [&] { return serving_ == ticket && readers_ == 0 && !writer_; });
    writer_ = true;
    ++serving_;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writer_ = false;
    }
    changed_.notify_all();
  }
  void lock_shared() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(guard, [&] { return serving_ == ticket && !writer_; });
    ++readers_;
    ++serving_;
    guard.unlock();
    changed_.notify_all();  // a reader right behind may enter too
  }
  void unlock_shared() {
    {
      std::lock_guard guard(mutex_);
      --readers_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::uint64_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace pmx
