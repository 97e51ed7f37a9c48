/*
 * Checks the messages posted by the page, routes them and wraps the results in JSON envelopes.
 * on_message() compares the token and the page's origin, then hands names with the shell prefix to
 * platform_call() and other names to the dispatcher, whose answers may come from a worker and are
 * posted back to the main thread. platform_call() asks the permission gate first, then updates the
 * listener table, passes an emitted event on or calls a service. deliver() reads the same table to
 * address events, so a page must register before an event can reach it. The table has no lock and
 * relies on main-thread use.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "shell/main_loop.hpp"

namespace pmx::shell {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::shell";

// envelope() inserts its text unescaped, so plain strings pass through here to gain their quotes
// and escapes.
std::string string_json(std::string_view text) { return Json(std::string(text)).dump(); }

// gzip of `data` at the fastest level; nullopt when the compressor fails.
std::optional<std::string> gzip(std::string_view data) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  // A first guess at the packed size, 20480 bytes for 65536 bytes of input; the loop doubles it
  // when it proves too small.
  std::string out(data.size() / 4 + 4096, '\0');
  std::size_t in = 0;
  std::size_t written_total = 0;
  std::optional<std::string> result;
  for (;;) {
    if (out.size() - written_total < 4096) out.resize(out.size() * 2);
    gsize read = 0;
    gsize written = 0;
    GError* error = nullptr;
    const auto state = g_converter_convert(G_CONVERTER(compressor), data.data() + in, data.size() - in,
                                           out.data() + written_total, out.size() - written_total,
                                           G_CONVERTER_INPUT_AT_END, &read, &written, &error);
    in += read;
    written_total += written;
    if (state == G_CONVERTER_ERROR) {
      // Running out of room is the one recoverable error: the buffer doubles and the same input
      // position is tried again. Other errors end the loop without a result.
      const bool no_space = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
      g_error_free(error);
      if (!no_space) break;
      out.resize(out.size() * 2);
      continue;
    }
    if (state == G_CONVERTER_FINISHED) {
      out.resize(written_total);
      result = std::move(out);
      break;
    }
  }
  g_object_unref(compressor);
  return result;
}

}  // namespace

bool is_local_origin(std::string_view page_uri) {
  return page_uri == kOrigin || (page_uri.starts_with(kOrigin) && page_uri.size() > kOrigin.size() &&
                                 page_uri[kOrigin.size()] == '/');
}

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri.substr(0, uri.find_first_of("?#")));
  const auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

RefusalLog::RefusalLog(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

RefusalLog::~RefusalLog() {
  for (const auto& [origin, entry] : origins_)
    if (entry.count != entry.logged_count) write(entry);
}

void RefusalLog::write(const Entry& entry) {
  if (entry.count == 1) {
    log::warn(kTarget, "[shell][bridge] message_refused page={}", entry.page);
  } else {
    log::warn(kTarget, "[shell][bridge] message_refused page={} count={}", entry.page, entry.count);
  }
}

void RefusalLog::refused(std::string_view page_uri) {
  std::string origin = origin_of(page_uri);
  auto it = origins_.find(origin);
  if (it == origins_.end()) {
    // A page that makes up origins must not grow this map without end.
    if (origins_.size() >= kMaxOrigins) origin = "(other origins)";
    // Once 64 origins are held, new ones share a single extra entry, which try_emplace creates or
    // finds again, so the map stops at 65.
    it = origins_.try_emplace(std::move(origin)).first;
  }
  Entry& entry = it->second;
  entry.page = std::string(page_uri);
  ++entry.count;
  const auto now = clock_();
  // With the default ten seconds, refusals from one origin at 0, 1, 2 and 11 seconds write two
  // lines: the first, then one with count=4.
  if (entry.logged_count == 0 || now - entry.logged_at >= interval_) {
    write(entry);
    entry.logged_count = entry.count;
    entry.logged_at = now;
  }
}

std::string envelope(bool ok, std::string_view json_text) {
  return fmt::format(R"({{"ok":{},"{}":{}}})", ok ? "true" : "false", ok ? "value" : "error", json_text);
}

std::optional<std::string> packed_envelope(std::string_view json_text) {
  const auto packed = gzip(json_text);
  if (!packed) return std::nullopt;
  // Base64 has no characters that JSON must escape, so the text can go straight between quotes.
  // GLib allocates it, hence g_free.
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(packed->data()), packed->size());
  std::string out = fmt::format(R"({{"ok":true,"packed":"{}"}})", base64);
  g_free(base64);
  return out;
}

// The policy and the services are held by reference and must outlive the bridge.
Bridge::Bridge(std::shared_ptr<const command::Dispatcher> dispatcher, const PermissionPolicy& policy,
               ServiceCaller& services, std::string token, std::string window_label, SendEvents send_events,
               Emit emit)
    : dispatcher_(std::move(dispatcher)),
      policy_(policy),
      services_(services),
      token_(std::move(token)),
      window_label_(std::move(window_label)),
      send_events_(std::move(send_events)),
      emit_(std::move(emit)) {}

void Bridge::on_message(std::string_view message_json, std::string_view page_uri, Answer answer) {
  expect_main_thread();
  auto parsed = json::parse_bounded(message_json);
  Json message = parsed ? std::move(*parsed) : Json();
  // Only the script we injected into our own top-level page knows the token;
  // other frames and foreign pages get a bare refusal and reach nothing.
  const auto text_field = [&](std::string_view key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A message that failed to parse is a null value here and fails the object test, so it is
  // refused just like one with a wrong token.
  const bool trusted = message.is_object() && text_field("token") == token_ && is_local_origin(page_uri);
  if (!trusted || !message.contains("cmd") || !message["cmd"].is_string()) {
    refusals_.refused(page_uri);
    return answer(envelope(false, string_json("refused")));
  }
  const std::string name = message["cmd"].get<std::string>();
  // Moves out the arguments alone; the "accept" field of the message is still read below.
  Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
  // The page's script says whether it can unpack a compressed answer.
  const bool packs = text_field("accept") == "gzip";

  if (name.starts_with(kShellPrefix)) {
    return platform_call(std::string_view(name).substr(kShellPrefix.size()), args, page_uri, std::move(answer));
  }

  // Async commands answer from a worker: the answer stays on the main thread
  // and the worker holds only its ticket.
  command::CommandCall call{name, std::move(args), [on_main = MainThreadCallback<std::string>(std::move(answer)),
                                                    packs](bool resolved, std::string text) mutable {
                          // Compressed here, on the worker of an async command, not on the main loop.
                          std::optional<std::string> reply;
                          // Errors travel plain whatever their size. If packing fails, the reply
                          // stays empty and the next line builds the ordinary envelope.
                          if (resolved && packs && text.size() >= kPackFrom) reply = packed_envelope(text);
                          if (!reply) reply = envelope(resolved, text);
                          on_main.post(std::move(*reply));
                        }};
  // On a false return the answer is given here, or the page's promise for an unknown command would
  // stay open.
  if (!dispatcher_->dispatch(call)) call.respond(false, string_json(command::command_not_found(name)));
}

void Bridge::platform_call(std::string_view operation, const Json& args, std::string_view page_uri, Answer answer) {
  const Caller caller{window_label_, window_label_, is_local_origin(page_uri)};
  auto grant = check_access(policy_, operation, caller);
  if (!grant) return answer(envelope(false, string_json(grant.error())));

  // Listening is the bridge's own business; everything else is a platform service.
  if (operation == "event.listen" || operation == "event.unlisten") {
    const auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                           ? args["event"].get<std::string>() : std::string();
    // Zero stands for a missing, negative or fractional id. The page script numbers its listeners
    // from 1, so none of them is turned away.
    const auto id = args.is_object() && args.contains("id") && args["id"].is_number_unsigned()
                        ? args["id"].get<std::uint64_t>() : std::uint64_t{0};
    if (event.empty() || id == 0) return answer(envelope(false, string_json("event and id are required")));
    if (operation == "event.listen") {
      listeners_[event].insert(id);
      return answer(envelope(true, Json(id).dump()));
    }
    // Removing an unknown id or event still answers success, so a repeated unlisten does no harm.
    // Empty sets are dropped to keep the map from collecting names without listeners.
    if (auto it = listeners_.find(event); it != listeners_.end()) {
      it->second.erase(id);
      if (it->second.empty()) listeners_.erase(it);
    }
    return answer(envelope(true, "null"));
  }
  if (operation == "event.emit" || operation == "event.emit_to") {
    const auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                           ? args["event"].get<std::string>() : std::string();
    if (event.empty()) return answer(envelope(false, string_json("event is required")));
    // The same road as every back-end event, so it arrives after this call's answer.
    emit_(event, args.contains("payload") ? args["payload"] : Json(nullptr));
    return answer(envelope(true, "null"));
  }
  // A service may answer from another thread; the answer stays on the main thread.
  services_.call(operation, args, *grant,
                 [on_main = MainThreadCallback<std::string>(std::move(answer))](ServiceAnswer result) mutable {
                   // A service's error is plain text and needs quoting, while its result is a JSON
                   // value and is dumped as it is.
                   on_main(result ? envelope(true, result->dump()) : envelope(false, string_json(result.error())));
                 });
}

void Bridge::deliver(std::string_view event, std::string_view payload_json) {
  deliver(std::vector<QueuedEvent>{{std::string(event), std::string(payload_json)}});
}

void Bridge::deliver(const std::vector<QueuedEvent>& events) {
  expect_main_thread();
  // Each listener call catches its own exceptions, so one failing listener
  // never stops the events after it.
  std::string batch;
  for (const auto& [event, payload_json] : events) {
    const auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.empty()) continue;
    batch += batch.empty() ? '[' : ',';
    // The payload goes in unescaped, so it must already be valid JSON. Listeners 3 and 5 of "tick"
    // with payload 7 give [["tick",[3,5],7]].
    batch += fmt::format("[{},{},{}]", string_json(event), Json(it->second).dump(), payload_json);
  }
  if (!batch.empty()) send_events_(batch + ']');
}

}  // namespace pmx::shell
