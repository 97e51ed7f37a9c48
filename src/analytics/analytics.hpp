#pragma once
// Usage analytics: events raised anywhere in the program are stamped, handed
// to one upload worker without waiting, queued in memory and sent in batches
// to the maker's analytics endpoint while the user's switch is on. Nothing is
// stored on disk; what is not sent before exit is lost.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>

#include "analytics/events.hpp"
#include "auth/api_client.hpp"

namespace pmx::analytics {

using Json = nlohmann::ordered_json;

// The `analytics` section of the settings as the worker starts with it.
struct Section {
  bool enabled = true;
  std::string install_id;
};

struct Options {
  using ClientFactory =
      std::function<std::expected<std::shared_ptr<auth::ApiClient>, auth::ApiClientError>(std::string_view base)>;

  std::string base_url;     // empty: the service base address
  std::string app_version;  // empty: this build's version
  std::chrono::milliseconds flush_interval = std::chrono::minutes(5);
  ClientFactory make_client;  // empty: ApiClient::for_analytics
};

// One analytics pipeline: the event channel, the switch and its generation,
// and the upload worker on its own thread. The program keeps exactly one
// (see start() below); tests make their own.
class Analytics {
 public:
  Analytics(Section section, Options options = {});
  // Ends the worker, abandoning an upload in flight.
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Never blocks: drops the event when the switch is off, the channel holds
  // 50 events already, or the worker has ended.
  void enqueue(std::string_view name, Json props);
  void track(const events::AnalyticsEvent& event);
  // The interface's event: queued only when it is one of its four events.
  void track_event(std::string name, Json props);

  // Asks the worker for a final flush; the future is ready once it has
  // acknowledged or ended (at once when a request is already pending or the
  // worker has stopped).
  std::future<void> shutdown();

  // Ends the worker and waits for its thread, abandoning an upload in flight;
  // the pipeline drops everything afterwards. Safe to call more than once.
  void stop();

  // Starts a new switch generation: the queue is emptied, an upload in flight
  // is abandoned, and events stamped earlier are dropped. Call it after the
  // setting is saved, while the settings write lock is still held, so that
  // the generation order follows the order of the saves.
  void publish_switch(bool enabled);

  bool enabled() const;
  std::uint64_t generation() const;
  // Events handed over but not yet taken by the worker.
  std::size_t waiting_events() const;

  struct Shared;  // the channel, switch and shutdown slot; defined in the source

 private:
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  std::mutex stop_mutex_;
};

// ---- the program's one pipeline ---------------------------------------------

// Starts the process-wide pipeline once; later calls change nothing.
void start(Section section, Options options = {});
bool started();
// Forward to the process-wide pipeline; nothing happens before start().
void enqueue(std::string_view name, Json props);
void track(const events::AnalyticsEvent& event);
void track_event(std::string name, Json props);
std::future<void> shutdown();
// Joins the process-wide worker: no thread of ours may outlive main, or it
// races the libraries' exit-time clean-up. Raising sites stay safe (no-ops).
void stop();
void publish_switch(bool enabled);
// The running pipeline, if started.
const Analytics* current();

// Tests only: stops the process-wide pipeline and forgets it, so that the next
// start() begins a new one. The stopped pipeline stays allocated, since a
// raising site may still be reading it.
void reset_for_testing();

}  // namespace pmx::analytics
