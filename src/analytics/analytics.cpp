#include "analytics/analytics.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "analytics/queue.hpp"
#include "common/log.hpp"

#ifndef PMX_APP_VERSION
#error "PMX_APP_VERSION must be defined by the build"
#endif

namespace pmx::analytics {
namespace {

constexpr std::string_view kLogTarget = "pelmarotix_lib::analytics::queue";

struct Control {
  std::uint64_t generation = 0;
  bool enabled = false;
};

std::future<void> ready_future() {
  std::promise<void> done;
  done.set_value();
  return done.get_future();
}

}  // namespace

// What producers, the switch and the worker share. The worker waits on one
// condition for all its sources, so it can take them in a fixed order.
struct Analytics::Shared {
  // Bit 0 the switch, the bits above the generation; read without a lock.
  std::atomic<std::uint64_t> state_word{0};
  // Events in the channel, so that a full channel refuses without a lock.
  std::atomic<std::size_t> pending{0};

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Event> channel;  // at most kChannelCapacity
  bool channel_closed = false;
  Control control;
  std::uint64_t control_version = 0;
  std::optional<std::promise<void>> shutdown_request;  // room for one
  bool shutdown_closed = false;
  bool terminating = false;
  std::stop_source* upload = nullptr;  // the post in flight

  void drop_channel() {
    channel.clear();
    pending.store(0);
  }

  // The worker has ended: refuse everything from now on.
  void close_all() {
    std::lock_guard lock(mutex);
    channel_closed = true;
    shutdown_closed = true;
    drop_channel();
    shutdown_request.reset();  // wakes a waiting shutdown()
  }
};

namespace {

// The upload worker: owns the queue, the trigger counter, the timer and the
// last switch state it has seen; no lock needed for any of them.
class Worker {
 public:
  Worker(std::shared_ptr<Analytics::Shared> shared, Context context, std::shared_ptr<auth::ApiClient> client,
         std::chrono::milliseconds interval)
      : s_(std::move(shared)), context_(std::move(context)), client_(std::move(client)), interval_(interval) {}

  void run() {
    std::unique_lock lock(s_->mutex);
    control_ = s_->control;
    seen_ = s_->control_version;
    rearm();
    while (!stopped_) {
      s_->wake.wait_until(lock, deadline_, [&] {
        return s_->terminating || s_->control_version != seen_ || s_->shutdown_request.has_value() ||
               !s_->channel.empty();
      });
      if (s_->terminating) return;
      if (s_->control_version != seen_) {
        apply_control();
      } else if (s_->shutdown_request) {
        ack_ = std::move(*s_->shutdown_request);
        s_->shutdown_request.reset();
        s_->channel_closed = true;
        stopping_ = true;
        counter_ = 0;
        flush(lock);
      } else if (!s_->channel.empty()) {
        Event event = pop();
        if (control_.enabled && event.generation == control_.generation) {
          const bool opens = event.name == "app_open";
          queue_.push(std::move(event));
          if (opens || ++counter_ >= kBatchSize) {
            counter_ = 0;
            flush(lock);
          }
        }
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        counter_ = 0;
        flush(lock);
      }
    }
  }

 private:
  Event pop() {
    Event event = std::move(s_->channel.front());
    s_->channel.pop_front();
    s_->pending.fetch_sub(1);
    return event;
  }

  // A switch change: a new generation starts from an empty queue.
  void apply_control() {
    control_ = s_->control;
    seen_ = s_->control_version;
    queue_.clear();
    counter_ = 0;
    if (!control_.enabled) s_->drop_channel();
  }

  void rearm() { deadline_ = std::chrono::steady_clock::now() + interval_; }

  // Sends the queue in batches; called and returns with the lock held.
  void flush(std::unique_lock<std::mutex>& lock) {
    while (control_.enabled) {
      if (!queue_.empty()) {
        if (!post_one(lock)) break;
        continue;
      }
      if (!stopping_) break;
      // Final flush: what is still in the (now closed) channel goes too.
      while (!s_->channel.empty()) {
        Event event = pop();
        if (event.generation == control_.generation) queue_.push(std::move(event));
      }
      if (queue_.empty()) break;
    }
    rearm();
    if (stopping_) {
      // Refuse everything before acknowledging, so that a later shutdown()
      // or event finds the pipeline closed.
      s_->channel_closed = true;
      s_->shutdown_closed = true;
      s_->drop_channel();
      ack_.set_value();
      stopped_ = true;
    }
  }

  // Posts the first batch; false when the flush ends here.
  bool post_one(std::unique_lock<std::mutex>& lock) {
    if (s_->control_version != seen_ || s_->terminating) {
      apply_control();
      return false;
    }
    std::vector<Event> batch = queue_.take_front(kBatchSize);
    const Json body = batch_json(context_, batch);
    std::stop_source abandon;
    s_->upload = &abandon;
    lock.unlock();
    auto sent = client_->post_public(kEventsPath, body, abandon.get_token());
    lock.lock();
    s_->upload = nullptr;
    if (s_->terminating) return false;
    if (s_->control_version != seen_) {
      apply_control();  // the switch changed first: the batch goes with the queue
      return false;
    }
    if (!sent) {
      lock.unlock();
      log::warn(kLogTarget, "[analytics][worker] send_failed count={}", batch.size());
      lock.lock();
      queue_.restore(std::move(batch));
      return false;
    }
    return true;
  }

  std::shared_ptr<Analytics::Shared> s_;
  Context context_;
  std::shared_ptr<auth::ApiClient> client_;
  std::chrono::milliseconds interval_;

