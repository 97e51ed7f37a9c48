// A program killed outright (SIGKILL: no destructor, no handler runs) while
// its media tool runs leaves no tool behind, and ends nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "support/process_end.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every run of this stand-in tool notes its pid in STUB_PIDS and then hangs,
// as a tool stuck on a file does; exec keeps the pid. The listing may answer
// instead, so that the duration scan runs (and hangs) too.
constexpr std::string_view kTool = R"(#!/bin/sh
echo $$ > "$STUB_PIDS/$$"
case " $* " in
  *" f32le "*|*" -progress "*) exec sleep 600 ;;
esac
if [ -n "$STUB_LISTING_ANSWERS" ]; then
  printf "Input #0, wav, from '%s':\n  Stream #0:0: Audio: pcm_f32le, 16000 Hz, mono\n" "$4" >&2
  exit 1
fi
exec sleep 600
)";

std::vector<pid_t> noted_pids(const fs::path& dir) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator(dir)) pids.push_back(std::stoi(entry.path().filename().string()));
  return pids;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MediaToolLifetime, AKilledProgramLeavesNoToolRunningAndEndsNothingElse) {
  test::ScratchDir dir("tool-lifetime");
  std::ofstream(dir / "tool") << kTool;
  ::chmod((dir / "tool").c_str(), 0755);
  std::ofstream(dir / "in.wav") << "x";
  test::ScopedEnv tool("PELMAROTIX_FFMPEG", (dir / "tool").string());
  test::ScopedEnv companion("PELMAROTIX_FFPROBE", (dir / "none").string());
  // Another program's process, started before and beside the decodes.
  auto bystander = ChildProcess::spawn("/bin/sleep", {"600"}, ChildProcess::Output::Null, ChildProcess::Output::Null);
  ASSERT_TRUE(bystander);

  const struct {
    const char* name;
    bool listing_answers;
    std::size_t runs;  // tool runs going when the program is killed
  } cases[] = {
      {"the listing and the decode hang", false, 2},
      {"the scan and the decode hang", true, 3},
  };
  for (const auto& c : cases) {
    test::ScopedEnv answers("STUB_LISTING_ANSWERS", c.listing_answers ? std::optional<std::string>("1") : std::nullopt);
    // Killed again and again, as a user's machine may kill it on each try.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const fs::path pids = dir / ("pids-" + std::to_string(c.runs) + "-" + std::to_string(round));
      fs::create_directory(pids);
      test::ScopedEnv noted("STUB_PIDS", pids.string());
      auto program = ChildProcess::spawn(PMX_DECODE_CHILD, {(dir / "in.wav").string()}, ChildProcess::Output::Null,
                                         ChildProcess::Output::Null);
      ASSERT_TRUE(program);
      ASSERT_TRUE(wait_for([&] { return noted_pids(pids).size() >= c.runs; })) << noted_pids(pids).size() << " runs";

      ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
      EXPECT_EQ(program->wait()->text(), "signal: 9 (SIGKILL)");
      const auto runs = noted_pids(pids);
      const auto all_ended = [&] { return std::all_of(runs.begin(), runs.end(), test::ended); };
      if (!wait_for(all_ended)) {
        std::string left;
        for (const pid_t run : runs) {
          if (test::ended(run)) continue;
          left += " " + std::to_string(run);
          ::kill(run, SIGKILL);  // left by the fault under test: ours to end
        }
        FAIL() << "tool runs outlived the killed program:" << left;
      }
      ASSERT_FALSE(test::ended(bystander->pid()));
    }
  }
  EXPECT_EQ(bystander->try_wait().value(), std::nullopt);
}

}  // namespace
}  // namespace pmx::task
