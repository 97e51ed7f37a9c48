#pragma once
// A latest-value channel: one sender, any number of receivers. Every send
// replaces the value and wakes the receivers, even when the value is the same;
// a send fails once no receiver is left (the receivers' way to say "stop").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pmx {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed.notify_all();
  }

  // Stores `value` and wakes every receiver; false (nothing stored) when none is left.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->changed.notify_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) { attach(); }
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The latest value; marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T latest() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits for a send not seen yet and gives its value (marked seen); nullopt
  // once the sender is gone and everything was seen.
  std::optional<T> changed() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->version != seen_ || !state_->sender_alive; });
    return take(lock);
  }

  // Like changed, but gives up after `timeout` (nullopt; see sender_gone).
  template <class Rep, class Period>
  std::optional<T> changed_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->version != seen_ || !state_->sender_alive; });
    return take(lock);
  }

  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->version == seen_) return std::nullopt;
    seen_ = state_->version;
    return state_->value;
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace pmx
