#include "common/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace pmx {
namespace {

// At least four: a command may wait up to 30 s on the network (a provider's
// connection test, a model listing), and two such waits must still leave
// workers for every other command on a two-core machine.
std::size_t default_workers() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// Tasks must not take a pool thread down with them.
void run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("pelmarotix_lib", "[runtime][task] panicked error={}", e.what());
  } catch (...) {
    log::error("pelmarotix_lib", "[runtime][task] panicked error=unknown");
  }
}

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking) : worker_pool(workers), blocking_pool(blocking) {}
  boost::asio::thread_pool worker_pool;
  boost::asio::thread_pool blocking_pool;

  struct Dedicated {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex dedicated_mutex;
  std::list<Dedicated> dedicated;

  // Joins the threads whose task has ended; their join returns at once.
  void reap_finished() {
    for (auto it = dedicated.begin(); it != dedicated.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = dedicated.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers ? workers : default_workers(),
                                   blocking ? blocking : std::max<std::size_t>(4, default_workers()))) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  boost::asio::post(impl_->worker_pool, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::spawn_blocking(Task task) {
  boost::asio::post(impl_->blocking_pool, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::spawn_dedicated(Task task) {
  std::lock_guard lock(impl_->dedicated_mutex);
  impl_->reap_finished();
  auto& slot = impl_->dedicated.emplace_back();
  slot.thread = std::thread([task = std::move(task), done = slot.done]() mutable {
    run_guarded(task);
    done->store(true, std::memory_order_release);
  });
}

TimerHandle Runtime::after(std::chrono::milliseconds delay, Task task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->worker_pool.get_executor(), delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) mutable {
    if (!ec) run_guarded(task);
  });
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  return TimerHandle([weak] {
    if (auto t = weak.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
  });
}

void Runtime::shutdown() {
  if (!impl_) return;
  // Dedicated tasks may still hand steps to the pools: they end first.
  for (;;) {
    std::list<Impl::Dedicated> dedicated;
    {
      std::lock_guard lock(impl_->dedicated_mutex);
      dedicated.swap(impl_->dedicated);
    }
    if (dedicated.empty()) break;
    for (auto& d : dedicated) d.thread.join();
  }
  impl_->worker_pool.join();
  impl_->blocking_pool.join();
}

}  // namespace pmx
