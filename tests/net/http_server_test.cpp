#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/inherited_sockets.hpp"
#include "support/descriptor_limit.hpp"
#include "support/other_user.hpp"
#include "support/raw_http_client.hpp"
#include "support/thread_census.hpp"

namespace pmx::net {
namespace {

using test::RawConnection;

std::unique_ptr<HttpServer> serve(HttpHandler handler, HttpServerConfig config = {}) {
  auto server = HttpServer::start("127.0.0.1", 0, std::move(handler), std::move(config));
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

// A stream of `count` chunks of `size` bytes, each filled with its index.
ChunkSource chunks(int count, std::size_t size) {
  return [count, size, i = 0]() mutable -> std::expected<std::string, std::string> {
    if (i == count) return std::string();
    return std::string(size, static_cast<char>('a' + i++));
  };
}

TEST(HttpServer, AnswersSeveralRequestsOnOneKeptAliveConnection) {
  std::vector<HttpRequest> seen;
  auto server = serve([&](const HttpRequest& request) {
    seen.push_back(request);
    HttpResponse response;
    response.status = request.method == "POST" ? 201 : 200;
    response.headers.emplace_back("X-Echo", std::string(request.path()));
    response.body = request.body.empty() ? "hello" : request.body;
    return response;
  });
  RawConnection client(server->port());
  ASSERT_TRUE(client.get("/first?q=1", "X-Thing: One\r\n"));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->header("x-echo"), "/first");
  EXPECT_FALSE(first->header("connection"));

  ASSERT_TRUE(client.send("POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
  auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  EXPECT_EQ(second->body, "body");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/first?q=1");
  EXPECT_EQ(seen[0].header("x-thing"), "One");
  EXPECT_EQ(seen[1].method, "POST");
}

// The web engine's processes inherit every descriptor not marked
// close-on-exec: a listener they held would keep the port open after a stop.
TEST(HttpServer, ItsSocketsStayOutOfChildProcesses) {
  auto server = serve([](const HttpRequest&) { return HttpResponse{}; });
  RawConnection client(server->port());
  ASSERT_TRUE(client.get("/"));
  ASSERT_TRUE(client.read_response());  // accepted and answered: both server sockets exist
  const auto ours = test::tcp_socket_inodes(server->port());
  ASSERT_GE(ours.size(), 3u);  // the listener and both ends of the connection
  for (const auto& inode : test::socket_inodes_in_child()) EXPECT_FALSE(ours.contains(inode)) << "socket " << inode;
}

TEST(HttpServer, ConnectionCloseIsHonoured) {
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); });
  RawConnection client(server->port());
  ASSERT_TRUE(client.get("/", "Connection: close\r\n"));
  auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(HttpServer, StreamsChunksAndClosesWhenAStreamEndsShortOrFails) {
  struct Case {
    const char* name;
    std::function<HttpResponse()> make;
    std::size_t expected_bytes;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"whole", [] { HttpResponse r; r.stream = chunks(3, 70000); r.content_length = 210000; return r; }, 210000, true},
      {"longer than announced is cut",
       [] { HttpResponse r; r.stream = chunks(2, 100); r.content_length = 150; return r; }, 150, true},
      {"short", [] { HttpResponse r; r.stream = chunks(2, 100); r.content_length = 500; return r; }, 200, false},
      {"read error",
       [] {
         HttpResponse r;
         r.content_length = 500;
         r.stream = [n = 0]() mutable -> std::expected<std::string, std::string> {
           if (n++ == 0) return std::string(100, 'x');
           return std::unexpected(std::string("disk gone"));
         };
         return r;
       },
       100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const HttpRequest&) { return c.make(); });
    RawConnection client(server->port());
    ASSERT_TRUE(client.get("/"));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.size(), c.expected_bytes);
    EXPECT_EQ(answer->complete, c.complete);
    if (!c.complete) {
      EXPECT_TRUE(client.closed_by_peer());
    }
    // The server goes on answering.
    RawConnection next(server->port());
    ASSERT_TRUE(next.get("/"));
    EXPECT_TRUE(next.read_response());
  }
}

