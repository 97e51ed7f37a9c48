#pragma once
// The records of the upload path: a queued Event, the worker's bounded Queue,
// and the JSON body of one upload (Context + up to 50 events).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pmx::analytics {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kChannelCapacity = 50;
inline constexpr std::size_t kQueueCapacity = 150;
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::string_view kEventsPath = "/v1/analytics/events";

struct Event {
  std::string name;
  std::string occurred_at;  // RFC 3339 UTC, e.g. 2026-03-01T08:15:30.25Z
  Json props;
  std::uint64_t generation = 0;  // switch generation at enqueue; not uploaded
};

// {"name","occurredAt","props"}.
Json to_json(const Event& event);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", fraction = nanoseconds without trailing
// zeros; none for a year outside 0..9999.
std::optional<std::string> format_occurred_at(std::chrono::sys_time<std::chrono::nanoseconds> time);
// The same for a day and the time since its midnight (reaches any year).
std::optional<std::string> format_occurred_at(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight);

// The batch header, fixed for the run.
struct Context {
  std::string install_id;
  std::string channel = "website";
  std::string platform = "linux";
  std::string app_version;
};

// {"installId","channel","platform","appVersion","events"}.
Json batch_json(const Context& context, std::span<const Event> events);

// Oldest at the front; never more than 150 events (the oldest give way).
class Queue {
 public:
  void push(Event event);
  // Puts a failed batch back in front, in its own order.
  void restore(std::vector<Event> batch);
  std::vector<Event> take_front(std::size_t max);
  void clear() { events_.clear(); }
  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const std::deque<Event>& events() const { return events_; }

 private:
  void trim();
  std::deque<Event> events_;
};

}  // namespace pmx::analytics