  Queue queue_;
  Control control_;
  std::uint64_t seen_ = 0;
  std::size_t counter_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::promise<void> ack_;
};

}  // namespace

Analytics::Analytics(Section section, Options options) : shared_(std::make_shared<Shared>()) {
  shared_->control = Control{0, section.enabled};
  shared_->state_word.store(section.enabled ? 1 : 0);

  Context context;
  context.install_id = std::move(section.install_id);
  context.app_version = options.app_version.empty() ? std::string(PMX_APP_VERSION) : options.app_version;
  std::string base = options.base_url.empty() ? auth::service_base_url() : options.base_url;
  auto make_client = options.make_client ? options.make_client : [](std::string_view b) {
    return auth::ApiClient::for_analytics(b);
  };

  worker_ = std::thread([shared = shared_, context = std::move(context), base = std::move(base),
                         make_client = std::move(make_client), interval = options.flush_interval]() mutable {
    auto client = make_client(base);
    if (!client) {
      log::warn(kLogTarget, "[analytics][worker] initialization_failed");
    } else {
      Worker(shared, std::move(context), std::move(*client), interval).run();
    }
    shared->close_all();
  });
}

Analytics::~Analytics() { stop(); }

void Analytics::stop() {
  std::lock_guard stopping(stop_mutex_);
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->terminating = true;
    if (shared_->upload) shared_->upload->request_stop();
  }
  shared_->wake.notify_all();
  worker_.join();
}

void Analytics::enqueue(std::string_view name, Json props) {
  Shared& s = *shared_;
  const std::uint64_t word = s.state_word.load(std::memory_order_acquire);
  if ((word & 1) == 0 || s.pending.load(std::memory_order_relaxed) >= kChannelCapacity) return;
  auto occurred_at = format_occurred_at(std::chrono::system_clock::now());
  if (!occurred_at) return;
  Event event{std::string(name), std::move(*occurred_at), std::move(props), word >> 1};
  {
    std::lock_guard lock(s.mutex);
    if (s.channel_closed || s.channel.size() >= kChannelCapacity) return;
    s.channel.push_back(std::move(event));
    s.pending.fetch_add(1, std::memory_order_relaxed);
  }
  s.wake.notify_one();
}

void Analytics::track(const events::AnalyticsEvent& event) {
  if (auto pair = event.wire()) enqueue(pair->first, std::move(pair->second));
}

void Analytics::track_event(std::string name, Json props) {
  const auto event = events::FrontendEvent::parse(std::move(name), std::move(props));
  if (!event) return;
  if (auto pair = event->wire()) enqueue(pair->first, std::move(pair->second));
}

std::future<void> Analytics::shutdown() {
  std::promise<void> request;
  auto done = request.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shutdown_closed || shared_->shutdown_request) return ready_future();
    shared_->shutdown_request = std::move(request);
  }
  shared_->wake.notify_all();
  return done;
}

void Analytics::publish_switch(bool enabled) {
  {
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t next = (shared_->state_word.load() >> 1) + 1;
    // The word first, so that events raised from now on carry the new generation.
    shared_->state_word.store((next << 1) | (enabled ? 1 : 0), std::memory_order_release);
    shared_->control = Control{next, enabled};
    ++shared_->control_version;
    if (shared_->upload) shared_->upload->request_stop();
  }
  shared_->wake.notify_all();
}

bool Analytics::enabled() const { return (shared_->state_word.load() & 1) != 0; }

std::uint64_t Analytics::generation() const { return shared_->state_word.load() >> 1; }

std::size_t Analytics::waiting_events() const { return shared_->pending.load(); }

// ---- the program's one pipeline ---------------------------------------------

namespace {

std::atomic<Analytics*> g_analytics{nullptr};
std::mutex g_start_mutex;
// Guarded by g_start_mutex; never freed, and never destroyed either, so the
// retired pipelines stay reachable (not leaks) until the process ends.
std::vector<Analytics*>& retired() {
  static auto* pipelines = new std::vector<Analytics*>();
  return *pipelines;
}

}  // namespace

void start(Section section, Options options) {
  std::lock_guard lock(g_start_mutex);
  if (g_analytics.load()) return;  // the first pipeline stays the only one
  // Lives until the process ends: raising sites may run until the very last moment.
  g_analytics.store(std::make_unique<Analytics>(std::move(section), std::move(options)).release(),
                    std::memory_order_release);
}

bool started() { return current() != nullptr; }

const Analytics* current() { return g_analytics.load(std::memory_order_acquire); }

void enqueue(std::string_view name, Json props) {
  if (auto* a = g_analytics.load(std::memory_order_acquire)) a->enqueue(name, std::move(props));
}

void track(const events::AnalyticsEvent& event) {
  if (auto* a = g_analytics.load(std::memory_order_acquire)) a->track(event);
}

void track_event(std::string name, Json props) {
  if (auto* a = g_analytics.load(std::memory_order_acquire)) a->track_event(std::move(name), std::move(props));
}

void stop() {
  if (auto* a = g_analytics.load(std::memory_order_acquire)) a->stop();
}

std::future<void> shutdown() {
  if (auto* a = g_analytics.load(std::memory_order_acquire)) return a->shutdown();
  return ready_future();
}

void publish_switch(bool enabled) {
  if (auto* a = g_analytics.load(std::memory_order_acquire)) a->publish_switch(enabled);
}

void reset_for_testing() {
  std::lock_guard lock(g_start_mutex);
  auto* a = g_analytics.exchange(nullptr, std::memory_order_acq_rel);
  if (!a) return;
  a->stop();
  retired().push_back(a);
}

}  // namespace pmx::analytics
