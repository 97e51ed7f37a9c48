#pragma once
// The command bridge between the page and the back end. Every message from
// the page's script arrives here: application commands go to the dispatcher,
// platform operations through the permission gate to the platform services;
// back-end events go out to the page's listeners.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command/dispatcher.hpp"
#include "shell/main_loop.hpp"
#include "shell/permission_gate.hpp"
#include "shell/service_call.hpp"

namespace pmx::shell {

inline constexpr std::string_view kShellPrefix = "shell:";
inline constexpr std::string_view kOrigin = "pelmarotix://localhost";

// True for pages served from our own scheme (the only local origin).
bool is_local_origin(std::string_view page_uri);

// {"ok":true,"value":...} / {"ok":false,"error":...} around a JSON text.
std::string envelope(bool ok, std::string_view json_text);

// Answers from this size on travel compressed to a page that can unpack them:
// the reply channel carries a string as UTF-16 and copies it several times
// between the processes, which took seconds for a transcript of megabytes.
inline constexpr std::size_t kPackFrom = 64 * 1024;

// {"ok":true,"packed":"<base64 of the gzip of the JSON text>"}; the page's
// bridge turns it back into the value. Nullopt when compression fails.
std::optional<std::string> packed_envelope(std::string_view json_text);

// Logs refused messages without letting a page flood the log: the first
// refusal from an origin is logged with its page, later ones only as a running
// count, at most once per interval and only when the count changed; the last
// unlogged count is written when the log is destroyed. Main thread only.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxOrigins = 64;  // later origins share one entry

  explicit RefusalLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(10),
                      Clock clock = std::chrono::steady_clock::now);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void refused(std::string_view page_uri);

 private:
  struct Entry {
    std::string page;  // the page of the latest refusal
    std::uint64_t count = 0;
    std::uint64_t logged_count = 0;
    std::chrono::steady_clock::time_point logged_at;
  };
  static void write(const Entry& entry);

  std::chrono::steady_clock::duration interval_;
  Clock clock_;
  std::map<std::string, Entry, std::less<>> origins_;
};

// "scheme://authority" of a URI; the whole text when it has no authority.
std::string origin_of(std::string_view uri);

class Bridge {
 public:
  using Answer = std::move_only_function<void(std::string envelope_text)>;
  // Hands a burst of events to the page as JSON text, an array of
  // [event, listener ids, payload] in order, for the bridge script's
  // __deliver. Data, not code: a script of its own per burst would leave one
  // compiled program per burst in the engine's code cache.
  using SendEvents = std::function<void(const std::string& events_json)>;
  // The back end's event emitter: posts to the main loop, never waits.
  using Emit = std::function<void(std::string_view event, const Json& payload)>;

  Bridge(std::shared_ptr<const command::Dispatcher> dispatcher, const PermissionPolicy& policy, ServiceCaller& services,
         std::string token, std::string window_label, SendEvents send_events, Emit emit);

  // One message from the page (the posted JSON text and the URI of the page
  // shown in the top frame). Answers exactly once, maybe from a later turn of
  // the main loop. Main thread only.
  void on_message(std::string_view message_json, std::string_view page_uri, Answer answer);

  // Sends an event to the page's listeners of `event`. Main thread only.
  void deliver(std::string_view event, std::string_view payload_json);
  // Sends events in order in one hand-over: the page takes a burst of
  // events in one task instead of one task each. Main thread only.
  void deliver(const std::vector<QueuedEvent>& events);

  // A new document has no listeners.
  void reset_listeners() { listeners_.clear(); }

 private:
  void platform_call(std::string_view operation, const nlohmann::ordered_json& args, std::string_view page_uri,
                     Answer answer);

  std::shared_ptr<const command::Dispatcher> dispatcher_;
  const PermissionPolicy& policy_;
  ServiceCaller& services_;
  std::string token_;
  std::string window_label_;
  SendEvents send_events_;
  Emit emit_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  RefusalLog refusals_;
};

}  // namespace pmx::shell
