// The recording's WAV file: sample conversion, flush points, exclusive
// creation, failures inside a sample, the size limit and crash repair.
#include "live_recording/wav_recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>

#include "support/scratch_dir.hpp"

namespace pmx::live_recording {
namespace {

namespace fs = std::filesystem;

struct Header {
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
};

// A short or missing file leaves zeros in the buffer instead of raising an error. The sizes are
// put together byte by byte as little-endian, whatever the host's order.
Header read_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 44> h{};
  in.read(reinterpret_cast<char*>(h.data()), 44);
  auto u32 = [&](int at) {
    return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 |
           std::uint32_t(h[at + 3]) << 24;
  };
  return {u32(4), u32(40)};
}

// Asks an outside tool to read the file, as a check independent of the writer. Its error output is
// discarded, so if soxi is not installed the result is an empty string and the comparison fails.
// The path sits in single quotes and must not contain one.
std::string soxi(const fs::path& path, const char* flag) {
  std::string out;
  FILE* p = ::popen(("soxi " + std::string(flag) + " '" + path.string() + "' 2>/dev/null").c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class WavFixture : public ::testing::Test {
 protected:
  test::ScratchDir dir_{"wav"};
};

TEST(ToPcm16, ScalesClampsAndTruncates) {
  // Halves show the truncation: 0.5 * 32767 is 16383.5 and becomes 16383, on the negative side
  // -16383. Clamping is symmetric, so -32768 never appears in these cases, and NaN becomes
  // silence.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767}, {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},  {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767}};
  for (auto [x, expected] : cases) EXPECT_EQ(to_pcm16(x), expected) << x;
}

TEST_F(WavFixture, SizesFollowEvery48000SamplesAndFinish) {
  auto wav = WavRecorder::create(dir_ / "a.wav");
  ASSERT_TRUE(wav.has_value());
  const std::vector<float> chunk(1000, 0.25f);
  // 47 chunks of 1000 plus 999 stop one sample short of the flush point, so the header must still
  // say 0.
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(wav->record(chunk));
  ASSERT_TRUE(wav->record(std::vector<float>(999, 0.25f)));  // 47999 samples
  EXPECT_EQ(read_header(dir_ / "a.wav").data_size, 0u);
  ASSERT_TRUE(wav->record(std::vector<float>(1, 0.25f)));  // 48000
  EXPECT_EQ(read_header(dir_ / "a.wav").data_size, 96000u);
  // The length is checked as well as the header: a size written ahead of its data would describe
  // samples not yet in the file.
  EXPECT_EQ(fs::file_size(dir_ / "a.wav"), 44u + 96000u);
  ASSERT_TRUE(wav->record(std::vector<float>(777, -0.5f)));
  ASSERT_TRUE(wav->finish());
  EXPECT_EQ(read_header(dir_ / "a.wav").data_size, 2u * 48777u);
  // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44.
  EXPECT_EQ(read_header(dir_ / "a.wav").riff_size, 36u + 2u * 48777u);
  EXPECT_EQ(soxi(dir_ / "a.wav", "-r"), "16000");
  EXPECT_EQ(soxi(dir_ / "a.wav", "-c"), "1");
  EXPECT_EQ(soxi(dir_ / "a.wav", "-b"), "16");
  EXPECT_EQ(soxi(dir_ / "a.wav", "-s"), "48777");
}

TEST_F(WavFixture, NeverTruncatesAnExistingFile) {
  std::ofstream(dir_ / "taken.wav") << "someone else's";
  auto wav = WavRecorder::create(dir_ / "taken.wav");
  ASSERT_FALSE(wav.has_value());
  EXPECT_EQ(wav.error(), std::errc::file_exists);
  // The 14 bytes written above are all still there.
  EXPECT_EQ(fs::file_size(dir_ / "taken.wav"), 14u);
}

TEST(WavLimit, RiffSizesMayNotWrap) {
  // 0xFFFFFFFF - 36 data bytes is the last size a RIFF header can state.
  EXPECT_TRUE(within_riff_limit(kWavMaxDataBytes - 2, 1));
  // The first argument is in bytes, the second in samples of two bytes: one sample lands exactly
  // on the limit, two pass it by 2 bytes.
  EXPECT_FALSE(within_riff_limit(kWavMaxDataBytes - 2, 2));
  EXPECT_FALSE(within_riff_limit(0, kWavMaxDataBytes / 2 + 1));
}

// In a child with a file size limit that ends inside a sample: the write
// fails, the file keeps whole samples and a header that matches them; with
// the limit lifted, writing goes on.
TEST_F(WavFixture, FailureInsideASampleLeavesWholeSamples) {
  const auto path = dir_ / "full.wav";
  // The limit applies to a whole process, so a child takes it and the test runner's own writes are
  // unaffected. The child leaves through _exit, which skips the runner's exit handlers, and its
  // codes 10 to 13 tell which step failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process; ignored, the write returns an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    auto wav = WavRecorder::create(path);
    if (!wav) ::_exit(10);
    // Only the soft limit is lowered. The hard one stays unlimited, so the child can raise it
    // again below.
    rlimit limit{44 + 2 * 70000 + 1, RLIM_INFINITY};  // one byte into sample 70001
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<float> chunk(16000, 0.5f);
    int failed_at = -1;
    // Ten chunks make 160000 samples, far past the 70000 that fit, so buffering may delay the
    // failure but cannot hide it.
    for (int i = 0; i < 10 && failed_at < 0; ++i)
      if (!wav->record(chunk)) failed_at = i;
    if (failed_at < 0) ::_exit(11);
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // A value different from the first chunks lets the parent recognise this audio at the end of
    // the file.
    if (!wav->record(std::vector<float>(1000, -0.25f))) ::_exit(12);
    if (!wav->finish()) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto size = fs::file_size(path);
  EXPECT_EQ((size - 44) % 2, 0u);
  EXPECT_EQ(read_header(path).data_size, size - 44);
  // Whole samples that reached the file, then the later chunk, unshifted.
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - 2));
  std::int16_t last = 0;
  in.read(reinterpret_cast<char*>(&last), 2);
  // -0.25 gives -8191, while a sample left from the earlier chunks would read 16383.
  EXPECT_EQ(last, to_pcm16(-0.25f));
  EXPECT_EQ(soxi(path, "-s"), std::to_string((size - 44) / 2));
}

TEST_F(WavFixture, RepairTakesSizesFromTheFileLength) {
  const auto path = dir_ / "crashed.wav";
  {
    auto wav = WavRecorder::create(path);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(wav->record(std::vector<float>(50000, 0.1f)));  // flushed at 48000
    // Writes the 2000 samples left after the automatic flush, so the header states 100000 bytes.
    // The recorder then goes out of scope without finish().
    ASSERT_TRUE(wav->flush());
  }
  // What a crash leaves: sizes behind the data, and half a sample at the end.
  std::ofstream(path, std::ios::app | std::ios::binary) << std::string(2 * 100 + 1, '\x01');
  EXPECT_EQ(read_header(path).data_size, 100000u);
  auto kept = repair_wav(path);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // 100000 + 201 bytes hold 50100 whole samples; the odd byte is cut off and the header becomes
  // 100200.
  EXPECT_EQ(*kept, 50100u);
  EXPECT_EQ(fs::file_size(path), 44u + 100200u);
  EXPECT_EQ(read_header(path).data_size, 100200u);
  EXPECT_EQ(soxi(path, "-s"), "50100");

  std::ofstream(dir_ / "junk.wav") << "not a wav";
  // Nine bytes cannot hold a 44-byte header, so repair reports an error.
  EXPECT_FALSE(repair_wav(dir_ / "junk.wav").has_value());
}

}  // namespace
}  // namespace pmx::live_recording
