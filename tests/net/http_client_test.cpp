#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/inherited_sockets.hpp"
#include "support/net/loopback_server.hpp"

namespace pmx::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScriptedReply;

std::shared_ptr<HttpClient> client(HttpClientConfig config = {"pmx-test/1", 2000ms, 5000ms}) {
  auto made = HttpClient::create(std::move(config));
  EXPECT_TRUE(made.has_value());
  return *made;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  LoopbackServer server([](const RecordedRequest&) {
    auto reply = ScriptedReply::json(201, R"({"ok":true})");
    reply.headers.emplace_back("X-Trace", "abc");
    return reply;
  });
  HttpRequest request{"POST", server.base_url() + "/v1/things?x=1", {{"Content-Type", "application/json"}}, "{}"};
  auto reply = client()->perform(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  EXPECT_EQ(reply->header("x-trace"), "abc");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/things?x=1");
  EXPECT_EQ(seen[0].header("user-agent"), "pmx-test/1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("expect").has_value());
  EXPECT_EQ(seen[0].body, "{}");
}

TEST(HttpClient, BodyLimitAcceptsExactlyTheLimit) {
  LoopbackServer server([](const RecordedRequest& r) {
    return ScriptedReply::json(200, std::string(r.target == "/fits" ? 100 : 101, 'x'));
  });
  PerformOptions limit{.max_body = 100};
  auto fits = client()->perform({"GET", server.base_url() + "/fits"}, limit);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 100u);
  auto over = client()->perform({"GET", server.base_url() + "/over"}, limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, FailureKind::BodyTooLarge);
}

TEST(HttpClient, ClassifiesFailuresByKindAndPhase) {
  LoopbackServer server([](const RecordedRequest& r) {
    ScriptedReply reply = ScriptedReply::json(200, std::string(64, 'b'));
    if (r.target == "/slow-head") reply.delay_before_head = 2s;
    if (r.target == "/slow-body") reply.stall_after_bytes = 10, reply.stall_for = 2s;
    if (r.target == "/close") reply.close_without_reply = true;
    return reply;
  });
  auto c = client({"pmx-test/1", 1000ms, 300ms});
  struct Case {
    std::string url;
    FailureKind kind;
    FailurePhase phase;
  } cases[] = {
      {"http://nohost.invalid/", FailureKind::Dns, FailurePhase::Connecting},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", FailureKind::Connect,
       FailurePhase::Connecting},
      {server.base_url() + "/slow-head", FailureKind::Timeout, FailurePhase::Requesting},
      {server.base_url() + "/slow-body", FailureKind::Timeout, FailurePhase::ReadingBody},
      {server.base_url() + "/close", FailureKind::Other, FailurePhase::Requesting},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto reply = c->perform({"GET", tc.url});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, tc.kind) << reply.error().text;
    EXPECT_EQ(reply.error().phase, tc.phase) << reply.error().text;
    EXPECT_FALSE(reply.error().text.empty());
  }
}

TEST(HttpClient, StopFromAnotherThreadAbandonsPromptly) {
  LoopbackServer server([](const RecordedRequest&) {
    ScriptedReply reply = ScriptedReply::json(200, "{}");
    reply.delay_before_head = 10s;
    return reply;
  });
  std::stop_source stop;
  std::jthread canceller([&] {
    server.wait_for_requests(1, 5s);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto reply = client()->perform({"GET", server.base_url() + "/"}, {}, stop.get_token());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, FailureKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpClient, RedirectPolicies) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target == "/final") return ScriptedReply::json(200, "done");
    ScriptedReply moved;
    moved.status = 302;
    moved.headers.emplace_back("Location", r.target == "/to-http" ? "/final" : "https://127.0.0.1:1/final");
    return moved;
  });
  auto none = client({"t", 1000ms, 2000ms, RedirectPolicy::None})->perform({"GET", server.base_url() + "/to-http"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 302);

  auto follow = client({"t", 1000ms, 2000ms, RedirectPolicy::Follow})->perform({"GET", server.base_url() + "/to-http"});
  ASSERT_TRUE(follow.has_value());
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "done");

  // Only https targets may be followed: a plain-http location ends the
  // exchange with the redirect answer itself.
  auto https_only =
      client({"t", 1000ms, 2000ms, RedirectPolicy::HttpsOnly})->perform({"GET", server.base_url() + "/to-http"});
  ASSERT_TRUE(https_only.has_value()) << https_only.error().text;
  EXPECT_EQ(https_only->status, 302);
  EXPECT_EQ(server.request_count(), 4u);  // the refused location was never asked for
}

TEST(HttpClient, StreamsTheBodyToASinkThatMayStop) {
  LoopbackServer server([](const RecordedRequest&) { return ScriptedReply::json(200, std::string(5000, 'z')); });
  std::size_t seen = 0;
  PerformOptions stream{.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  }};
  auto reply = client()->perform({"GET", server.base_url() + "/"}, stream);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(seen, 5000u);
  EXPECT_TRUE(reply->body.empty());

  PerformOptions stop_early{.on_body = [](std::string_view) { return false; }};
  auto stopped = client()->perform({"GET", server.base_url() + "/"}, stop_early);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FailureKind::Cancelled);
}