TEST(HttpServer, RefusesOversizedHeadsAndBodiesAndMalformedRequests) {
  HttpServerConfig config;
  config.max_header_bytes = 1024;
  config.max_body_bytes = 10;
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(200); }, config);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890", 413},
      {"NOT A REQUEST\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection client(server->port());
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST(HttpServer, ClosesIdleConnections) {
  HttpServerConfig config;
  config.idle_timeout = std::chrono::milliseconds(100);
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(200); }, config);
  RawConnection client(server->port());
  ASSERT_TRUE(client.get("/"));
  ASSERT_TRUE(client.read_response());
  // The client's own receive time-out (30 s) bounds the wait.
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(HttpServer, StopLetsARunningAnswerFinishAndRefusesNewConnections) {
  std::promise<void> first_chunk_sent;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server = serve([&](const HttpRequest&) {
    HttpResponse response;
    response.content_length = 200;
    response.stream = [&, n = 0]() mutable -> std::expected<std::string, std::string> {
      if (n == 1) {
        first_chunk_sent.set_value();
        released.wait();
      }
      return std::string(100, static_cast<char>('0' + n++));
    };
    return response;
  });
  const auto port = server->port();
  RawConnection idle(port);
  ASSERT_TRUE(idle.connected());
  RawConnection client(port);
  ASSERT_TRUE(client.get("/"));
  first_chunk_sent.get_future().wait();

  std::thread stopper([&] { server->stop(); });
  release.set_value();
  auto answer = client.read_response();
  stopper.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->complete);
  EXPECT_EQ(answer->body, std::string(100, '0') + std::string(100, '1'));
  EXPECT_TRUE(idle.closed_by_peer());
  RawConnection late(port);
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, ReportsABindFailure) {
  auto first = serve([](const HttpRequest&) { return HttpResponse::empty(200); });
  auto second = HttpServer::start("127.0.0.1", first->port(), [](const HttpRequest&) { return HttpResponse::empty(200); });
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(HttpServer::start("not an address", 0, [](const HttpRequest&) { return HttpResponse::empty(200); }));
}


// A deferred answer comes from another thread after the server stopped
// accepting: the connection still gets it, a new one is refused, and a HEAD
// gets the head alone.
TEST(HttpServer, DeferredAnswersOutliveStopAccepting) {
  std::promise<HttpResponder> parked;
  auto started = HttpServer::start_deferred("127.0.0.1", 0, [&](HttpRequest request, HttpResponder respond) {
    if (request.path() == "/later") return parked.set_value(std::move(respond));
    HttpResponse response;
    response.body = "now:" + request.connection.remote_address;
    respond(std::move(response));
  });
  ASSERT_TRUE(started);
  auto server = std::move(*started);
  const auto port = server->port();

  RawConnection head(port);
  ASSERT_TRUE(head.send("HEAD /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto head_answer = head.read_response(0);
  ASSERT_TRUE(head_answer);
  EXPECT_EQ(head_answer->header("content-length"), "13");
  ASSERT_TRUE(head.get("/now"));
  EXPECT_EQ(head.read_response().value_or(test::RawResponse{}).body, "now:127.0.0.1") << "no stray body before it";

  RawConnection waiting(port);
  ASSERT_TRUE(waiting.get("/later"));
  auto respond = parked.get_future().get();
  server->stop_accepting();
  EXPECT_FALSE(RawConnection(port).connected());
  std::thread([respond = std::move(respond)]() mutable {
    HttpResponse response;
    response.body = "late";
    respond(std::move(response));
  }).join();
  const auto answer = waiting.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "late");
  EXPECT_TRUE(test::eventually([&] { return server->finished(); })) << "the thread ends once the last answer is out";
  server.reset();  // nothing left to wait for
}

// The bounded stop cuts every connection: an answer awaited from a responder,
// an answer being written to a peer that does not read, a half-sent request
// and an idle connection. The I/O thread is joined, and a responder kept past
// the server's end answers into nothing.
TEST(HttpServer, AbortCutsEveryConnectionAndJoinsItsThread) {
  std::promise<HttpResponder> parked;
  std::promise<void> writing;
  HttpServerConfig config;
  config.thread_name = "http-abort-test";
  auto started = HttpServer::start_deferred(
      "127.0.0.1", 0,
      [&](HttpRequest request, HttpResponder respond) {
        if (request.path() == "/later") return parked.set_value(std::move(respond));
        HttpResponse big;
        big.body = std::string(std::size_t{32} << 20, 'x');  // far beyond the sockets' buffers
        respond(std::move(big));
        writing.set_value();
      },
      config);
  ASSERT_TRUE(started);
  auto server = std::move(*started);
  const auto port = server->port();
  ASSERT_TRUE(test::eventually([] { return test::live_threads_named("http-abort-test") == 1; }));

  RawConnection waiting(port);
  ASSERT_TRUE(waiting.get("/later"));
  auto respond = parked.get_future().get();
  RawConnection unread(port);
  ASSERT_TRUE(unread.get("/big"));
  writing.get_future().wait();
  RawConnection half(port);
  ASSERT_TRUE(half.send("GET /half HTTP/1.1\r\nHost: x\r\n"));
  RawConnection idle(port);
  ASSERT_TRUE(idle.connected());

  server->abort();
  EXPECT_FALSE(RawConnection(port).connected());
  EXPECT_TRUE(waiting.ends());
  EXPECT_TRUE(unread.ends());
  EXPECT_TRUE(half.ends());
  EXPECT_TRUE(idle.ends());
  EXPECT_TRUE(test::eventually([] { return test::live_threads_named("http-abort-test") == 0; }));
  server->abort();  // again: nothing left to do
  server.reset();   // waits for nothing
  HttpResponse late;
  late.body = "late";
  respond(std::move(late));
}

// The refusal and admission hooks shape the server's own answers.
TEST(HttpServer, RefusalAndAdmissionHooks) {
  HttpServerConfig config;
  config.max_body_bytes = 10;
  config.refusal = [](unsigned status, const HttpRequest& head) {
    HttpResponse response;
    response.status = status;
    response.body = "refused " + head.target;
    return response;
  };
  std::atomic<bool> admit = true;
  config.admit = [&](const ConnectionInfo& connection) -> std::optional<HttpResponse> {
    EXPECT_EQ(connection.local_address, "127.0.0.1");
    if (admit) return std::nullopt;
    return HttpResponse::empty(403);
  };
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));
  RawConnection big(server->port());
  ASSERT_TRUE(big.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n"));
  const auto refused = big.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "refused /big");

  admit = false;
  RawConnection stranger(server->port());
  ASSERT_TRUE(stranger.get("/"));
  EXPECT_EQ(stranger.read_response().value_or(test::RawResponse{}).status, 403);
  EXPECT_TRUE(stranger.closed_by_peer());
}

