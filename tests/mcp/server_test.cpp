#include "mcp/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "mcp/manager.hpp"
#include "support/log_capture.hpp"
#include "support/descriptor_limit.hpp"
#include "support/other_user.hpp"
#include "support/raw_http_client.hpp"
#include "support/thread_census.hpp"
#include "tests/mcp/fixture.hpp"

namespace pmx::mcp {
namespace {

using pmx::test::RawConnection;
using pmx::test::RawResponse;
using test::ToolFixture;

std::string post_text(std::string_view body, std::string_view headers) {
  return "POST /mcp HTTP/1.1\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

constexpr std::string_view kJsonHeaders = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";

class Server : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    auto served = serve(0, state());
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }
  void TearDown() override {
    server_.reset();
    ToolFixture::TearDown();
  }

  RawResponse exchange(const std::string& request) {
    RawConnection connection(server_->port());
    EXPECT_TRUE(connection.send(request));
    auto response = connection.read_response();
    EXPECT_TRUE(response.has_value()) << request.substr(0, 200);
    return response.value_or(RawResponse{});
  }

  RawResponse post(std::string_view body, std::string_view headers = kJsonHeaders) {
    return exchange(post_text(body, headers));
  }

  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(Server, AnswersEachFramingCase) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string parse_error = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";
  struct Case {
    std::string what, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"text/plain", post_text(ping, "Host: 127.0.0.1\r\nContent-Type: text/plain\r\n"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", post_text(ping, "Host: 127.0.0.1\r\n"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"+json with parameters", post_text(ping, "Host: 127.0.0.1\r\nContent-Type: Application/Vnd.X+JSON; charset=utf-8\r\n"),
       200, pong},
      {"origin evil", post_text(ping, "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"),
       403, R"({"error":"Invalid origin"})"},
      {"origin localhost", post_text(ping, "Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\nContent-Type: application/json\r\n"),
       200, pong},
      {"host evil", post_text(ping, "Host: evil.example\r\nContent-Type: application/json\r\n"), 403,
       R"({"error":"Invalid host"})"},
      {"host evil on health", "GET /health HTTP/1.1\r\nHost: evil.example:36158\r\n\r\n", 403,
       R"({"error":"Invalid host"})"},
      {"no host", "GET /health HTTP/1.0\r\n\r\n", 403, R"({"error":"Invalid host"})"},
      {"notification", post_text(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kJsonHeaders), 202, ""},
      {"no jsonrpc", post_text(R"({"id":1,"method":"ping"})", kJsonHeaders), 200, parse_error},
      {"batch", post_text("[" + ping + "]", kJsonHeaders), 200, parse_error},
      {"version", post_text(R"({"jsonrpc":"1.0","id":"a","method":"ping"})", kJsonHeaders), 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"jsonrpc must be 2.0"}})"},
      {"method", post_text(R"({"jsonrpc":"2.0","id":7,"method":"nope"})", kJsonHeaders), 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {"positional", post_text(R"(["2.0",1,"ping"])", kJsonHeaders), 200, pong},
      {"object id", post_text(R"({"jsonrpc":"2.0","id":{"k":[1,2]},"method":"ping"})", kJsonHeaders), 200,
       R"({"jsonrpc":"2.0","id":{"k":[1,2]},"result":{}})"},
      {"get mcp", "GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, R"({"error":"SSE stream is not supported"})"},
      {"health", "GET /health HTTP/1.1\r\nHost: localhost:1\r\nOrigin: http://evil.example\r\n\r\n", 200,
       R"({"status":"ok"})"},
      {"health ipv6 host", "GET /health HTTP/1.1\r\nHost: [::1]:36158\r\n\r\n", 200, R"({"status":"ok"})"},
      {"options", "OPTIONS /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
      {"root", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, ""},
  };
  for (const auto& c : cases) {
    const auto response = exchange(c.request);
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.body, c.body) << c.what;
  }
  EXPECT_EQ(exchange("OPTIONS /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n").header("allow"), "GET,HEAD,POST");
  RawConnection head_connection(server_->port());
  head_connection.send("HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto head = head_connection.read_response(0).value_or(RawResponse{});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "15");

  const auto bad_json = post("{\"jsonrpc\":");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_TRUE(bad_json.body.starts_with("Failed to parse the request body as JSON: ")) << bad_json.body;

  // A body nested past any sane depth is refused the same way, never walked.
  const auto deep = post(std::string(500'000, '[') + std::string(500'000, ']'));
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("nested too deeply"), std::string::npos) << deep.body.substr(0, 200);
}

TEST_F(Server, LimitsTheBodyToTwoMebibytes) {
  // Exactly the limit is read; one byte more is refused from the declared length.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  body += std::string(kMaxBodyBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_EQ(post(body).status, 200);

  RawConnection declared(server_->port());
  declared.send(std::string("POST /mcp HTTP/1.1\r\n") + std::string(kJsonHeaders) + "Content-Length: " +
                std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  const auto refused = declared.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");

  // Chunks: refused while reading, after the first chunk that crosses the limit.
  RawConnection chunked(server_->port());
  chunked.send(std::string("POST /mcp HTTP/1.1\r\n") + std::string(kJsonHeaders) + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 3; ++i) {
    if (!chunked.send(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n")) break;
  }
  const auto too_long = chunked.read_response();
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 413);

  // The content type is judged before the size.
  RawConnection plain(server_->port());
  plain.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 3000000\r\n\r\n");
  EXPECT_EQ(plain.read_response().value_or(RawResponse{}).status, 415);
}

TEST(Origins, AreCheckedAsWritten) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:3000", true},  {"https://127.0.0.1", true}, {"http://[::1]:8080", true},
      {"null", true},                   {"localhost:3000", true},    {"http://user@localhost/x", true},
      {"http://LOCALHOST", false},      {"http://localhost.", false}, {"http://evil.example", false},
      {"", false},                      {"http://", false},          {"file:///etc", false},
      {"http://localhost\x01", false},  {"http://127.0.0.1.evil.example", false},
  };
  for (const auto& [origin, allowed] : cases) {
    net::HttpRequest request;
    request.headers = {{"Origin", std::string(origin)}};
    EXPECT_EQ(is_allowed_origin(request), allowed) << origin;
  }
  EXPECT_TRUE(is_allowed_origin(net::HttpRequest{}));
}

// A long tools/call answers later and holds up neither other connections nor
// the server's own thread.
TEST_F(Server, AWaitingCallDoesNotHoldUpOthers) {
  const auto path = media("a.wav");
  const auto submitted = nlohmann::json::parse(
      nlohmann::json::parse(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_files","arguments":{"file_paths":[")" + path + R"("]}}})").body)
          .at("result").at("content").at(0).at("text").get<std::string>());
  const std::string id = submitted.at(0).at("task_id");

  RawConnection waiting(server_->port());
  waiting.send(post_text(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_transcript","arguments":{"task_id":")" + id + R"(","wait_seconds":50}}})", kJsonHeaders));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  }
  stored(id, {"done"});
  store_->remove(id);
  const auto answer = waiting.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"done","type":"text"}],"isError":false}})");
}

