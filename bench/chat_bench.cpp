// Own-key chat streams: chunks read through `generate` over loopback against
// nlohmann::json::parse alone on the same chunks (target: at least 0.4 of its
// rate, same run), and the time from a server's write to the delta callback
// (target: p99 under 2 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_content/chat_completions.hpp"
#include "bench_support.hpp"
#include "support/net/loopback_server.hpp"

namespace {

using namespace pmx;
using namespace pmx::ai_content;
using Clock = std::chrono::steady_clock;

// The index makes every chunk's text differ, and the Chinese text puts multi-byte UTF-8 through
// the parser.
std::string payload(std::size_t i) {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"deepseek-flash","choices":[{"index":0,"delta":{"content":"会议纪要第)" +
         std::to_string(i) + R"(条：本周完成了接口联调"},"finish_reason":null}]})";
}

// Holds the same JSON twice: bare in `payloads` for the parse reference, and framed as server-sent
// events in `body` for the server.
struct Chunks {
  Chunks() {
    const auto n = static_cast<std::size_t>(bench::scaled(20000, 500));
    for (std::size_t i = 0; i < n; ++i) {
      payloads.push_back(payload(i));
      body += "data: " + payloads.back() + "\n\n";
    }
    // The closing chunk and the [DONE] marker go into `body` alone, so they are not counted as
    // items in either benchmark.
    body += R"(data: {"model":"deepseek-flash","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
            "\n\ndata: [DONE]\n\n";
  }
  std::vector<std::string> payloads;
  std::string body;
};

// Built once, on first use, and called before the timing loops, so both benchmarks share identical
// chunks and neither times their construction.
const Chunks& chunks() {
  static const Chunks c;
  return c;
}

struct Provider {
  Provider() {
    config.id = "p";
    config.name = "Bench";
    model = {"m", "m"};
    config.models = {model};
  }
  ProviderConfig config;
  ModelConfig model;
};

void BM_GenerateOverLoopback(benchmark::State& state) {
  const auto& c = chunks();
  net::testing::LoopbackServer server([&](const net::testing::RecordedRequest&) {
    net::testing::ScriptedReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // Each request copies the whole body, and that copy falls inside the measured time.
    r.body = c.body;
    return r;
  });
  Provider p;
  const std::string base = server.base_url();
  const std::vector<ChatMessage> messages = {{"user", "hello"}};
  std::size_t deltas = 0;
  for (auto _ : state) {
    const ChatCallContext context{p.config, p.model, base, "sk-bench"};
    auto out = chat_completions::generate("system", messages, context, [&](const StreamDelta&) { ++deltas; });
    if (!out) state.SkipWithError("generate failed");
  }
  benchmark::DoNotOptimize(deltas);
  // Same formula as in the parse reference, so the two item rates divide directly: 3 iterations
  // over 20000 chunks count as 60000 items, whatever number of deltas arrived.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.payloads.size()));
}
// Wall time includes waiting on the socket, which the CPU time of the calling thread would leave
// out.
BENCHMARK(BM_GenerateOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: parsing each chunk's JSON, nothing else.
void BM_JsonParseReference(benchmark::State& state) {
  const auto& c = chunks();
  std::size_t keys = 0;
  for (auto _ : state) {
    // Summing the top-level key count, 4 for each payload, gives every parse a result that is
    // used.
    for (const auto& text : c.payloads) keys += nlohmann::json::parse(text).size();
  }
  benchmark::DoNotOptimize(keys);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.payloads.size()));
}
BENCHMARK(BM_JsonParseReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bare provider that writes one chunk every `gap`, each carrying the
// instant of its write, so the callback can measure the delay.
class TimedProvider {
 public:
  TimedProvider(std::size_t count, std::chrono::microseconds gap) : count_(count), gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() reads the listener, the count and the gap. A client that
    // connects before accept runs waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes a blocked accept fail, which ends serve(). A reply already
  // under way is finished first, so the join can wait for its remaining chunks.
  ~TimedProvider() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void send_all(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a SIGPIPE that would end the process.
      const auto n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Without TCP_NODELAY the kernel could hold a small chunk back until earlier data is
      // acknowledged, and that wait would show up as latency.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request: headers, then as many body bytes as Content-Length says.
      std::string in;
      char buffer[4096];
      // npos means the end of the headers has not been seen yet.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::string lower = in.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          const auto cl = lower.find("content-length:");
          // With the blank line found at 200 and a Content-Length of 50, reading goes on until 254
          // bytes are in. No such header means no body.
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
        }
      }
      // No length is announced, so closing the socket marks the end of the reply.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (std::size_t i = 0; i < count_; ++i) {
        std::this_thread::sleep_for(gap_);
        // Taken after the sleep and right before the write, so the gap is not part of the measured
        // delay.
        const auto now = Clock::now().time_since_epoch().count();
        send_all(fd, R"(data: {"choices":[{"index":0,"delta":{"content":")" + std::to_string(now) +
                         R"("},"finish_reason":null}]})" "\n\n");
      }
      send_all(fd, R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n");
      ::close(fd);
    }
  }

  std::size_t count_;
  std::chrono::microseconds gap_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Takes a copy to sort, leaving the caller's samples in order. Expects p from 0 to 1 and rounds
// the index down: 1500 samples at 0.99 give 1484.01, so index 1484.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void BM_WriteToCallbackLatency(benchmark::State& state) {
  TimedProvider server(static_cast<std::size_t>(bench::scaled(500, 20)), std::chrono::microseconds(2000));
  Provider p;
  const std::string base = server.base_url();
  const std::vector<ChatMessage> messages = {{"user", "hello"}};
  std::vector<double> micros;
  for (auto _ : state) {
    const ChatCallContext context{p.config, p.model, base, "sk-bench"};
    auto out = chat_completions::generate("system", messages, context, [&](const StreamDelta& d) {
      // Turns the tick count back into a time point; this works because server and callback read
      // the same steady clock in one process. The delta's text must be one chunk's number, as
      // stoll throws on text that does not start with one.
      const auto sent = Clock::time_point(Clock::duration(std::stoll(d.text)));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    });
    if (!out) state.SkipWithError("generate failed");
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  // The 2 ms target in microseconds, reported beside the results for comparison; nothing here
  // fails when p99 exceeds it.
  state.counters["budget_p99_us"] = 2000;
}
// The count is fixed because the server's sleeps set the duration: 500 chunks 2 ms apart take at
// least a second per iteration.
BENCHMARK(BM_WriteToCallbackLatency)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