// Refusal reports as the server tells them.
struct Refusals {
  std::mutex mutex;
  std::vector<ConnectionRefusal> seen;
  std::function<void(const ConnectionRefusal&)> sink() {
    return [this](const ConnectionRefusal& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    };
  }
  std::vector<ConnectionRefusal> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};


// Another account's connections are closed on accept before a byte is read,
// so holding more of them than our descriptor limit leaves us serving; the
// refusals are told once, then as one count.
TEST(HttpServer, ClosesConnectionsOfAnotherUserAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::SoftDescriptorLimit desktop(1024);
  Refusals refusals;
  HttpServerConfig config;
  config.refusal_report_interval = std::chrono::hours(1);
  config.on_refused = refusals.sink();
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));

  test::OtherUserConnections stranger(server->port(), 1100, 60);
  ASSERT_EQ(stranger.next("open"), 1100);
  EXPECT_EQ(stranger.next("closed"), 1100) << "every foreign connection is closed without being read";
  // Still holding them all, the other account costs us nothing.
  RawConnection own(server->port());
  ASSERT_TRUE(own.get("/"));
  EXPECT_EQ(own.read_response().value_or(test::RawResponse{}).status, 204);

  server->stop();
  const auto told = refusals.all();
  ASSERT_EQ(told.size(), 2u) << "the first refusal, then the rest as one count";
  EXPECT_EQ(told[0].count, 1u);
  EXPECT_EQ(told[1].count, 1099u);
  for (const auto& r : told) {
    EXPECT_EQ(r.reason, ConnectionRefusal::Reason::OtherUser);
    EXPECT_EQ(r.uid, test::kNobody);
  }
}

// Open connections are capped: one more is closed on accept, and a place
// freed by a client that leaves is taken by the next one.
TEST(HttpServer, CapsOpenConnections) {
  Refusals refusals;
  HttpServerConfig config;
  config.max_connections = 3;
  config.refusal_report_interval = std::chrono::milliseconds(1);
  config.on_refused = refusals.sink();
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(held.back()->get("/"));
    ASSERT_EQ(held.back()->read_response().value_or(test::RawResponse{}).status, 204);
  }
  RawConnection extra(server->port());
  EXPECT_TRUE(extra.closed_by_peer());
  ASSERT_TRUE(test::eventually([&] { return !refusals.all().empty(); }));
  EXPECT_EQ(refusals.all()[0].reason, ConnectionRefusal::Reason::TooManyConnections);

  held.pop_back();
  EXPECT_TRUE(test::eventually([&] {
    RawConnection next(server->port());
    return next.get("/") && next.read_response().value_or(test::RawResponse{}).status == 204;
  }));
}

