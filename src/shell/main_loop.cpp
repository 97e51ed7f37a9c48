#include "shell/main_loop.hpp"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace pmx::shell {

namespace {

// GLib's main loop orders a posted task after its post with its own locks,
// which ThreadSanitizer cannot see: the hand-over is told to it here.
void handed_over(void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(task);
#else
  (void)task;
#endif
}
void taken_over(void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(task);
#else
  (void)task;
#endif
}

// Every post is numbered under one lock, in the order the main loop will run
// them: a batch can tell whether anything was posted after it.
std::mutex g_post_mutex;
std::uint64_t g_posted = 0;

std::uint64_t post_numbered(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  std::lock_guard lock(g_post_mutex);
  handed_over(boxed);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_over(data);
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          log::error("pelmarotix_lib::shell", "[shell][main_loop] task_failed error={}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) {
        taken_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
  return ++g_posted;
}

// Set while the program starts, on its first thread, which runs the main loop.
const std::thread::id g_main_thread = std::this_thread::get_id();

std::uint64_t last_posted() {
  std::lock_guard lock(g_post_mutex);
  return g_posted;
}

}  // namespace

void post_to_main(std::function<void()> task) { post_numbered(std::move(task)); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void expect_main_thread(std::source_location where) {
  if constexpr (kThreadChecks) {
    if (on_main_thread()) return;
    log::error("pelmarotix_lib::shell", "[shell][thread] off_main_thread function={} file={} line={}",
               where.function_name(), where.file_name(), where.line());
    // Also straight to the terminal: the log may be buffered when we stop.
    std::fprintf(stderr, "[shell][thread] off_main_thread function=%s file=%s line=%u\n", where.function_name(),
                 where.file_name(), static_cast<unsigned>(where.line()));
    std::abort();
  }
}

struct EventBatches::Shared {
  explicit Shared(Deliver d) : deliver(std::move(d)) {}
  Deliver deliver;
  std::mutex mutex;
  std::shared_ptr<std::vector<QueuedEvent>> open;  // posted, not yet taken by the main loop
  std::uint64_t open_number = 0;
};

EventBatches::EventBatches(Deliver deliver) : shared_(std::make_shared<Shared>(std::move(deliver))) {}

void EventBatches::post(std::string name, std::string payload_json) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->open && shared_->open_number == last_posted()) {
    shared_->open->push_back({std::move(name), std::move(payload_json)});
    return;
  }
  auto batch = std::make_shared<std::vector<QueuedEvent>>();
  batch->push_back({std::move(name), std::move(payload_json)});
  shared_->open = batch;
  shared_->open_number = post_numbered([shared = shared_, batch] {
    {
      std::lock_guard taken(shared->mutex);
      if (shared->open == batch) shared->open.reset();
    }
    shared->deliver(std::move(*batch));
  });
}

}  // namespace pmx::shell
