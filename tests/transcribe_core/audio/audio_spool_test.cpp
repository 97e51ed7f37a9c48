// The spool that keeps decoded samples on disk: every window reads back what
// was appended, across the write batches and the unwritten tail, and the
// in-memory fallbacks answer the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <numeric>
#include <unistd.h>

#include "support/scratch_dir.hpp"
#include "transcribe_core/audio/audio_source.hpp"

namespace pmx::transcribe_core {
namespace {

constexpr std::size_t kBatch = 65536;  // samples per write of the spool

std::vector<float> counting(std::size_t n, float from = 0.0F) {
  std::vector<float> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// Appends `samples` in pieces of `piece` samples.
void fill(AudioSpool& spool, const std::vector<float>& samples, std::size_t piece) {
  for (std::size_t at = 0; at < samples.size(); at += piece)
    spool.append(std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at)));
}

// Every window of interest reads what a buffer of the same samples reads.
void expect_reads_like_buffer(const AudioSource& spool, const std::vector<float>& samples, const std::string& what) {
  const AudioBuffer buffer = AudioBuffer::create(samples, 16000, 1).value();
  const BufferAudioSource reference(buffer);
  ASSERT_EQ(spool.frames(), reference.frames()) << what;
  EXPECT_EQ(spool.duration_ms(), buffer.duration_ms()) << what;
  const std::size_t n = samples.size();
  struct Window {
    std::size_t first, count;
  };
  std::vector<Window> windows{{0, n}, {0, 1}, {n == 0 ? 0 : n - 1, 5}, {n, 3}, {n + 10, 3}, {0, 0}};
  for (std::size_t edge = kBatch; edge < n + kBatch; edge += kBatch) {
    windows.push_back({edge - 1, 2});          // across a written batch, or into the tail
    windows.push_back({edge - 700, 1400});
    windows.push_back({edge, kBatch + 3});
  }
  std::vector<float> got, want;
  for (const Window& w : windows) {
    ASSERT_TRUE(spool.read(w.first, w.count, got).has_value()) << what << " at " << w.first;
    ASSERT_TRUE(reference.read(w.first, w.count, want).has_value());
    EXPECT_EQ(got, want) << what << " window " << w.first << "+" << w.count;
  }
  // Time slices cut the same frames as AudioPreprocessor::slice_by_time.
  for (const auto& [start, end] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 1}, {4095, 4097}, {8191, 8200}, {1000, 100000}, {20, 10}, {7, 7}}) {
    auto from_spool = spool.slice_by_time(start, end).value();
    auto from_buffer = AudioPreprocessor::slice_by_time(buffer, start, end).value();
    EXPECT_EQ(from_spool.samples(), from_buffer.samples()) << what << " slice " << start << "-" << end;
  }
}

TEST(AudioSpoolTest, ReadsBackEveryWindowAcrossWritesAndTail) {
  struct Case {
    std::string name;
    std::size_t samples;
    std::size_t piece;
  };
  const std::vector<Case> cases{
      {"empty", 0, 1},
      {"shorter than one write", 1000, 333},
      {"exactly one write", kBatch, 16384},
      {"writes and a tail, odd pieces", 3 * kBatch + 517, 16383},
      {"one piece larger than a write", 2 * kBatch + 1, 2 * kBatch + 1},
  };
  test::ScratchDir dir("spool");
  for (const Case& c : cases) {
    AudioSpool spool(kEngineAudioSpec, dir);
    ASSERT_TRUE(spool.on_disk()) << c.name;
    const auto samples = counting(c.samples);
    fill(spool, samples, c.piece);
    expect_reads_like_buffer(spool, samples, c.name);
    EXPECT_EQ(std::move(spool).into_buffer().value().samples(), samples) << c.name;
  }
  // Unnamed: nothing of the spools is left in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AudioSpoolTest, ClearStartsOverAndAnUnusableDirectoryKeepsTheSamplesInMemory) {
  test::ScratchDir dir("spool");
  AudioSpool spool(kEngineAudioSpec, dir);
  fill(spool, counting(2 * kBatch + 9, 1e6F), 4096);
  spool.clear();
  EXPECT_EQ(spool.frames(), 0U);
  const auto samples = counting(kBatch + 77);
  fill(spool, samples, 1000);
  expect_reads_like_buffer(spool, samples, "after clear");

  // A regular file where the directory should be.
  std::ofstream(dir / "file") << "x";
  AudioSpool in_memory(kEngineAudioSpec, dir / "file");
  EXPECT_FALSE(in_memory.on_disk());
  fill(in_memory, samples, 1000);
  expect_reads_like_buffer(in_memory, samples, "in memory");
}

// Run in a child: the file size limit applies to the whole process.
[[noreturn]] void spool_past_file_limit(const std::filesystem::path& dir) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{2 * kBatch * sizeof(float) + 100, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const auto samples = counting(5 * kBatch + 3);
  AudioSpool spool(kEngineAudioSpec, dir);
  if (!spool.on_disk()) ::_exit(2);
  fill(spool, samples, 10000);
  if (spool.on_disk()) ::_exit(3);
  std::vector<float> got;
  if (!spool.read(0, samples.size(), got) || got != samples) ::_exit(4);
  ::_exit(0);
}

// A disk that fills up mid-decode: the spool reads its file back and goes on
// in memory, with nothing lost.
TEST(AudioSpoolTest, AFullDiskMovesTheSamplesIntoMemory) {
  test::ScratchDir dir("spool");
  EXPECT_EXIT(spool_past_file_limit(dir), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pmx::transcribe_core