// With a busy answer, a client of our own user over the cap hears it (and
// when to come back) instead of being closed unanswered. The answers waiting
// for their requests are bounded (one for a cap of 3): one more connection
// ends the oldest wait with the answer, or hears it at once, but nobody goes
// unanswered.
TEST(HttpServer, TellsAClientOverTheCapToComeBack) {
  Refusals refusals;
  HttpServerConfig config;
  config.max_connections = 3;
  config.refusal_report_interval = std::chrono::milliseconds(1);
  config.on_refused = refusals.sink();
  config.busy = HttpResponse::empty(503);
  config.busy->headers.emplace_back("Retry-After", "7");
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(held.back()->get("/"));
    ASSERT_EQ(held.back()->read_response().value_or(test::RawResponse{}).status, 204);
  }
  RawConnection told(server->port());
  RawConnection beyond(server->port());
  for (auto* client : {&beyond, &told}) {
    ASSERT_TRUE(client->get("/"));
    const auto answer = client->read_response().value_or(test::RawResponse{});
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("retry-after"), "7");
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_TRUE(client->closed_by_peer());
  }
  ASSERT_TRUE(test::eventually([&] { return !refusals.all().empty(); }));
  EXPECT_EQ(refusals.all()[0].reason, ConnectionRefusal::Reason::TooManyConnections);
}

// A full server takes a new connection of our own user by ending the oldest
// one still waiting for its first request with the busy answer: requests
// left unfinished cannot keep a new client from its answer.
TEST(HttpServer, EndsTheOldestUnfinishedRequestToServeANewClient) {
  HttpServerConfig config;
  config.max_connections = 3;
  config.busy = HttpResponse::empty(503);
  config.busy->headers.emplace_back("Retry-After", "7");
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));
  std::vector<std::unique_ptr<RawConnection>> unfinished;
  for (int i = 0; i < 3; ++i) {
    unfinished.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(unfinished.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  }
  std::vector<std::unique_ptr<RawConnection>> clients;  // kept: each keeps its place
  for (int i = 0; i < 2; ++i) {
    // Until the server has read the unfinished heads, a new client hears busy.
    EXPECT_TRUE(test::eventually([&] {
      auto client = std::make_unique<RawConnection>(server->port());
      if (!client->get("/") || client->read_response().value_or(test::RawResponse{}).status != 204) return false;
      clients.push_back(std::move(client));
      return true;
    })) << "client " << i;
    const auto& oldest = unfinished[static_cast<std::size_t>(i)];
    const auto told = oldest->read_response().value_or(test::RawResponse{});
    EXPECT_EQ(told.status, 503) << "unfinished request " << i;
    EXPECT_EQ(told.header("retry-after"), "7");
    EXPECT_TRUE(oldest->closed_by_peer());
  }
  // The newest unfinished one still waits, and finishes.
  ASSERT_TRUE(unfinished[2]->send("cdefghij"));
  EXPECT_EQ(unfinished[2]->read_response().value_or(test::RawResponse{}).status, 204);
}

// Out of descriptors, the server still answers a client of our own user: a
// descriptor kept in reserve takes each connection for the busy answer, and
// serving resumes once descriptors are free again.
TEST(HttpServer, AnswersBusyWhenTheProcessHasNoDescriptorLeft) {
  HttpServerConfig config;
  config.busy = HttpResponse::empty(503);
  config.busy->headers.emplace_back("Retry-After", "7");
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));
  // The clients' sockets exist before the descriptors run out; connecting takes none.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (const int fd : clients) {
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  std::vector<std::string> heard;
  {
    test::SoftDescriptorLimit low(static_cast<rlim_t>(*std::max_element(clients.begin(), clients.end())) + 64);
    struct Fillers {
      std::vector<int> fds;
      ~Fillers() {
        for (const int fd : fds) ::close(fd);
      }
    } fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.fds.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (const int fd : clients) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(server->port());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string answer;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
      }
      heard.push_back(answer);
    }
  }
  for (const int fd : clients) ::close(fd);
  for (const auto& answer : heard) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("Retry-After: 7\r\n"), std::string::npos) << answer;
  }
  EXPECT_TRUE(test::eventually([&] {
    RawConnection next(server->port());
    return next.get("/") && next.read_response().value_or(test::RawResponse{}).status == 204;
  }));
}

// The time-out covers the whole request: a head trickled in a byte at a time
// does not keep the connection.
TEST(HttpServer, ClosesAConnectionThatNeverCompletesItsRequest) {
  HttpServerConfig config;
  config.idle_timeout = std::chrono::milliseconds(300);
  auto server = serve([](const HttpRequest&) { return HttpResponse::empty(204); }, std::move(config));
  RawConnection slow(server->port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nX-Slow: "));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool sending = true;
  while (sending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sending = slow.send("a");
  }
  EXPECT_FALSE(sending) << "still reading a request after 30 s";
}

}  // namespace
}  // namespace pmx::net
