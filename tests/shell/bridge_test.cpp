/*
 * Feeds messages to a Bridge as a page would post them and checks the JSON answers, the scripts
 * handed to the page, the events passed on and the log lines for refused messages. Application
 * commands run through a real dispatcher with worker threads, while "shell:" operations that pass
 * the policy end in a recording fake. Answers arrive on the GLib main loop, which nothing else
 * turns here, so a test has to iterate it after each message before it can look at the result.
 * RefusalLog and origin_of are also tested alone, the first with a clock the test moves by hand.
 */
#include "shell/bridge.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/service_registry.hpp"
#include "common/log.hpp"
#include "shell/app_context.hpp"

namespace pmx::shell {
namespace {

// The bridge is built with this token and call() puts it into each message by default, so a test
// passes another one only to be refused.
constexpr const char* kToken = "0123456789abcdef";
constexpr const char* kPage = "pelmarotix://localhost/index.html";

// Stands in for the platform: it records what the bridge let through and answers "done" without
// doing anything. The answer comes inside call() itself, or from a worker when `workers` is set,
// which lets a test choose the thread that replies.
struct FakeServices : ServiceCaller {
  void call(std::string_view operation, const Json& args, const Grant& grant, ServiceReply reply) override {
    // The scope is copied into strings of its own, so tests can compare it after the call has
    // returned.
    calls.push_back({std::string(operation), args, std::vector<std::string>(grant.service_scope.begin(), grant.service_scope.end())});
    if (!workers) return reply(Json("done"));
    // As a file write does: the answer comes from a worker, which drops its reply afterwards.
    workers->spawn_blocking([reply = std::move(reply)]() mutable { reply(Json("done")); });
  }
  std::shared_ptr<Runtime> workers;  // answer from these when set
  struct Call {
    std::string operation;
    Json args;
    std::vector<std::string> scope;
  };
  std::vector<Call> calls;
};

// Builds a whole bridge for each test from the generated configuration, a small command table and
// the fake services. What the bridge sends out is collected in the members below, which start
// empty in each test.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : context_(build_app_context(generated::config_files(), {})),
        runtime_(std::make_shared<Runtime>(2, 1)),
        table_(std::make_shared<command::CommandTable>()) {
    // The only command that counts its runs: a refused message must leave the count at zero, an
    // accepted one raises it by one.
    table_->add("sync_command", command::RunMode::Sync, [this](command::Invocation&) -> command::CommandOutcome {
      ++body_runs_;
      return Json{{"answer", 42}};
    });
    table_->add("async_command", command::RunMode::Async, [](command::Invocation&) -> command::CommandOutcome {
      return Json("from a worker");
    });
    // Gives back its "value" argument unchanged, so a test decides the exact content and size of
    // an answer.
    table_->add("echo_command", command::RunMode::Async, [](command::Invocation& in) -> command::CommandOutcome {
      return in.arg<Json>("value");
    });
    dispatcher_ = std::make_shared<command::Dispatcher>(table_, std::make_shared<command::ServiceRegistry>(), runtime_);
    // The last two arguments are the bridge's ways out: the first gets the text meant for the
    // page, the second the events a page emits.
    bridge_ = std::make_unique<Bridge>(
        dispatcher_, context_.policy, services_, kToken, "main", [this](const std::string& s) { scripts_.push_back(s); },
        [this](std::string_view event, const Json& payload) { emitted_.emplace_back(std::string(event), payload); });
  }
  // Runs before the members are destroyed, so the workers are shut down while the bridge, the
  // table and the services still exist.
  ~BridgeTest() override { runtime_->shutdown(); }

  // Sends one message and runs the main loop until it is answered.
  Json send(const Json& message, const char* page = kPage) {
    // Stays without a value until the reply runs, so an empty answer would still count as an
    // answer.
    std::optional<std::string> answer;
    std::thread::id answered_on;
    bridge_->on_message(message.dump(), page, [&](std::string text) {
      answer = std::move(text);
      answered_on = std::this_thread::get_id();
    });
    // The loop is turned without blocking, because a blocking turn could sleep past the deadline
    // if no answer ever came. A lost answer so fails the test after five seconds instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    // EXPECT and not ASSERT: the fatal form returns without a value and cannot be used in a
    // function that returns one. After a timeout the caller gets a null Json.
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answered_on, std::this_thread::get_id()) << "answers belong to the main loop's thread";
    return answer ? Json::parse(*answer) : Json();
  }
  // The message shape the bridge reads: the token, the command name and its arguments. A name
  // starting with "shell:" asks for a platform operation, other names go to the command table.
  static Json call(std::string cmd, Json args = Json::object(), std::string token = kToken) {
    return Json{{"token", token}, {"cmd", cmd}, {"args", args}};
  }

