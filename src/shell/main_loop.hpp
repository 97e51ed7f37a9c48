#pragma once
// Hands work to the GTK main loop from any thread, without waiting for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pmx::shell {

// Queued in order; runs on the main loop's thread.
void post_to_main(std::function<void()> task);

// True on the thread that runs the GTK main loop: the process's first thread.
bool on_main_thread();

// Whether expect_main_thread checks (debug and sanitizer builds).
#if !defined(NDEBUG) || defined(PMX_THREAD_CHECKS)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

// Where a GTK, WebKit or JavaScriptCore object is used or released: off the
// main thread the program stops with a log line naming the place (debug and
// sanitizer builds; nothing in release builds). Such a release off the main
// thread corrupts WebKit's heap and shows up much later as a crash elsewhere.
void expect_main_thread(std::source_location where = std::source_location::current());

// A callback that lives and dies on the main thread, for callbacks that hold
// GTK, WebKit or JavaScriptCore objects (a script message's reply). The
// callback itself stays in a main-thread table; the handle is only a ticket,
// so any thread may hold, move, call or drop it, and a worker can never hold
// the callback's last reference.
template <class... Args>
class MainThreadCallback {
 public:
  using Function = std::move_only_function<void(Args...)>;

  MainThreadCallback() = default;
  // Main thread only.
  explicit MainThreadCallback(Function callback) : id_(keep(std::move(callback))) {}
  MainThreadCallback(MainThreadCallback&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  MainThreadCallback& operator=(MainThreadCallback&& other) noexcept {
    if (this != &other) {
      release();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  MainThreadCallback(const MainThreadCallback&) = delete;
  MainThreadCallback& operator=(const MainThreadCallback&) = delete;
  // A callback never called is dropped on the main thread.
  ~MainThreadCallback() { release(); }

  explicit operator bool() const { return id_ != 0; }

  // Any thread, at most once: runs the callback on the main thread, at once
  // when called there, else from the main loop's next turn; then releases it.
  void operator()(Args... args) {
    const auto id = std::exchange(id_, 0);
    if (id == 0) return;
    if (on_main_thread()) return run(id, std::move(args)...);
    post_to_main([id, ... args = std::move(args)]() mutable { run(id, std::move(args)...); });
  }

  // Any thread, at most once: runs the callback from the main loop's next
  // turn, also when called there (behind what was posted before it).
  void post(Args... args) {
    const auto id = std::exchange(id_, 0);
    if (id == 0) return;
    post_to_main([id, ... args = std::move(args)]() mutable { run(id, std::move(args)...); });
  }

 private:
  // Main thread only. Never destroyed: what is still kept when the program
  // ends must not be released after WebKit has gone.
  static std::unordered_map<std::uint64_t, Function>& table() {
    static auto* kept = new std::unordered_map<std::uint64_t, Function>();
    return *kept;
  }
  static std::uint64_t keep(Function callback) {
    expect_main_thread();
    static std::uint64_t last = 0;
    table().emplace(++last, std::move(callback));
    return last;
  }
  static void run(std::uint64_t id, Args... args) {
    expect_main_thread();
    auto node = table().extract(id);
    if (!node.empty()) node.mapped()(std::move(args)...);
  }
  static void drop(std::uint64_t id) {
    expect_main_thread();
    auto node = table().extract(id);  // released here, after the table is consistent again
  }
  void release() {
    const auto id = std::exchange(id_, 0);
    if (id == 0) return;
    if (on_main_thread()) drop(id);
    else post_to_main([id] { drop(id); });
  }

  std::uint64_t id_ = 0;
};

struct QueuedEvent {
  std::string name;
  std::string payload_json;
};

// Events from any thread, handed to the main loop in batches. An event joins
// the batch still waiting to run only when nothing else was posted to the main
// loop after that batch, so events keep their place among everything posted
// (a command's answer, another event road); a burst of events, such as an
// import of hundreds of files, costs one turn of the loop instead of one each.
class EventBatches {
 public:
  using Deliver = std::function<void(std::vector<QueuedEvent> batch)>;

  // `deliver` runs on the main loop, once per batch, with the events in order.
  explicit EventBatches(Deliver deliver);

  // Any thread; never waits for the main loop.
  void post(std::string name, std::string payload_json);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pmx::shell
