// A download child killed at random points of a throttled file: every restart
// resumes exactly where the partial file ends, and the finished file has the
// catalogue's digest.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/child_process.hpp"
#include "model/download.hpp"
#include "model/model_test_support.hpp"
#include "model/verification.hpp"
#include "support/fake_hub.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSpeaker = "speech_campplus_sv_zh-cn_16k-common-onnx";

// A missing file counts as zero bytes, so the before > 0 test below skips the resume check for a
// run that starts from nothing.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Scans the hub's request log from index `from` for the file, matched at the end of the target. A
// request without a Range header gives an empty string, an open one gives its header, such as
// "bytes=4096-", and a closed one such as "bytes=0-99" is passed over. If nothing fits, the result
// is nullopt.
std::optional<std::string> open_range(const test::FakeHub& hub, const std::string& name, std::size_t from) {
  const auto requests = hub.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (!requests[i].target.ends_with(name) && !requests[i].target.ends_with("=" + name)) continue;
    const auto range = requests[i].header("range");
    if (!range) return std::string();  // asked from the start
    if (range->ends_with("-")) return *range;
  }
  return std::nullopt;
}

TEST(KillAndResume, EveryRestartAsksForTheRestOfThePartialFile) {
  test::FakeHub hub(PMX_TEST_CATALOG, fixture::catalog_files_dir());
  const CatalogModel& model = *hub.catalog()->find_model(kSpeaker).value();
  const CatalogFile& file = model.files.front();
  hub.throttle_all(5000);
  pmx::test::ScratchDir root("kill");
  const fs::path partial = partial_path(root / kSpeaker / file.name);
  const std::vector<std::string> args{PMX_TEST_CATALOG, hub.base_url(), root.path().string(), std::string(kSpeaker)};
  // The fixed seed repeats the delays; the byte a kill lands on still depends on scheduling.
  std::mt19937 random(20261217);
  int kills = 0;
  int resumed = 0;
  bool finished = false;
  for (int run = 0; run < 200 && !finished; ++run) {
    const std::uint64_t before = size_or_zero(partial);
    // Requests of earlier children stay in the log, so this run's search has to start behind them.
    const std::size_t seen = hub.requests().size();
    auto child = ChildProcess::spawn(PMX_DOWNLOAD_CHILD, args, ChildProcess::Output::Null, ChildProcess::Output::Null);
    ASSERT_TRUE(child.has_value());
    if (kills < 50) {
      // Kill somewhere inside the transfer of the file: once the child has
      // asked for it (the speed probe's closed range does not count).
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // The wait also ends when the child exits by itself. A failed poll counts as still running,
      // so the deadline bounds it.
      while (!open_range(hub, file.name, seen) && std::chrono::steady_clock::now() < deadline &&
             !child->try_wait().value_or(std::nullopt))
        std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(5, 150)(random)));
      // The child may have finished during the random delay. That must be a success, and it ends
      // the loop without adding to kills.
      auto status = child->try_wait();
      ASSERT_TRUE(status.has_value());
      if (!*status) {
        child->kill_and_reap();
        ++kills;
      } else {
        ASSERT_TRUE((*status)->success()) << (*status)->text();
        finished = true;
      }
    } else {
      auto status = child->wait();
      ASSERT_TRUE(status && status->success());
      finished = true;
    }
    // An empty or full-sized partial leaves no remainder to ask for, so sizes strictly between are
    // compared: 4096 bytes on disk must give "bytes=4096-".
    if (before > 0 && before < file.size) {
      if (const auto range = open_range(hub, file.name, seen)) {
        EXPECT_EQ(*range, "bytes=" + std::to_string(before) + "-") << "run " << run;
        ++resumed;
      }
    }
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(kills, 50);
  EXPECT_GT(resumed, 10);
  EXPECT_EQ(sha256_file(root / kSpeaker / file.name).value(), file.sha256);
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace pmx::model
