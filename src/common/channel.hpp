#pragma once
// A multi-producer, single-consumer channel. Bounded or unbounded; `try_send`
// never blocks; the receiver sees the close once the last Sender is gone (or
// close() is called), after it has drained what was sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pmx {

enum class SendResult { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
  bool shut() const { return closed || senders == 0; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Never blocks: Full when a bounded channel has no room, Closed when nobody reads.
  SendResult try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->closed) return SendResult::Closed;
    if (state_->full()) return SendResult::Full;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return SendResult::Sent;
  }

  // Waits for room in a bounded channel; false when the channel is closed.
  bool send(T value) const {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->closed || !state_->full(); });
    if (!state_->receiver_alive || state_->closed) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->closed;
  }

 private:
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readable.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->writable.notify_all();
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->shut(); });
    return pop(lock);
  }

  // Like recv, but gives up after `timeout` (nullopt; check is_closed to tell apart).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->shut(); });
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // True once closed and nothing is left to read.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->shut() && state_->queue.empty();
  }

  // Refuses further sends; what was sent can still be read.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->writable.notify_all();
    state_->readable.notify_all();  // a receive waiting on another thread sees the close
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->writable.notify_one();
    return value;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pmx