  AppContext context_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<command::CommandTable> table_;
  std::shared_ptr<command::Dispatcher> dispatcher_;
  FakeServices services_;
  // One entry for each hand-over to the page, however many events it carries, so the size tells
  // how often the page was reached.
  std::vector<std::string> scripts_;
  std::vector<std::pair<std::string, Json>> emitted_;
  // Declared after the services and the two lists its callbacks write to, so it is destroyed
  // before them.
  std::unique_ptr<Bridge> bridge_;
  int body_runs_ = 0;
  // Taken when the fixture is built, on the thread that also runs the test body and turns the main
  // loop.
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

// The same answer whether the token, the page or the shape of the message was wrong, so the page
// does not learn which check failed.
const Json kRefused = Json::parse(R"({"ok":false,"error":"refused"})");

TEST_F(BridgeTest, RefusesMessagesThatDoNotComeFromOurTopFrame) {
  // The first three have a wrong, an absent and a non-string token; the next three carry the right
  // token but come from a foreign page.
  EXPECT_EQ(send(call("sync_command", {}, "guessed")), kRefused);
  EXPECT_EQ(send(Json{{"cmd", "sync_command"}, {"args", Json::object()}}), kRefused);
  EXPECT_EQ(send(Json{{"token", 7}, {"cmd", "sync_command"}}), kRefused);
  EXPECT_EQ(send(call("sync_command"), "https://example.com/"), kRefused);
  // Our address is a prefix of this host, so a comparison that stops at "localhost" would let it
  // in.
  EXPECT_EQ(send(call("sync_command"), "pelmarotix://localhost.example.com/"), kRefused);
  EXPECT_EQ(send(call("shell:window.show"), "https://example.com/"), kRefused);
  // Valid JSON, but a string has no members to look up; it has to be refused without an exception
  // escaping.
  EXPECT_EQ(send(Json("just text")), kRefused);
  EXPECT_EQ(send(Json{{"token", kToken}, {"cmd", 5}}), kRefused);
  // The answer alone would not show a command that ran before it was refused, so both the command
  // body and the services are checked for traces.
  EXPECT_EQ(body_runs_, 0);
  EXPECT_TRUE(services_.calls.empty());
}

// Captures the refusal lines written while it lives.
struct RefusalLines {
  // set_sink hands back the sink it replaces, which is kept for the destructor. Lines without
  // "message_refused" are dropped while this object lives.
  RefusalLines()
      : previous(log::set_sink([this](log::Level, std::string_view, std::string_view message) {
          if (message.find("message_refused") != std::string_view::npos) lines.emplace_back(message);
        })) {}
  // The installed sink points to this object, so it must be replaced before the object is gone.
  ~RefusalLines() { log::set_sink(std::move(previous)); }
  // Must stay declared before `previous`: the sink is installed while `previous` is initialised
  // and writes into this list.
  std::vector<std::string> lines;
  log::Sink previous;
};

// A foreign page posting in a loop once wrote tens of thousands of lines.
TEST_F(BridgeTest, AFloodOfRefusedMessagesLogsOneLinePerOrigin) {
  RefusalLines captured;
  // Two origins take turns: a foreign one under two different paths, and our own page with a wrong
  // token. That makes 2000 refusals for each.
  for (int i = 0; i < 2000; ++i) {
    send(call("sync_command"), i % 2 ? "https://flood.example/a" : "https://flood.example/b?n=1");
    send(call("sync_command", {}, "guessed"));
  }
  send(call("sync_command"), "https://other.example/");
  const auto count_of = [&](std::string_view page) {
    return std::count_if(captured.lines.begin(), captured.lines.end(),
                         [&](const std::string& line) { return line.find(page) != std::string::npos; });
  };
  // One line each, and at most one count line should the interval pass on a slow machine.
  EXPECT_LE(captured.lines.size(), 5u);
  // Round zero is even and posts from the "b" page, so the first line names that page in full,
  // although the counting goes by origin.
  EXPECT_EQ(captured.lines.front(), "[shell][bridge] message_refused page=https://flood.example/b?n=1");
  EXPECT_GE(count_of("page=https://flood.example/"), 1);
  EXPECT_GE(count_of("page=" + std::string(kPage)), 1);
  // Refused just once, so there is no later count to write for it.
  EXPECT_EQ(count_of("page=https://other.example/"), 1);
}

TEST(RefusalLog, CountsAreLoggedOncePerIntervalAndOnlyWhenTheyChanged) {
  using namespace std::chrono_literals;
  // The log reads this variable through the lambda, so time moves only when a step advances it and
  // the test never sleeps.
  std::chrono::steady_clock::time_point now{};
  RefusalLines captured;
  {
    RefusalLog refusals(10s, [&] { return now; });
    struct Step {
      std::chrono::seconds advance;
      const char* page;
      std::vector<std::string> new_lines;
    };
    // With a ten second interval, a.example is logged at second 0, stays silent at 1 and 7, and at
    // 10 writes count=4. It is silent at 11 and writes count=6 at 41. The count is the total since
    // the start, not since the last line. The port belongs to the origin, and b.example keeps its
    // own count and interval.
    const std::vector<Step> steps = {
        {0s, "https://a.example/one", {"[shell][bridge] message_refused page=https://a.example/one"}},
        {1s, "https://a.example/two", {}},
        {1s, "https://b.example:8080/x#f", {"[shell][bridge] message_refused page=https://b.example:8080/x#f"}},
        {5s, "https://a.example/three", {}},
        {3s, "https://a.example/four", {"[shell][bridge] message_refused page=https://a.example/four count=4"}},
        {1s, "https://a.example/five", {}},
        {30s, "https://a.example/six", {"[shell][bridge] message_refused page=https://a.example/six count=6"}},
        {0s, "https://a.example/seven", {}},
        {0s, "https://b.example:8080/y", {"[shell][bridge] message_refused page=https://b.example:8080/y count=2"}},
        {0s, "https://b.example:8080/z", {}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.page);
      // Only the lines added by this step are compared, so a line that comes one step early or
      // late fails at the step named by the trace.
      const auto before = captured.lines.size();
      now += step.advance;
      refusals.refused(step.page);
      EXPECT_EQ(std::vector<std::string>(captured.lines.begin() + static_cast<std::ptrdiff_t>(before), captured.lines.end()),
                step.new_lines);
    }
    // Leaves only what the log writes when it is destroyed at the end of this block: the seventh
    // refusal of a.example and the third of b.example came after their last lines.
    captured.lines.clear();
  }
  // What was never logged is written when the log goes (the page closed).
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "[shell][bridge] message_refused page=https://a.example/seven count=7",
                                "[shell][bridge] message_refused page=https://b.example:8080/z count=3"}));
}