TEST(HttpClient, ItsConnectionStaysOutOfChildProcesses) {
  LoopbackServer server([](const RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  std::set<std::string> connection;
  std::set<std::string> inherited;
  PerformOptions look{.on_body = [&](std::string_view) {
    connection = test::tcp_socket_inodes(server.port());
    inherited = test::socket_inodes_in_child();
    return true;
  }};
  ASSERT_TRUE(client()->perform({"GET", server.base_url() + "/"}, look));
  ASSERT_FALSE(connection.empty());
  for (const auto& inode : inherited) EXPECT_FALSE(connection.contains(inode)) << "socket " << inode;
}

TEST(HttpClient, RefusesHeaderValuesWithLineBreaksOrNul) {
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_header_value(bad));
    auto reply = client()->perform({"GET", "http://127.0.0.1:1/", {{"Authorization", bad}}});
    ASSERT_FALSE(reply.has_value());
  }
  EXPECT_TRUE(is_valid_header_value("Bearer abc.def"));
}

}  // namespace
}  // namespace pmx::net

namespace pmx::net {
namespace {

TEST(HttpClient, IdleTimeOutFailsAStallButNotATrickle) {
  ScriptedReply::Stream trickle;
  trickle.length = 40;
  trickle.read = [](std::uint64_t, std::size_t max) { return std::string(max, 't'); };
  trickle.bytes_per_second = 200;  // a piece of 10 bytes every 50 ms
  LoopbackServer server([&](const RecordedRequest& r) {
    ScriptedReply reply;
    reply.body = std::string(20, 's');
    if (r.target == "/stall") {
      reply.stall_after_bytes = 10;
      reply.stall_for = 300ms;
    } else {
      reply.stream = trickle;
    }
    return reply;
  });
  HttpClientConfig config{"t", 1000ms};
  config.idle_timeout = 100ms;
  auto stalled = client(config)->perform({"GET", server.base_url() + "/stall"});
  // Pieces come every 50 ms; the limit leaves room for a loaded machine.
  config.idle_timeout = 400ms;
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, FailureKind::Timeout);
  EXPECT_EQ(stalled.error().phase, FailurePhase::ReadingBody);

  auto trickled = client(config)->perform({"GET", server.base_url() + "/trickle"});
  ASSERT_TRUE(trickled.has_value()) << trickled.error().text;
  EXPECT_EQ(trickled->body, std::string(40, 't'));
}

TEST(HttpClient, FirstByteTimeOutEndsASilentPeerButNotASlowBody) {
  LoopbackServer server([&](const RecordedRequest& r) {
    ScriptedReply reply;
    reply.body = std::string(20, 's');
    if (r.target == "/silent") {
      reply.delay_before_head = 5000ms;  // accepts, then says nothing
    } else {
      reply.stall_after_bytes = 10;      // answers at once, the rest later
      reply.stall_for = 600ms;
    }
    return reply;
  });
  HttpClientConfig config{"t", 1000ms};
  config.first_byte_timeout = 200ms;
  // Without the limit the peer would answer after its delay, and this succeed.
  auto silent = client(config)->perform({"GET", server.base_url() + "/silent"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, FailureKind::Timeout);
  EXPECT_EQ(silent.error().phase, FailurePhase::Requesting);

  auto slow = client(config)->perform({"GET", server.base_url() + "/slow"});
  ASSERT_TRUE(slow.has_value()) << slow.error().text;
  EXPECT_EQ(slow->body, std::string(20, 's'));
}

TEST(HttpClient, HeadCallbackSeesOnlyTheFinalHeadBeforeTheBody) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target == "/moved") {
      ScriptedReply moved;
      moved.status = 302;
      moved.headers.emplace_back("Location", "/range");
      moved.body = "elsewhere";
      return moved;
    }
    ScriptedReply partial;
    partial.status = 206;
    partial.headers.emplace_back("Content-Range", "bytes 2-5/6");
    partial.body = "cdef";
    return partial;
  });
  for (const std::string target : {"/range", "/moved"}) {
    std::vector<long> heads;
    std::string body;
    PerformOptions options;
    options.on_head = [&](long status, const std::vector<Header>& headers) {
      heads.push_back(status);
      EXPECT_TRUE(body.empty()) << "body before head";
      bool has_range = false;
      for (const auto& h : headers) has_range = has_range || h.name == "Content-Range";
      EXPECT_TRUE(has_range);
      return true;
    };
    options.on_body = [&](std::string_view piece) {
      body += piece;
      return true;
    };
    auto reply = client()->perform({"GET", server.base_url() + target}, options);
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_EQ(heads, std::vector<long>{206}) << target;
    EXPECT_EQ(body, "cdef");
  }
  // Refusing the head stops the exchange before any body byte is handed on.
  PerformOptions refuse;
  bool body_seen = false;
  refuse.on_head = [](long, const std::vector<Header>&) { return false; };
  refuse.on_body = [&](std::string_view) { return body_seen = true; };
  auto refused = client()->perform({"GET", server.base_url() + "/range"}, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::Cancelled);
  EXPECT_FALSE(body_seen);
}

TEST(HttpClient, DeadlineAndReasonPhrases) {
  LoopbackServer server([](const RecordedRequest&) {
    ScriptedReply slow = ScriptedReply::json(200, "late");
    slow.delay_before_head = 2000ms;
    return slow;
  });
  PerformOptions options;
  options.deadline = std::chrono::steady_clock::now() + 150ms;
  auto reply = client()->perform({"GET", server.base_url() + "/"}, options);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, FailureKind::Timeout);
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(206), "Partial Content");
  EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace pmx::net