// The peer must be the user the program runs as (needs root to become another).
TEST_F(Server, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const pmx::test::LogCapture logs;
  const auto port = server_->port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
    // Closed on accept: nothing this account sends is read or answered.
    RawConnection connection(port);
    const bool refused = connection.connected() && !connection.read_response();
    std::_Exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(exchange("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200) << "our own user is served";
  // The agent hears nothing; our log says who was refused.
  EXPECT_TRUE(logs.contains("[mcp][server] connections_refused reason=other_user uid=65534 count=1"));
}

// An agent of our own user over the connection cap is told to come back
// (503 with Retry-After) instead of waiting out its own time-out.
TEST_F(Server, AnswersAnAgentOverTheConnectionCapWithRetryAfter) {
  const pmx::test::LogCapture logs;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  for (auto& connection : held) ASSERT_EQ(connection->read_response().value_or(RawResponse{}).status, 200);
  const auto answer = exchange(post_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", kJsonHeaders));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("retry-after"), std::to_string(kBusyRetrySeconds));
  EXPECT_TRUE(logs.contains("[mcp][server] connections_refused reason=too_many_connections"));
  held.pop_back();
  EXPECT_TRUE(pmx::test::eventually([&] { return exchange("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status == 200; }));
}

// A process of our own user that keeps `count` requests unfinished (each head
// sent, its body never): a connection the server ends is opened again at
// once. Runs in a forked child, so it uses system calls only, on memory
// taken before the fork. Tells `ready` once every slot has sent its head.
class UnfinishedRequests {
 public:
  UnfinishedRequests(std::uint16_t port, int count) : port_(port), slots_(static_cast<std::size_t>(count) + 1),
                                                      sent_(static_cast<std::size_t>(count), 0) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(stop_[1]);
      hold();
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(stop_[0]);
  }
  ~UnfinishedRequests() {
    ::close(stop_[1]);  // the holder ends when its end of the pipe closes
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::usleep(200'000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
    }
    ::close(ready_[0]);
  }
  UnfinishedRequests(const UnfinishedRequests&) = delete;
  UnfinishedRequests& operator=(const UnfinishedRequests&) = delete;

  // Waits until every slot has sent its head once (the holder keeps going).
  bool wait_ready(std::chrono::seconds limit) {
    pollfd ready{ready_[0], POLLIN, 0};
    char byte = 0;
    return pid_ > 0 && ::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) == 1 && ::read(ready_[0], &byte, 1) == 1;
  }

 private:
  void open_slot(std::size_t i) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    slots_[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    slots_[i].events = POLLOUT;
    ::connect(slots_[i].fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  void hold() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    static constexpr char kHead[] =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{";
    const std::size_t count = sent_.size();
    for (std::size_t i = 0; i < count; ++i) open_slot(i);
    slots_[count] = pollfd{stop_[0], POLLIN, 0};
    std::size_t heads = 0;  // slots that have sent a head at least once
    bool told = false;
    while (true) {
      if (::poll(slots_.data(), slots_.size(), 100) < 0) continue;
      if (slots_[count].revents != 0) return;
      for (std::size_t i = 0; i < count; ++i) {
        const auto events = slots_[i].revents;
        if (events == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(slots_[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (!(sent_[i] & kSentNow) && (events & POLLOUT) && error == 0 &&
            ::send(slots_[i].fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL) > 0) {
          if (!(sent_[i] & kSentOnce)) ++heads;
          sent_[i] = kSentNow | kSentOnce;
          slots_[i].events = POLLIN;
          continue;
        }
        // Answered, ended or failed: hold another one in its place.
        ::close(slots_[i].fd);
        sent_[i] &= static_cast<char>(~kSentNow);
        open_slot(i);
      }
      if (!told && heads >= count) {
        told = true;
        const char byte = 'r';
        (void)!::write(ready_[1], &byte, 1);
      }
    }
  }

  static constexpr char kSentNow = 1;   // this connection has sent its head
  static constexpr char kSentOnce = 2;  // the slot has sent one before

  std::uint16_t port_;
  std::vector<pollfd> slots_;
  std::vector<char> sent_;
  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
};


// Another process of our user holds 1 500 unfinished requests, more than the
// connection cap and than a desktop's descriptor limit, and opens each one
// the server ends again: every new agent still hears an answer, its reply or
// 503 with Retry-After, within the agent's 5 s.
TEST_F(Server, AnswersNewAgentsWhileAnotherProcessHoldsUnfinishedRequests) {
  const pmx::test::SoftDescriptorLimit desktop(1024);
  UnfinishedRequests holder(server_->port(), 1500);
  ASSERT_TRUE(holder.wait_ready(std::chrono::seconds(120))) << "the holder never sent its 1 500 heads";

  struct Heard {
    int status = 0;
    std::optional<std::string> retry_after;
    std::string body;
    std::chrono::milliseconds after{0};
  };
  constexpr int kAgents = 20;
  std::vector<Heard> heard(kAgents);
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      const auto began = std::chrono::steady_clock::now();
      RawConnection agent(server_->port());
      if (agent.send(post_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kJsonHeaders))) {
        if (auto answer = agent.read_response()) {
          heard[i] = Heard{answer->status, answer->header("retry-after"), answer->body, {}};
        }
      }
      heard[i].after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    });
  }
  for (auto& agent : agents) agent.join();
  for (int i = 0; i < kAgents; ++i) {
    const auto& h = heard[i];
    const bool replied = h.status == 200 && h.body == R"({"jsonrpc":"2.0","id":1,"result":{}})";
    const bool busy = h.status == 503 && h.retry_after == std::to_string(kBusyRetrySeconds);
    EXPECT_TRUE(replied || busy) << "agent " << i << " heard " << h.status << " after " << h.after.count() << " ms";
    EXPECT_LE(h.after, std::chrono::seconds(5)) << "agent " << i;
  }
}

// ---- the manager ---------------------------------------------------------------

class Manager : public ToolFixture {
 protected:
  std::unique_ptr<McpServerManager> make(std::uint16_t first_port, McpServerOptions options = {}) {
    options.first_port = first_port;
    if (options.poll_interval == std::chrono::milliseconds(1000)) options.poll_interval = std::chrono::milliseconds(20);
    return std::make_unique<McpServerManager>(*tasks_, repository_, runtime_, std::move(options));
  }
};

TEST_F(Manager, SkipsATakenPortWithOneWarning) {
  // The port after the held one must be free too, or a test running beside
  // this one that took it sends the walk one further.
  std::optional<test::HeldPort> taken;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    taken.emplace();
    if (taken->port == 65535 || !test::HeldPort(static_cast<std::uint16_t>(taken->port + 1)).bound) taken.reset();
  }
  ASSERT_TRUE(taken && taken->bound);
  const test::HeldPort& held = *taken;
  pmx::test::LogCapture logs;
  auto manager = make(held.port);
  ASSERT_TRUE(manager->start());
  ASSERT_EQ(manager->port(), held.port + 1);
  const auto messages = logs.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[mcp][manager] bind "); }),
            1);
  EXPECT_TRUE(logs.contains(fmt::format("[mcp][manager] bind 127.0.0.1:{} failed: ", held.port)));
  EXPECT_TRUE(logs.contains(fmt::format("[mcp][manager] started on 127.0.0.1:{}", held.port + 1)));
  // Starting again keeps the port.
  ASSERT_TRUE(manager->start());
  EXPECT_EQ(manager->port(), held.port + 1);
  EXPECT_FALSE(manager->other_user_port()) << "our own program on the port is no one to warn about";
  EXPECT_FALSE(logs.contains("another user's program"));
}

// Another account on the usual port answers agents that kept the old
// address: the walk goes on, and the log and the page say so in plain words.
TEST_F(Manager, SaysWhenAnotherUserHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const auto port = test::free_port();
  pmx::test::OtherUserListener squatter(port);
  ASSERT_EQ(squatter.next("listening"), 1);
  pmx::test::LogCapture logs;
  auto manager = make(port);
  ASSERT_TRUE(manager->start());
  ASSERT_NE(manager->port(), port);
  EXPECT_EQ(manager->other_user_port(), port);
  EXPECT_TRUE(logs.contains(fmt::format(
      "[mcp][manager] port_taken_by_other_user port={} new_port={} Port {} is used by another user's program; agents "
      "configured with the old address will talk to it. Copy the new address.",
      port, *manager->port(), port)));
  manager->stop();
  EXPECT_FALSE(manager->other_user_port());
}

TEST_F(Manager, FailsWhenNoPortIsLeft) {
  test::HeldPort last(65535);
  if (!last.bound) GTEST_SKIP() << "port 65535 is in use here";
  pmx::test::LogCapture logs;
  auto manager = make(65535);
  auto started = manager->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "414001");
  EXPECT_EQ(started.error().message(), "MCP 启动失败");
  EXPECT_EQ(started.error().debug(), R"(StartFailed { detail: "No available port found from 65535" })");
  EXPECT_TRUE(logs.contains("[mcp][manager] start_failed error=No available port found from 65535"));
  EXPECT_FALSE(manager->port());
}

// After stop a new connection is refused, while a call that was already being
// answered still gets its answer.
TEST_F(Manager, StopLetsAWaitingCallFinish) {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  McpServerOptions options;
  options.on_waiting = [&](const std::string&) {
    std::lock_guard lock(mutex);
    waiting = true;
    changed.notify_all();
  };
  auto manager = make(test::free_port(), std::move(options));
  ASSERT_TRUE(manager->start());
  const auto port = *manager->port();
  const auto id = tasks_->submit_tasks({task::SubmitFile{media("a.wav")}}, task::TaskSource::Mcp).value().at(0);

  RawConnection connection(port);
  connection.send(post_text(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_transcript","arguments":{"task_id":")" + id + R"("}}})", kJsonHeaders));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting; }));
  }
  pmx::test::LogCapture logs;
  manager->stop();
  EXPECT_TRUE(logs.contains("[mcp][manager] stopped"));
  EXPECT_FALSE(manager->port());
  EXPECT_FALSE(RawConnection(port).connected());

  stored(id, {"late answer"});
  store_->remove(id);
  const auto answer = connection.read_response();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("late answer"), std::string::npos) << answer->body;

  manager->stop();  // nothing running: still logs
  const auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[mcp][manager] stopped"), 2);
}

