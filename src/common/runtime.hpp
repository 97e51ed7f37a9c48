#pragma once
// The asynchronous runtime: a worker pool for service work and command tasks,
// a blocking pool for long blocking work (inference, decoding, hashing,
// keyring, file copies), and timers. No coroutines: tasks are plain callables.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace pmx {

using Task = std::move_only_function<void()>;

// Cancels a scheduled timer when asked; dropping it leaves the timer running.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() {
    if (cancel_) cancel_();
  }

 private:
  std::function<void()> cancel_;
};

class Runtime {
 public:
  // Thread counts of zero pick defaults from the processor count.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(Task task);
  void spawn_blocking(Task task);
  // Runs `task` on a thread of its own, for work that may wait minutes on a
  // lock: parked in a fixed pool it could starve every other task.
  void spawn_dedicated(Task task);

  // Runs `fn` on the blocking pool and hands back its result.
  template <class F>
  auto run_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Runs `task` on the worker pool after `delay`, unless cancelled first.
  TimerHandle after(std::chrono::milliseconds delay, Task task);

  // Stops accepting work and joins the dedicated threads, then both pools;
  // pending tasks finish first.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pmx
