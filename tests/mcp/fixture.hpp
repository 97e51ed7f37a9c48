/*
 * Gives MCP tests a working backend and lets them call tools as if they were synchronous. SetUp
 * builds from the bottom up, with the database pool before the repository and the queue before the
 * task service, and TearDown stops the runtime before it frees what the handlers use. A tool call
 * goes from call through call_raw to the handler and comes back unwrapped as text and an error
 * flag. The port helpers do not depend on the fixture.
 */
#pragma once
// The tool server's collaborators for tests: a real task service over a
// store and a queue nobody works off, a real repository over a scratch
// database, and a runtime.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/tools.hpp"
#include "support/scratch_dir.hpp"
#include "task/task_service.hpp"

namespace pmx::mcp::test {

// A port held by a listener of another program.
struct HeldPort {
  // With wanted 0 the kernel picks a free port, and getsockname reads back which one. Check bound
  // before relying on the port being held.
  explicit HeldPort(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // The port stays taken only while the object lives, so keep it in a variable for as long as the
  // test needs it.
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  bool bound = false;
  std::uint16_t port = 0;
};

// The probe closes on return, so another program may take the port before the caller does.
inline std::uint16_t free_port() {
  HeldPort probe;
  return probe.port;
}

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::init_pool(root_ / "data");
    ASSERT_TRUE(pool) << pool.error();
    pool_ = std::make_unique<db::DatabasePool>(std::move(*pool));
    repository_ = std::make_shared<history::SqliteResultRepository>(*pool_);
    auto [tx, rx] = channel<std::string>();
    // Nothing here reads this end, so a submitted task stays unfinished until a test stores a
    // result and removes the task from store_ itself.
    queue_.emplace(std::move(rx));
    recordings_ = root_ / "recordings";
    std::filesystem::create_directories(recordings_);
    // The parts are given by position. The publisher reports success without sending anything, and
    // the analytics callback drops its events.
    tasks_.emplace(task::TaskServiceParts{
        store_,
        task::TaskQueue(tx),
        task::TaskEventPublisher([](std::string_view, const Json&) -> std::expected<void, std::string> { return {}; }),
        recordings_,
        {},
        [](const analytics::events::AnalyticsEvent&) {},
        {},
    });
  }
  void TearDown() override {
    // Comes first so that no handler still runs on the runtime when the repository and then its
    // pool go away.
    runtime_->shutdown();
    repository_.reset();
    pool_.reset();
  }

  McpAppState state(std::chrono::milliseconds poll = std::chrono::milliseconds(20)) const {
    return McpAppState{*tasks_, repository_, runtime_, poll};
  }

  // Runs one tools/call and gives the JSON-RPC answer's text.
  std::string call_raw(const Json& params, const McpAppState& s) const {
    std::promise<std::string> answered;
    auto future = answered.get_future();
    // The callback may run on another thread. It can use the local promise by reference because
    // this method blocks until the answer is set, without a time limit.
    handle_tools_call(s, Json(1), params, [&answered](std::optional<JsonRpcResponse> r) {
      answered.set_value(r ? r->text() : std::string("<none>"));
    });
    return future.get();
  }

  struct ToolResult {
    std::string text;
    bool is_error = false;
  };
  ToolResult call(std::string_view tool, const Json& arguments) const { return call(tool, arguments, state()); }
  ToolResult call(std::string_view tool, const Json& arguments, const McpAppState& s) const {
    // A protocol error has no "result", so at() throws and the test fails. Use call_raw to look at
    // such an answer.
    const auto answer = nlohmann::json::parse(call_raw(Json{{"name", tool}, {"arguments", arguments}}, s));
    const auto& result = answer.at("result");
    return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
  }

  std::string media(const std::string& name, const std::string& bytes = "RIFF") const {
    const auto path = root_ / name;
    std::ofstream(path) << bytes;
    return path.string();
  }

  // Each text becomes a segment of 1500 ms starting 2000 ms after the one before: two texts give
  // 0-1500 and 2000-3500. completed_at_ms must be at least 1, since the creation time is one less
  // and the type is unsigned.
  history::TranscriptionResult stored(const std::string& task_id, std::vector<std::string> texts,
                                      std::uint64_t completed_at_ms = 1'700'000'000'000) const {
    history::TranscriptionResult r;
    r.task_id = task_id;
    r.file_path = "/media/" + task_id + ".wav";
    r.file_name = task_id + ".wav";
    r.file_size = 10;
    r.created_at_ms = completed_at_ms - 1;
    r.completed_at_ms = completed_at_ms;
    std::uint64_t at = 0;
    for (auto& text : texts) {
      r.segments.push_back(history::TranscriptionSegment::make(at, at + 1500, std::nullopt, std::move(text)));
      at += 2000;
    }
    EXPECT_TRUE(repository_->save(r));
    return r;
  }

  // Declared first and therefore destroyed last, so the directory outlives the members that keep
  // files in it.
  pmx::test::ScratchDir root_{"mcp"};
  std::filesystem::path recordings_;
  std::unique_ptr<db::DatabasePool> pool_;
  std::shared_ptr<history::ResultRepository> repository_;
  std::shared_ptr<task::TaskStore> store_ = std::make_shared<task::TaskStore>();
  std::optional<Receiver<std::string>> queue_;
  std::optional<task::TaskService> tasks_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 2);
};

}  // namespace pmx::mcp::test
