/*
 * Turns usage events into upload JSON and holds those waiting to be sent. Events are pushed, taken
 * from the front as a batch, rendered by batch_json, and given back through restore if the upload
 * fails. The Queue takes no lock, so its callers must serialise access.
 */
#include "analytics/queue.hpp"

#include <fmt/format.h>

namespace pmx::analytics {

Json to_json(const Event& event) {
  return Json{{"name", event.name}, {"occurredAt", event.occurred_at}, {"props", event.props}};
}

std::optional<std::string> format_occurred_at(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  // Floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch becomes 1969-12-31, 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  return format_occurred_at(day, time - day);
}

std::optional<std::string> format_occurred_at(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight) {
  using namespace std::chrono;
  const year_month_day date(day);
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return std::nullopt;
  const hh_mm_ss clock(since_midnight);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  if (const auto nanos = clock.subseconds().count(); nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns gives 005000000, then .005. A
    // non-zero count has a non-zero digit, so the loop stops before the string is empty.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

Json batch_json(const Context& context, std::span<const Event> events) {
  Json list = Json::array();
  for (const auto& event : events) list.push_back(to_json(event));
  return Json{{"installId", context.install_id},
              {"channel", context.channel},
              {"platform", context.platform},
              {"appVersion", context.app_version},
              {"events", std::move(list)}};
}

void Queue::push(Event event) {
  events_.push_back(std::move(event));
  trim();
}

void Queue::restore(std::vector<Event> batch) {
  // With 120 events queued, a restored batch of 50 makes 170, and trim then drops the batch's own
  // 20 oldest.
  events_.insert(events_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  trim();
}

std::vector<Event> Queue::take_front(std::size_t max) {
  const std::size_t n = std::min(max, events_.size());
  std::vector<Event> out(std::make_move_iterator(events_.begin()),
                         std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void Queue::trim() {
  while (events_.size() > kQueueCapacity) events_.pop_front();
}

}  // namespace pmx::analytics
