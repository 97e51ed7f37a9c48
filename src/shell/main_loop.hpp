#pragma once
// Hands work to the GTK main loop from any thread, without waiting for it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pmx::shell {

// Queued in order; runs on the main loop's thread.
void post_to_main(std::function<void()> task);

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