// At exit every server of the manager is cut and joined: the running one
// with a waiting call and a half-sent request, and one switched off earlier
// that is still waiting to answer a call. The waiting calls stop looking, so
// the runtime's pools have nothing left that would hold their end.
TEST_F(Manager, ShutdownCutsOpenCallsAndLeavesNoServerThread) {
  std::mutex mutex;
  std::condition_variable changed;
  int looks = 0;
  McpServerOptions options;
  options.on_waiting = [&](const std::string&) {
    std::lock_guard lock(mutex);
    ++looks;
    changed.notify_all();
  };
  const auto looked_again = [&] {
    std::unique_lock lock(mutex);
    const int seen = looks;
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return looks > seen; });
  };
  auto manager = make(test::free_port(), std::move(options));
  const auto id = tasks_->submit_tasks({task::SubmitFile{media("a.wav")}}, task::TaskSource::Mcp).value().at(0);
  const auto wait_call = post_text(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_transcript","arguments":{"task_id":")" + id + R"("}}})", kJsonHeaders);

  ASSERT_TRUE(manager->start());
  RawConnection old_call(*manager->port());
  ASSERT_TRUE(old_call.send(wait_call));
  ASSERT_TRUE(looked_again());
  manager->stop();  // switched off: the call stays open

  ASSERT_TRUE(manager->start());
  RawConnection call(*manager->port());
  ASSERT_TRUE(call.send(wait_call));
  ASSERT_TRUE(looked_again());
  RawConnection half(*manager->port());
  ASSERT_TRUE(half.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(pmx::test::eventually([] { return pmx::test::live_threads_named("mcp-server") == 2; }));

  manager->shutdown();
  const int looks_at_shutdown = [&] {
    std::lock_guard lock(mutex);
    return looks;
  }();
  EXPECT_FALSE(manager->port());
  EXPECT_TRUE(old_call.ends());
  EXPECT_TRUE(call.ends());
  EXPECT_TRUE(half.ends());
  EXPECT_TRUE(pmx::test::eventually([] { return pmx::test::live_threads_named("mcp-server") == 0; }));
  runtime_->shutdown();  // returns once its pools are idle: no wait keeps them
  std::lock_guard lock(mutex);
  EXPECT_EQ(looks, looks_at_shutdown) << "no look after the shutdown";
}

// The listening socket of this process on 127.0.0.1:`port`, or -1.
int listener_fd(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A server whose listener fails for good is no longer reported as running
// (no address where nothing listens), and switching it on starts a new one.
TEST_F(Manager, AServerThatEndsByItselfIsNoLongerReported) {
  auto manager = make(test::free_port());
  ASSERT_TRUE(manager->start());
  const auto port = *manager->port();
  const int fd = listener_fd(port);
  ASSERT_GE(fd, 0);
  pmx::test::LogCapture logs;
  // A listening socket that is shut down fails every later accept.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (manager->port() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(manager->port());
  EXPECT_TRUE(logs.contains("[mcp][server] stopped with error: "));
  ASSERT_TRUE(manager->start());
  const auto again = manager->port();
  ASSERT_TRUE(again);
  RawConnection connection(*again);
  ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(connection.read_response().value_or(RawResponse{}).status, 200);
}

}  // namespace
}  // namespace pmx::mcp