// Keeps a page that invents a new origin for each message from growing the log's memory and output
// without end.
TEST(RefusalLog, MadeUpOriginsShareOneEntryOnceTheLimitIsReached) {
  RefusalLines captured;
  {
    // An hour is far longer than the loop takes, so no count line falls due while it runs.
    RefusalLog refusals(std::chrono::hours(1));
    for (std::size_t i = 0; i < RefusalLog::kMaxOrigins + 500; ++i)
      refusals.refused("https://host" + std::to_string(i) + ".example/");
    // One line for each origin that got an entry of its own, and one for the first that had to
    // share.
    EXPECT_EQ(captured.lines.size(), RefusalLog::kMaxOrigins + 1);
  }
  // The shared entry took the last 500 origins and names the latest page. The index follows from
  // the limit: with 64 own entries, the last host is 64 + 500 - 1 = 563. Own entries were refused
  // once and already logged, so they add nothing at the end.
  EXPECT_EQ(captured.lines.back(), "[shell][bridge] message_refused page=https://host563.example/ count=500");
}

// With "://" the text is cut at the first slash, question mark or hash after the authority.
// Without it, as in the data address, slashes stay and the query is still cut off.
TEST(OriginOf, KeepsSchemeAndAuthorityOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.example/x/y?q#f", "https://a.example"},
      {"https://a.example:8443", "https://a.example:8443"},
      {"https://a.example?q", "https://a.example"},
      {"pelmarotix://localhost/index.html", "pelmarotix://localhost"},
      {"about:blank", "about:blank"},
      {"data:text/html,<p>?x", "data:text/html,<p>"},
      {"", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;
}

// Both run modes give the same answer form, and an unknown name comes back as an ordinary error,
// not as a refusal. None of the three reaches the platform services.
TEST_F(BridgeTest, HandsApplicationCommandsToTheDispatcher) {
  EXPECT_EQ(send(call("sync_command")), Json::parse(R"({"ok":true,"value":{"answer":42}})"));
  EXPECT_EQ(send(call("async_command")), Json::parse(R"({"ok":true,"value":"from a worker"})"));
  EXPECT_EQ(send(call("missing_command")), (Json{{"ok", false}, {"error", command::command_not_found("missing_command")}}));
  EXPECT_EQ(body_runs_, 1);
  EXPECT_TRUE(services_.calls.empty());
}

// A page's reply holds WebKit objects that must be released on the main
// thread; here each answer holds a probe that records where it was released.
// Answers come from workers while the main loop runs, so without care the
// worker's copy of an answer is now and then the last one.
TEST_F(BridgeTest, AnswersFromWorkersAreReleasedOnTheMainThread) {
  constexpr int kCalls = 4000;
  // Makes the platform answers come from workers too, so both kinds of message below are answered
  // off the main thread.
  services_.workers = runtime_;
  // Atomic because a release may happen on either kind of thread; `answered` can be a plain int
  // because answers run on the main loop's thread.
  std::atomic<int> released_on_main = 0;
  std::atomic<int> released_off_main = 0;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    // A shared_ptr made with a deleter calls it when the last owner goes, even though the pointer
    // is null. Nothing is allocated, only the place of the release is counted.
    std::shared_ptr<void> probe(nullptr, [&](void*) {
      (std::this_thread::get_id() == main_thread_ ? released_on_main : released_off_main)++;
    });
    const auto message = i % 2 ? call("async_command") : call("shell:path.join", {{"paths", {"a", "b"}}});
    // The reply holds a copy of the probe and the local one goes at the end of this round, on the
    // main thread. From then on the last copy of the reply decides where the release happens.
    bridge_->on_message(message.dump(), kPage, [&answered, probe](std::string) { ++answered; });
    // Turning the loop between the messages lets answers run while workers still hold their
    // copies, which is the race this test is after.
    g_main_context_iteration(nullptr, FALSE);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for releases and not for answers, since a worker may let go of its copy after the answer
  // has run.
  while (released_on_main + released_off_main < kCalls && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(released_off_main, 0);
  EXPECT_EQ(released_on_main, kCalls);
}

// The JSON text inside a packed answer: base64, then gzip.
std::string unpacked(const Json& answer) {
  gsize size = 0;
  guchar* packed = g_base64_decode(answer.at("packed").get<std::string>().c_str(), &size);
  GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  // The memory stream takes over the decoded bytes and frees them with g_free, so they are not
  // freed here.
  GInputStream* raw = g_memory_input_stream_new_from_data(packed, static_cast<gssize>(size), g_free);
  GInputStream* stream = g_converter_input_stream_new(raw, G_CONVERTER(decompressor));
  std::string text;
  char buffer[65536];
  // A read gives 0 at the end and a negative number on an error; both stop the loop.
  for (gssize n; (n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0;) text.append(buffer, n);
  // The converter stream holds its own references to the other two, so each of the three needs its
  // own unref.
  g_object_unref(stream);
  g_object_unref(raw);
  g_object_unref(decompressor);
  return text;
}

TEST_F(BridgeTest, LargeAnswersTravelCompressedOnlyToAPageThatCanUnpackThem) {
  // A string value whose JSON text is exactly `size` bytes long.
  const auto of_size = [](std::size_t size) { return Json(std::string(size - 2, 'a')); };
  // Multi-byte characters, quotes, a backslash and control characters, repeated often enough to
  // pass the packing size: a mistake in escaping or in byte lengths would change the value on the
  // way.
  Json rich = Json::array();
  for (int i = 0; i < 3000; ++i)
    rich.push_back({{"id", "s" + std::to_string(i)}, {"text", "今天 İstanbul straße 😀 \"quoted\" \\ back\nslash\u0001"}});
  const auto asking = [](Json message) {
    message["accept"] = "gzip";
    return message;
  };
  struct Case {
    const char* what;
    Json message;
    bool packed;
    Json value;
  };
  // The limit is inclusive and measures the JSON text of the value alone. Were the surrounding
  // "ok" and "value" counted too, the first case would already be packed.
  const std::vector<Case> cases = {
      {"just under the size", asking(call("echo_command", {{"value", of_size(kPackFrom - 1)}})), false, of_size(kPackFrom - 1)},
      {"at the size", asking(call("echo_command", {{"value", of_size(kPackFrom)}})), true, of_size(kPackFrom)},
      {"non-ASCII and escapes", asking(call("echo_command", {{"value", rich}})), true, rich},
      {"a page that cannot unpack", call("echo_command", {{"value", rich}}), false, rich},
      {"another accepted form", [&] { auto m = call("echo_command", {{"value", rich}}); m["accept"] = "br"; return m; }(), false, rich},
  };
  for (const auto& c : cases) {
    const Json answer = send(c.message);
    EXPECT_EQ(answer.at("ok"), true) << c.what;
    EXPECT_EQ(answer.contains("packed"), c.packed) << c.what;
    // Only the value is packed; "ok" stays readable beside it, so a page can tell success before
    // it unpacks anything.
    EXPECT_EQ(c.packed ? Json::parse(unpacked(answer)) : answer.at("value"), c.value) << c.what;
    if (c.packed) {
      // Base64 adds a third to the compressed bytes, so this checks that packing still pays off
      // with that included.
      EXPECT_LT(answer.dump().size(), c.value.dump().size() / 2) << c.what;
    }
  }
  // Failures keep their plain form.
  EXPECT_EQ(send(asking(call("missing_command"))),
            (Json{{"ok", false}, {"error", command::command_not_found("missing_command")}}));
}

// An operation the policy does not grant and one that does not exist get the same kind of error,
// and neither reaches the services.
TEST_F(BridgeTest, PlatformOperationsPassTheGateFirst) {
  EXPECT_EQ(send(call("shell:window.set_size", {{"width", 1}})),
            Json::parse(R"({"ok":false,"error":"window.set_size not allowed"})"));
  EXPECT_EQ(send(call("shell:no.such_thing")), Json::parse(R"({"ok":false,"error":"no.such_thing not allowed"})"));
  EXPECT_TRUE(services_.calls.empty());

  EXPECT_EQ(send(call("shell:opener.open_url", {{"url", "https://example.com"}})),
            Json::parse(R"({"ok":true,"value":"done"})"));
  // Fatal on a mismatch, because the lines below index the first call.
  ASSERT_EQ(services_.calls.size(), 1u);
  // The services get the name without its "shell:" prefix, together with the scope the policy
  // grants for that operation.
  EXPECT_EQ(services_.calls[0].operation, "opener.open_url");
  EXPECT_EQ(services_.calls[0].args["url"], "https://example.com");
  EXPECT_EQ(services_.calls[0].scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST_F(BridgeTest, DeliversEventsToListenersUntilTheyUnlisten) {
  // The page picks the id and gets it back as the answer. Several ids may listen to one event;
  // without an id the request fails.
  EXPECT_EQ(send(call("shell:event.listen", {{"event", "model://state-changed"}, {"id", 1}})),
            Json::parse(R"({"ok":true,"value":1})"));
  send(call("shell:event.listen", {{"event", "model://state-changed"}, {"id", 2}}));
  send(call("shell:event.listen", {{"event", "recording://event"}, {"id", 3}}));
  EXPECT_EQ(send(call("shell:event.listen", {{"event", "x"}})),
            Json::parse(R"({"ok":false,"error":"event and id are required"})"));

  bridge_->deliver("model://state-changed", "null");
  bridge_->deliver("nobody://listens", "{}");
  ASSERT_EQ(scripts_.size(), 1u);
  // A hand-over is a list of [event, listening ids, payload]. Both listeners share one entry, so
  // the payload travels once, and the event without listeners caused no script at all.
  EXPECT_EQ(scripts_[0], R"([["model://state-changed",[1,2],null]])");

  // A burst goes out in one hand-over, in order, without the events nobody listens to.
  bridge_->deliver({{"recording://event", "1"}, {"nobody://listens", "{}"}, {"model://state-changed", "2"}});
  ASSERT_EQ(scripts_.size(), 2u);
  EXPECT_EQ(scripts_[1], R"([["recording://event",[3],1],["model://state-changed",[1,2],2]])");
  // A batch in which no event has a listener is dropped whole, so the count stays at two.
  bridge_->deliver(std::vector<QueuedEvent>{{"nobody://listens", "{}"}});
  EXPECT_EQ(scripts_.size(), 2u);

  // Removes id 1 only; id 2 goes on listening to the same event.
  send(call("shell:event.unlisten", {{"event", "model://state-changed"}, {"id", 1}}));
  bridge_->deliver("model://state-changed", R"({"a":"</script>"})");
  EXPECT_EQ(scripts_.back(), R"([["model://state-changed",[2],{"a":"</script>"}]])");

  bridge_->reset_listeners();  // a new document
  bridge_->deliver("recording://event", "1");
  // Listener 3 was still registered before the reset, so the count would be four had it survived.
  EXPECT_EQ(scripts_.size(), 3u);

  // An event from the page goes out through the emit callback with its payload parsed, and the
  // page gets null as the answer.
  EXPECT_EQ(send(call("shell:event.emit", {{"event", "test://ping"}, {"payload", {{"n", 1}}}})),
            Json::parse(R"({"ok":true,"value":null})"));
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].first, "test://ping");
  EXPECT_EQ(emitted_[0].second, (Json{{"n", 1}}));
}

}  // namespace
}  // namespace pmx::shell
