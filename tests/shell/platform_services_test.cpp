#include "shell/platform_services.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"

namespace pmx::shell {
namespace {

// Every export writes its file on a worker and answers the page from the main
// loop. The page's reply holds WebKit objects: here each reply holds a probe
// that records the thread it was released on, and none may be a worker's.
TEST(PlatformServicesFileWrites, RepliesAreReleasedOnTheMainThread) {
  constexpr int kWrites = 1500;
  test::ScratchDir dir("platform-writes");
  auto runtime = std::make_shared<Runtime>(1, 2);
  auto files = std::make_shared<FileScope>();
  files->allow_directory(dir.path());
  PlatformServices services(nullptr, nullptr, runtime, AppInfo{"pelmarotix-test", "0.0.0", "test"}, {}, std::nullopt,
                            files);
  const auto main_thread = std::this_thread::get_id();
  std::atomic<int> on_main = 0, off_main = 0;
  int written = 0;
  for (int i = 0; i < kWrites; ++i) {
    std::shared_ptr<void> probe(nullptr,
                                [&](void*) { (std::this_thread::get_id() == main_thread ? on_main : off_main)++; });
    const Json args{{"path", (dir / ("export-" + std::to_string(i) + ".srt")).string()},
                    {"contents", "1\n00:00:00,000 --> 00:00:01,000\nhello\n"},
                    {"createNew", true}};
    services.call("fs.write_text_file", args, Grant{}, [&written, probe](ServiceAnswer answer) {
      EXPECT_TRUE(answer.has_value()) << answer.error();
      ++written;
    });
    g_main_context_iteration(nullptr, FALSE);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (on_main + off_main < kWrites && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  runtime->shutdown();
  EXPECT_EQ(written, kWrites);
  EXPECT_EQ(off_main, 0);
  EXPECT_EQ(on_main, kWrites);
}

}  // namespace
}  // namespace pmx::shell
