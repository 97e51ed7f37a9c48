// The account's two questions that run on the window's thread
// (`has_access_token`, `account_avatar`) through the dispatcher, as a latency
// distribution (p99 against the 100 µs budget); and a protected request with
// a fresh token against a bare bearer GET to the same loopback fake (ratio).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "command/dispatcher.hpp"
#include "auth/auth_service.hpp"
#include "auth/commands.hpp"
#include "support/net/loopback_server.hpp"
#include "support/fake_secret_store.hpp"

namespace {

using namespace pmx;
using Clock = std::chrono::steady_clock;

// Bytes are shifted into `acc` and leave it six bits at a time from the top; `bits` counts those
// still unwritten. For `{` and `"` (0x7B, 0x22) the first six bits are 011110, 30, giving `e`; the
// two left over and the next four are 110010, 50, giving `y`. Old bits may overflow out of `acc`,
// since at most 12 are ever needed.
std::string jwt(std::int64_t exp) {
  // {"exp":<exp>} in base64url, built the slow way: this is set-up only.
  const std::string payload = "{\"exp\":" + std::to_string(exp) + "}";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : payload) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Two or four bits can remain; zeros fill them up on the right, and a JWT part takes no `=`
  // padding. A ten-digit `exp` makes 18 bytes, exactly 24 characters, so nothing remains then.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return "h." + out + ".s";
}

// Member initialisers run before the constructor body, so the server and the store exist when the
// service is created from them. The server is declared first and therefore destroyed last, after
// the service and the registry.
struct Account {
  Account() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("pmx-account-bench-" + std::to_string(rd()));
    auto state = auth::AuthModuleState::create(dir, server.base_url(), store);
    // Taken before `*state` is moved into the registry, so that the benchmarks and the commands
    // share one service.
    auth = state->service;
    // The expiry lies 30 days (2 592 000 s) ahead, so the token cannot run out while the benchmark
    // runs.
    const auto now = auth::now_epoch_seconds();
    (void)auth->store_token_response({jwt(now + 30 * 86400), "Bearer"}, "https://img/avatar.png");
    registry->manage(std::make_shared<auth::AuthModuleState>(std::move(*state)));
    auto t = std::make_shared<command::CommandTable>();
    auth::register_auth_commands(*t);
    table = t;
  }
  ~Account() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  net::testing::LoopbackServer server{[](const net::testing::RecordedRequest&) {
    return net::testing::ScriptedReply::json(200, R"({"code":"0","data":{"id":"u","level":1}})");
  }};
  std::filesystem::path dir;
  std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<const command::CommandTable> table;
  std::shared_ptr<command::ServiceRegistry> registry = std::make_shared<command::ServiceRegistry>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
};

// Sorts its own copy and picks a sample without interpolating: with 1000 samples and p = 0.99,
// 0.99 * 999 = 989.01 is cut to index 989. No samples give 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void sync_command_latency(benchmark::State& state, const char* name) {
  Account account;
  command::Dispatcher dispatcher(account.table, account.registry, account.runtime);
  std::vector<double> micros;
  std::size_t answered = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    command::CommandCall call{name, Json::object(), [&](bool, std::string text) { answered += text.size(); }};
    benchmark::DoNotOptimize(dispatcher.dispatch(call));
    // The clock is read before the vector grows, so a reallocation stays out of the sample, though
    // not out of the library's own iteration time.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  benchmark::DoNotOptimize(answered);
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["budget_p99_us"] = 100;
}

void BM_HasAccessTokenThroughDispatcher(benchmark::State& state) { sync_command_latency(state, "has_access_token"); }
BENCHMARK(BM_HasAccessTokenThroughDispatcher);

void BM_AccountAvatarThroughDispatcher(benchmark::State& state) { sync_command_latency(state, "account_avatar"); }
BENCHMARK(BM_AccountAvatarThroughDispatcher);

// Alternates the two requests so that both see the same machine load.
void BM_ProtectedRequestOverBareBearer(benchmark::State& state) {
  Account account;
  // Fetched once before the loop, so the bare request is timed without any token lookup.
  const auto token = account.auth->valid_access_token().value();
  double bare = 0, protected_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto plain = account.auth->client().get_bearer<Json>("/v1/users/info", token.token_type, token.token);
    auto t1 = Clock::now();
    auto guarded = account.auth->get_protected_api<Json>("/v1/users/info");
    auto t2 = Clock::now();
    if (!plain || !guarded) state.SkipWithError("request failed");
    bare += std::chrono::duration<double, std::micro>(t1 - t0).count();
    protected_total += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare / n;
  state.counters["protected_us"] = protected_total / n;
  // Total over total, so the iteration count cancels out: 200 µs bare and 220 µs protected give
  // 1.1, within the budget of 1.2.
  state.counters["ratio"] = protected_total / bare;
  state.counters["budget_ratio"] = 1.2;
}
BENCHMARK(BM_ProtectedRequestOverBareBearer);

}  // namespace
