#include "task/media_decoder/media_decoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <string_view>
#include <thread>

#include "common/child_process.hpp"
#include "support/hostile_media.hpp"
#include "support/log_capture.hpp"
#include "support/process_end.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "task/media_decoder/ffmpeg.hpp"
#include "task/media_decoder/tool_run.hpp"

namespace pmx::task::media_decoder {
namespace {

namespace fs = std::filesystem;
using Kind = MediaDecodeError::Kind;
using test::ends;
using test::write_repeated;

const fs::path kMedia = PMX_TEST_MEDIA_DIR;

// Processes whose parent is this test program.
int child_count() {
  int count = 0;
  const auto self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    count += ppid == self;
  }
  return count;
}

// The growth of this process's peak resident memory from where it is made.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // starts the peak over at the current size
    base_ = kib("VmRSS:");
  }
  long growth_mib() const { return (kib("VmHWM:") - base_) / 1024; }
  // The reset took: the peak starts near the current size.
  bool reset() const { return kib("VmHWM:") - base_ < 16 * 1024; }

 private:
  static long kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return 0;
  }
  long base_ = 0;
};

// What the listing and the decode of one file may add to the peak: two
// streams of at most kMaxToolOutput, their text copies and what is read from
// them, a few seconds of samples and the threads of the runs.
constexpr long kListingPeakMib = 64;

struct Decoded {
  std::expected<AudioBuffer, MediaDecodeError> result;
  std::vector<int> percents;
};

Decoded decode(const fs::path& input) {
  Decoded out{std::unexpected(cancelled_error()), {}};
  out.result = decode_media_with_progress(input, [&](std::uint8_t p) -> std::expected<void, MediaDecodeError> {
    out.percents.push_back(p);
    return {};
  });
  return out;
}

class MediaDecoderTest : public ::testing::Test {
 protected:
  test::ScopedEnv tool{"PELMAROTIX_FFMPEG", PMX_FFMPEG};
};

TEST_F(MediaDecoderTest, DecodesRealMediaIntoSixteenKilohertzMono) {
  struct Case {
    const char* file;
    double seconds;
  };
  // speech.wav lasts 2.78 s; MP3 and AAC add their encoder padding.
  const std::vector<Case> cases = {
      {"speech.wav", 2.78}, {"speech.mp3", 2.78}, {"speech.ts", 2.78}, {"video_audio.mp4", 2.78}, {"two_audio.mkv", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto decoded = decode(kMedia / c.file);
    ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
    EXPECT_EQ(decoded.result->spec(), transcribe_core::kEngineAudioSpec);
    EXPECT_NEAR(decoded.result->duration_secs(), c.seconds, 0.1);
    ASSERT_GE(decoded.percents.size(), 2u);
    EXPECT_EQ(decoded.percents.front(), 0);
    EXPECT_EQ(decoded.percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(decoded.percents.begin(), decoded.percents.end()));
  }
  EXPECT_EQ(child_count(), 0);
}

// The companion lister (ffprobe.hpp) where a case asks for it, else none:
// the tool's own listing is read.
std::optional<std::string> companion(bool present) {
  return present ? std::optional<std::string>(PMX_FFPROBE) : std::optional<std::string>("/nonexistent/ffprobe");
}

// Streams of 1 s and 2 s: the mix lasts 2 s whichever reader lists them, and
// whichever end of the streams the tool's progress reports.
TEST_F(MediaDecoderTest, TwoAudioStreamsAreMixedOverTheLongerLength) {
  for (const bool with_companion : {false, true}) {
    SCOPED_TRACE(with_companion ? "listed by the companion" : "listed by the tool");
    const test::ScopedEnv probe{"PELMAROTIX_FFPROBE", companion(with_companion)};
    const auto listing = stream_listing(PMX_FFMPEG, kMedia / "two_audio.mkv");
    ASSERT_TRUE(listing) << listing.error().debug();
    EXPECT_EQ(listing->tracks, (std::vector<AudioTrack>{{0, 0.0}, {1, 0.0}}));
    EXPECT_EQ(mix_filter(listing->tracks), "[0:0][0:1]amix=inputs=2:normalize=0:duration=longest");
    if (listing->duration_secs) {
      EXPECT_NEAR(*listing->duration_secs, 2.0, 0.05);
    }
    const auto duration = scan_duration_secs(PMX_FFMPEG, kMedia / "two_audio.mkv", listing->tracks);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 2.0, 0.05);
  }
  // One scan per track: the stream that ends last sets the length, its delay included.
  const auto delayed =
      scan_duration_secs(PMX_FFMPEG, kMedia / "two_audio.mkv", std::vector<AudioTrack>{{0, 0.0}, {1, 0.5}});
  ASSERT_TRUE(delayed);
  EXPECT_NEAR(*delayed, 2.5, 0.05);
}

TEST_F(MediaDecoderTest, RefusesWhatHoldsNoUsableAudio) {
  test::LogCapture logs;
  EXPECT_EQ(decode(kMedia / "video_only.mp4").result.error().kind, Kind::NoAudioTrack);
  const auto random = decode(kMedia / "random.wav").result;
  EXPECT_EQ(random.error().kind, Kind::DecodeFailed);
  EXPECT_FALSE(random.error().detail.empty());
  EXPECT_TRUE(logs.contains("[task][media_decoder] failed stage=open detail="));
  // A path naming a protocol is still a local file for the tool.
  EXPECT_EQ(decode("http://127.0.0.1:9/x.wav").result.error().kind, Kind::DecodeFailed);
}

// The decode a task runs: samples into a spool on disk, the same samples and
// percents as the in-memory decode.
TEST_F(MediaDecoderTest, TheSpoolOnDiskHoldsWhatTheBufferHolds) {
  const test::ScratchDir spools("spools");
  for (const char* file : {"speech.wav", "speech.mp3", "two_audio.mkv"}) {
    SCOPED_TRACE(file);
    const auto buffered = decode(kMedia / file);
    ASSERT_TRUE(buffered.result);
    std::vector<int> percents;
    auto spooled = decode_media_to_spool(
        kMedia / file,
        [&](std::uint8_t p) -> std::expected<void, MediaDecodeError> {
          percents.push_back(p);
          return {};
        },
        {}, spools);
    ASSERT_TRUE(spooled) << spooled.error().debug();
    EXPECT_TRUE(spooled->on_disk());
    EXPECT_EQ(spooled->spec(), transcribe_core::kEngineAudioSpec);
    EXPECT_EQ(std::move(*spooled).into_buffer().value().samples(), buffered.result->samples());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
  }
  EXPECT_TRUE(fs::is_empty(spools.path()));
  EXPECT_EQ(child_count(), 0);
}

void make_media(const fs::path& path, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                   "-i", "sine=frequency=440:duration=2", "-ar", "16000"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path.string());
  auto made = ChildProcess::spawn(PMX_FFMPEG, args, ChildProcess::Output::Null, ChildProcess::Output::Null);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->wait().value().success());
}

// Stream languages and a stream comment name that once passed for the
// tool's own lines: a track an hour late, a second stream that is not there.
// With the companion and without it, the one real track starting at 0 and
// the file's own 2 s stand.
TEST_F(MediaDecoderTest, ForgedLanguagesAndCommentNamesChangeNothing) {
  const test::ScratchDir dir("media-forged");
  struct Case {
    const char* what;
    const char* name;
    std::string metadata;  // a "-metadata:s:a:0" argument
  };
  const std::vector<Case> cases = {
      {"a language that starts the track an hour late", "late.mkv",
       "language=eng): Audio: mp3, start 3600.000000\n    Metadata:\n      x"},
      {"a language that adds a second stream", "second.mkv",
       "language=eng): Audio: vorbis, 44100 Hz, mono, fltp\n  Stream #0:1(eng"},
      {"a comment name with carriage returns and listing lines", "comment.ogg",
       "x\r  Stream #0:1: Audio: vorbis, 44100 Hz, mono, fltp, start 3600.000000\r    Metadata:\r      y=z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / c.name;
    ASSERT_NO_FATAL_FAILURE(make_media(path, {"-c:a", "libvorbis", "-metadata:s:a:0", c.metadata}));
    for (const bool with_companion : {true, false}) {
      SCOPED_TRACE(with_companion ? "listed by the companion" : "listed by the tool");
      const test::ScopedEnv probe{"PELMAROTIX_FFPROBE", companion(with_companion)};
      const auto listing = stream_listing(PMX_FFMPEG, path);
      ASSERT_TRUE(listing) << listing.error().debug();
      if (with_companion) {
        ASSERT_EQ(listing->tracks, (std::vector<AudioTrack>{{0, 0.0}}));
      } else {
        // The tool's own text may still show a stream that is not there
        // (the decode then lets the tool pick), but never a late one.
        for (const auto& track : listing->tracks) ASSERT_EQ(track.delay_secs, 0.0);
      }
      if (with_companion || listing->duration_secs) {
        ASSERT_TRUE(listing->duration_secs);
        EXPECT_NEAR(*listing->duration_secs, 2.0, 0.15);
      }
      const auto decoded = decode(path);
      ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
      EXPECT_NEAR(decoded.result->duration_secs(), 2.0, 0.15);
    }
  }
}

// Files made by the tool itself whose tag names, tag values and file name
// imitate the lines of its listing: the real stream, start and duration stand.
TEST_F(MediaDecoderTest, TagsAndNamesThatImitateTheListingChangeNothing) {
  const test::ScratchDir dir("media-imitating");
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> metadata;  // "-metadata" arguments: the name, "=", the value
  };
  const std::vector<Case> cases = {
      {"a tag named as another audio stream", "a.mp3", {"Stream #0:9: Audio: mp3=x"}},
      {"a tag named as a stream starting ten hours late", "b.mp3", {"Stream #0:0: Audio: mp3, start 36000.000000, x=y"}},
      {"a tag named as a duration", "c.mp3", {"Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb/s=z"}},
      {"tag values on one and on several lines", "d.mp3",
       {"title=Stream #0:9: Audio: mp3", "comment=a\n  Stream #0:0: Audio: mp3, start 36000.000000\nDuration: 10:00:00.00"}},
      {"a WAV whose name holds a listing line", "n\n  Stream #0:9: Audio: mp3, start 36000.000000\n.wav", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / c.name;
    std::vector<std::string> tags;
    for (const auto& tag : c.metadata) tags.insert(tags.end(), {"-metadata", tag});
    ASSERT_NO_FATAL_FAILURE(make_media(path, tags));

    const auto listing = stream_listing(PMX_FFMPEG, path);
    ASSERT_TRUE(listing) << listing.error().debug();
    // Checked before decoding: a believed delay of ten hours would decode ten hours of silence.
    ASSERT_EQ(listing->tracks, (std::vector<AudioTrack>{{0, 0.0}}));
    ASSERT_TRUE(listing->duration_secs);
    EXPECT_NEAR(*listing->duration_secs, 2.0, 0.15);
    const auto decoded = decode(path);
    ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
    EXPECT_NEAR(decoded.result->duration_secs(), 2.0, 0.15);
  }
}

// An ordinary MP3 behind an ID3v2.3 tag whose title (TIT2) is `title_bytes` long.
void make_titled_mp3(const fs::path& path, std::size_t title_bytes) {
  const auto plain = path.parent_path() / "plain.mp3";
  ASSERT_NO_FATAL_FAILURE(make_media(plain, {"-c:a", "libmp3lame", "-id3v2_version", "0"}));
  ASSERT_TRUE(test::write_titled_mp3(path, plain, title_bytes));
  fs::remove(plain);
}

// A Matroska file whose muxer wrote `count` tags of `bytes` each, from an ";FFMETADATA1" file.
void make_tagged_mkv(const fs::path& path, int count, std::size_t bytes) {
  const auto metadata = path.parent_path() / "metadata.txt";
  {
    std::ofstream out(metadata, std::ios::binary);
    out << ";FFMETADATA1\n";
    for (int i = 0; i < count; ++i) {
      out << "tag" << i << "=";
      write_repeated(out, 'M', bytes);
      out << "\n";
    }
    ASSERT_TRUE(out.good());
  }
  const auto audio = path.parent_path() / "audio.wav";
  ASSERT_NO_FATAL_FAILURE(make_media(audio, {}));
  auto made = ChildProcess::spawn(PMX_FFMPEG,
                                  {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", audio.string(), "-i",
                                   metadata.string(), "-map", "0:a", "-map_metadata", "1", "-c:a", "flac",
                                   path.string()},
                                  ChildProcess::Output::Null, ChildProcess::Output::Null);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->wait().value().success());
  fs::remove(metadata);
  fs::remove(audio);
}

// Files whose tags run to hundreds of MB: the listing never holds them. The
// companion is asked for no tag and lists the file, which then decodes; the
// tool's own text prints every tag whole and is stopped at its bound, a
// failure of the tool's (409002), never of the file. Either way the memory
// stays within its bound.
TEST_F(MediaDecoderTest, HugeTagsNeitherFillTheMemoryNorFailTheFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"an MP3 with a 200 MiB title", [](const fs::path& p) { make_titled_mp3(p, 200u << 20); }, "title.mp3"},
      {"a Matroska file with 40 tags of 5 MiB", [](const fs::path& p) { make_tagged_mkv(p, 40, 5u << 20); },
       "tags.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ScratchDir dir("media-huge-tags");
    const auto path = dir / c.name;
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    ASSERT_GT(fs::file_size(path), 200u << 20);
    for (const bool with_companion : {true, false}) {
      SCOPED_TRACE(with_companion ? "listed by the companion" : "listed by the tool");
      const test::ScopedEnv probe{"PELMAROTIX_FFPROBE", companion(with_companion)};
      const PeakMemory peak;
      ASSERT_TRUE(peak.reset());
      const auto decoded = decode(path);
      const auto growth = peak.growth_mib();
      if (with_companion) {
        ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
        EXPECT_NEAR(decoded.result->duration_secs(), 2.0, 0.15);
      } else if (!decoded.result) {
        EXPECT_EQ(decoded.result.error().kind, Kind::FfmpegMissing) << decoded.result.error().debug();
      }
      EXPECT_LE(growth, kListingPeakMib) << "peak resident growth in MiB";
      EXPECT_EQ(child_count(), 0);
    }
  }
}

TEST(MediaTool, IsFoundOnlyWhereItShouldBe) {
  const test::ScratchDir dir("media-tool");
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  ::chmod((dir / "plain").c_str(), 0644);
  {
    test::ScopedEnv env("PELMAROTIX_FFMPEG", (dir / "missing").string());
    test::LogCapture logs;
    const auto error = decode(kMedia / "speech.wav").result.error();
    EXPECT_EQ(error, (MediaDecodeError{Kind::FfmpegMissing, "path=" + (dir / "missing").string()}));
    EXPECT_TRUE(logs.contains("[task][media_decoder] ffmpeg unavailable detail=path="));
  }
  {
    test::ScopedEnv env("PELMAROTIX_FFMPEG", "");
    EXPECT_EQ(ffmpeg_path().error().detail, "path=");
  }
  {
    test::ScopedEnv env("PELMAROTIX_FFMPEG", (dir / "plain").string());
    EXPECT_EQ(decode(kMedia / "speech.wav").result.error(),
              (MediaDecodeError{Kind::FfmpegMissing, "spawn failed: Permission denied"}));
  }
  {
    test::ScopedEnv env("PELMAROTIX_FFMPEG", std::nullopt);
    const auto beside = fs::read_symlink("/proc/self/exe").parent_path() / "pelmarotix-ffmpeg";
    EXPECT_EQ(ffmpeg_path().error().detail, "path=" + beside.string());
  }
}

int open_descriptors() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Whether `pid` is gone for good: a zombie still takes signal 0.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A program that writes its pid to its second argument and then behaves as
// its first one says; exec keeps the pid, so that pid is the whole run.
class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "tool") << R"(#!/bin/sh
echo $$ > "$2"
case "$1" in
  quiet) exec sleep 600 ;;
  talking) echo partial; echo more >&2; exec sleep 600 ;;
  closed) exec sleep 600 >/dev/null 2>&1 ;;
  done) echo out; echo err >&2; exit 3 ;;
  forks) sleep 600 & echo $! > "$2.child"; exec sleep 600 ;;
  forks_and_ends) sleep 600 & echo $! > "$2.child"; echo listed; exit 0 ;;
  floods) exec head -c 268435456 /dev/zero ;;
  floods_errors) exec head -c 268435456 /dev/zero >&2 ;;
esac
)";
    ::chmod((dir / "tool").c_str(), 0755);
  }
  pid_t pid_of_run() {
    std::ifstream file(dir / "pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
  }
  // The process the run started in turn, once it has said so.
  pid_t pid_of_child() {
    std::ifstream file(dir / "pid.child");
    pid_t pid = -1;
    file >> pid;
    return pid;
  }
  test::ScratchDir dir{"tool-run"};
};

TEST_F(ToolRunTest, ARunPastItsLimitIsKilledAndReapedWithItsPipesClosed) {
  // Silent, writing and then silent, and with its output closed while it runs on.
  for (const char* mode : {"quiet", "talking", "closed"}) {
    SCOPED_TRACE(mode);
    fs::remove(dir / "pid");
    const int descriptors = open_descriptors();
    test::LogCapture logs;
    const auto run = run_to_end(dir / "tool", {mode, (dir / "pid").string()}, true, {}, std::chrono::milliseconds(1500));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (MediaDecodeError{Kind::FfmpegMissing, "tool did not end within 1500 ms"}));
    EXPECT_TRUE(logs.contains("[task][media_decoder] tool failed detail=tool did not end within 1500 ms"));
    const pid_t pid = pid_of_run();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(child_count(), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

TEST_F(ToolRunTest, ARunWithinItsLimitGivesItsOutputAndAStopStillEndsIt) {
  const auto run = run_to_end(dir / "tool", {"done", (dir / "pid").string()}, true, {}, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->status.text(), "exit status: 3");

  // A stop long before the limit, once the run has started.
  for (const char* mode : {"quiet", "closed"}) {
    SCOPED_TRACE(mode);
    fs::remove(dir / "pid");
    const auto started = [&] { return pid_of_run() > 0; };
    const auto stopped =
        run_to_end(dir / "tool", {mode, (dir / "pid").string()}, true, started, std::chrono::seconds(600));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Kind::Cancelled);
    EXPECT_TRUE(gone(pid_of_run()));
    EXPECT_EQ(child_count(), 0);
  }
}

// A tool that starts a process holding its output: the whole run ends at
// the limit or at a stop, and when the tool itself ends the run ends with it
// (with what the tool wrote) instead of waiting for the limit.
TEST_F(ToolRunTest, WhatARunStartsEndsWithTheRun) {
  struct Case {
    const char* mode;
    bool stopped;  // else the limit
  };
  for (const auto& c : std::vector<Case>{{"forks", false}, {"forks", true}, {"forks_and_ends", false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.stopped ? ", stopped" : ", at the limit"));
    fs::remove(dir / "pid");
    fs::remove(dir / "pid.child");
    const auto started = [&] { return pid_of_child() > 0; };
    const bool ends_itself = std::string_view(c.mode) == "forks_and_ends";
    // The tool that ends by itself has a limit that it would fail by: its run ends before it.
    const auto limit = std::chrono::milliseconds(ends_itself ? 30'000 : c.stopped ? 600'000 : 1500);
    const auto run = run_to_end(dir / "tool", {c.mode, (dir / "pid").string()}, true,
                                c.stopped ? CancelCheck(started) : CancelCheck(), limit);
    if (ends_itself) {
      ASSERT_TRUE(run) << run.error().debug();
      EXPECT_EQ(run->out, "listed\n");
      EXPECT_TRUE(run->status.success());
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().kind, c.stopped ? Kind::Cancelled : Kind::FfmpegMissing);
    }
    ASSERT_GT(pid_of_run(), 0);
    ASSERT_GT(pid_of_child(), 0);
    EXPECT_TRUE(gone(pid_of_run()));
    EXPECT_TRUE(ends(pid_of_child())) << "the tool's child " << pid_of_child() << " still runs";
    EXPECT_EQ(child_count(), 0);
  }
}

// A flood on either stream (256 MiB here) is cut at the bound: the run is
// stopped as a failing tool, and the memory holds no more than the bound.
TEST_F(ToolRunTest, ARunWritingPastTheBoundIsStoppedBeforeItFillsTheMemory) {
  for (const char* mode : {"floods", "floods_errors"}) {
    SCOPED_TRACE(mode);
    fs::remove(dir / "pid");
    const PeakMemory peak;
    ASSERT_TRUE(peak.reset());
    const auto run = run_to_end(dir / "tool", {mode, (dir / "pid").string()}, true, {}, std::chrono::seconds(600));
    const auto growth = peak.growth_mib();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (MediaDecodeError{Kind::FfmpegMissing, "tool wrote more than 4 MiB"}));
    EXPECT_LE(growth, 32) << "peak resident growth in MiB";
    EXPECT_TRUE(gone(pid_of_run()));
    EXPECT_EQ(child_count(), 0);
  }
}

// A stand-in tool whose three runs answer as each test asks (STUB_* variables).
class StubToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "tool") << R"(#!/bin/sh
case " $* " in
  *" -progress "*)
    if [ -n "$STUB_SCAN_FAIL" ]; then echo "scan broke" >&2; exit 1; fi
    echo "out_time_us=${STUB_SCAN_US:-1000000}"
    if [ -n "$STUB_SCAN_MARK" ]; then : > "$STUB_SCAN_MARK"; fi
    exit 0 ;;
  *" f32le "*)
    case " $* " in *" -filter_complex "*) head -c 8000 /dev/zero; exit 0 ;; esac
    case "$STUB_DECODE" in
      fail_after_samples) head -c 4000 /dev/zero; echo "broken stream" >&2; exit 1 ;;
      nothing) exit 0 ;;
      odd) head -c 4003 /dev/zero; exit 0 ;;
      slow) for i in 1 2 3; do head -c 8000 /dev/zero; sleep 0.4; done; exit 0 ;;
      after_scan)
        while [ ! -f "$STUB_SCAN_MARK" ]; do sleep 0.02; done; sleep 0.3
        for i in 1 2 3; do head -c 8000 /dev/zero; sleep 0.2; done; exit 0 ;;
      endless) while :; do head -c 65536 /dev/zero || exit 0; sleep 0.02; done ;;
      forks_endless) sleep 600 2>/dev/null & echo $! > "$STUB_CHILD"
        while :; do head -c 65536 /dev/zero || exit 0; sleep 0.02; done ;;
      forks_and_ends) sleep 600 2>/dev/null & echo $! > "$STUB_CHILD"; head -c 4000 /dev/zero; exit 0 ;;
    esac ;;
  *)
    # The listing's arguments: -hide_banner -nostdin -i <input>
    header="Input #0, wav, from '$4':"
    case "$STUB_LISTING" in
      hang) exec sleep 600 ;;
      crash) kill -SEGV $$ ;;
      damaged) echo "$4: Invalid data found when processing input" >&2 ;;
      missing) echo "$4: No such file or directory" >&2 ;;
      refused) printf '[in#0 @ 0x5] Error opening input: Invalid data found when processing input\nError opening input file %s.\n' "$4" >&2 ;;
      streamless) printf '%s\n  Duration: N/A, bitrate: N/A\n' "$header" >&2 ;;
      garbage) echo 'Segmentation fault (core dumped)' >&2; head -c 3000 /dev/urandom >&2 ;;
      silent) ;;
      other_name) echo "file:/elsewhere.wav: Invalid data found when processing input" >&2 ;;
      flood) head -c 209715200 /dev/zero >&2 ;;
      tags_flood) printf '%s\n  Metadata:\n    title: ' "$header" >&2; head -c 209715200 /dev/zero | tr '\0' T >&2
        printf '\n  Stream #0:0: Audio: pcm_f32le\n' >&2 ;;
      two) sleep 0.3; printf '%s\n  Stream #0:0: Audio: a\n  Stream #0:1: Audio: b\n' "$header" >&2 ;;
      video) sleep 0.3; printf '%s\n  Stream #0:0: Video: mpeg4\n' "$header" >&2 ;;
      timed) printf '%s\n  Duration: 00:00:00.25, start: 0.000000\n  Stream #0:0: Audio: pcm_f32le\n' "$header" >&2 ;;
      estimated) printf 'Estimating duration from bitrate, this may be inaccurate\n%s\n  Duration: 00:00:00.25, start: 0\n  Stream #0:0: Audio: mp3\n' "$header" >&2 ;;
      *) printf '%s\n  Stream #0:0: Audio: pcm_f32le, 16000 Hz, mono\n' "$header" >&2 ;;
    esac
    exit 1 ;;
esac
)";
    ::chmod((dir / "tool").c_str(), 0755);
    std::ofstream(dir / "in.wav") << "x";
    // The companion, run only where a test names it (PELMAROTIX_FFPROBE).
    std::ofstream(dir / "companion") << R"(#!/bin/sh
one='{"streams": [{"index": 0, "codec_type": "audio"}], "format": {}}'
case "$STUB_COMPANION" in
  hang) exec sleep 600 ;;
  crash) kill -SEGV $$ ;;
  nonzero) echo "$one"; echo "broke after listing" >&2; exit 1 ;;
  flood) head -c 209715200 /dev/zero ;;
  garbage) echo 'Segmentation fault (not JSON)' ;;
  video) echo '{"streams": [{"index": 0, "codec_type": "video"}], "format": {}}' ;;
  *) echo "$one" ;;
esac
)";
    ::chmod((dir / "companion").c_str(), 0755);
  }
  test::ScratchDir dir{"media-stub"};
  test::ScopedEnv tool{"PELMAROTIX_FFMPEG", std::nullopt};
  std::optional<test::ScopedEnv> tool_path;
  void use_stub() { tool_path.emplace("PELMAROTIX_FFMPEG", (dir / "tool").string()); }
};

TEST_F(StubToolTest, FailuresAfterTheListing) {
  use_stub();
  struct Case {
    const char* decode;
    Kind kind;
    const char* detail_prefix;
  };
  const std::vector<Case> cases = {
      {"fail_after_samples", Kind::DecodeFailed, "status=exit status: 1 stderr=broken stream"},
      {"nothing", Kind::EmptyAudio, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decode);
    test::ScopedEnv mode("STUB_DECODE", c.decode);
    const auto result = decode(dir / "in.wav").result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_TRUE(result.error().detail.starts_with(c.detail_prefix)) << result.error().detail;
  }
}

TEST_F(StubToolTest, TrailingBytesAreDroppedAndAFailedScanOnlyLosesThePercent) {
  use_stub();
  test::ScopedEnv mode("STUB_DECODE", "odd");
  auto decoded = decode(dir / "in.wav");
  ASSERT_TRUE(decoded.result);
  EXPECT_EQ(decoded.result->samples().size(), 1000u);
  EXPECT_EQ(decoded.percents.back(), 100);

  test::ScopedEnv slow("STUB_DECODE", "slow");
  test::ScopedEnv scan("STUB_SCAN_FAIL", "1");
  decoded = decode(dir / "in.wav");
  ASSERT_TRUE(decoded.result);
  EXPECT_EQ(decoded.result->samples().size(), 6000u);
  ASSERT_GE(decoded.percents.size(), 3u);  // repeated 0s while data flows, then 100
  EXPECT_TRUE(std::all_of(decoded.percents.begin(), decoded.percents.end() - 1, [](int p) { return p == 0; }));
  EXPECT_EQ(decoded.percents.back(), 100);
}

TEST_F(StubToolTest, TheListingsMeasuredDurationSparesTheScan) {
  // The listing says 0.25 s (16000 bytes of output): the percent rises from
  // that alone (the decode gives 24000 bytes), and no scan is started. A duration the tool only estimated
  // from the bit rate still sends the decode to the scan.
  use_stub();
  test::ScopedEnv mode("STUB_DECODE", "slow");
  const fs::path mark = dir / "scanned";
  test::ScopedEnv scan_mark("STUB_SCAN_MARK", mark.string());
  {
    test::ScopedEnv listing("STUB_LISTING", "timed");
    const auto decoded = decode(dir / "in.wav");
    ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_TRUE(std::any_of(decoded.percents.begin(), decoded.percents.end(), [](int p) { return p > 0 && p < 100; }));
    EXPECT_EQ(decoded.percents.back(), 100);
  }
  {
    test::ScopedEnv listing("STUB_LISTING", "estimated");
    const auto decoded = decode(dir / "in.wav");
    ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
    EXPECT_TRUE(fs::exists(mark));
  }
  EXPECT_EQ(child_count(), 0);
}

TEST_F(StubToolTest, AnAbsurdScannedDurationStillDecodes) {
  // A damaged file may claim any length (here 285 000 years): the sample
  // reservation is capped, so the claim neither fails the decode nor is reserved.
  use_stub();
  test::ScopedEnv mode("STUB_DECODE", "after_scan");
  test::ScopedEnv scan("STUB_SCAN_US", "9000000000000000000");
  test::ScopedEnv mark("STUB_SCAN_MARK", (dir / "scanned").string());
  const auto decoded = decode(dir / "in.wav");
  ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
  EXPECT_EQ(decoded.result->samples().size(), 6000u);
  EXPECT_LE(decoded.result->samples().capacity(), kMaxReservedSamples);
}

TEST_F(StubToolTest, TheListingDecidesOverADecodeStartedBesideIt) {
  // The "-vn" decode (1000 samples) has ended before the late listing answers.
  use_stub();
  test::ScopedEnv mode("STUB_DECODE", "odd");
  {
    // Two tracks: that decode is dropped and the mixing graph's (2000 samples) is kept.
    test::ScopedEnv listing("STUB_LISTING", "two");
    const auto decoded = decode(dir / "in.wav");
    ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
    EXPECT_EQ(decoded.result->samples().size(), 2000u);
    EXPECT_TRUE(std::is_sorted(decoded.percents.begin(), decoded.percents.end()));
  }
  {
    // No audio track: the listing's answer, whatever that decode gave.
    test::ScopedEnv listing("STUB_LISTING", "video");
    EXPECT_EQ(decode(dir / "in.wav").result.error().kind, Kind::NoAudioTrack);
  }
  EXPECT_EQ(child_count(), 0);
}

TEST_F(StubToolTest, ACompanionThatFailsGivesWayToTheToolsListing) {
  // The tool's listing shows two tracks, so its answer is decoded through the
  // mixing graph (2000 samples); the companion's one track is the "-vn"
  // decode (1000 samples).
  use_stub();
  test::ScopedEnv probe("PELMAROTIX_FFPROBE", (dir / "companion").string());
  test::ScopedEnv limit("PELMAROTIX_TEST_LISTING_LIMIT_MS", "2500");
  test::ScopedEnv mode("STUB_DECODE", "odd");
  struct Case {
    const char* companion;
    const char* listing;
    std::optional<std::size_t> samples;
    Kind kind;  // when no samples
    std::vector<std::string> detail_parts;
  };
  const std::vector<Case> cases = {
      {"answers", "two", 1000, {}, {}},
      {"hang", "two", 2000, {}, {}},
      {"crash", "two", 2000, {}, {}},
      {"nonzero", "two", 2000, {}, {}},
      {"garbage", "two", 2000, {}, {}},
      {"flood", "two", 2000, {}, {}},
      // Its answer about the file stands.
      {"video", "two", std::nullopt, Kind::NoAudioTrack, {}},
      // Both listers broken: the tools failed, not the file.
      {"hang", "hang", std::nullopt, Kind::FfmpegMissing,
       {"companion: companion did not end within 2500 ms; tool: tool did not end within 2500 ms"}},
      {"crash", "crash", std::nullopt, Kind::FfmpegMissing,
       {"companion: status=signal: 11 (SIGSEGV)", "; tool: listing ended by signal: 11 (SIGSEGV)"}},
      // A tool that reads the file and finds it damaged blames the file.
      {"garbage", "damaged", std::nullopt, Kind::DecodeFailed, {"Invalid data found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.companion) + ", then " + c.listing);
    test::ScopedEnv companion("STUB_COMPANION", c.companion);
    test::ScopedEnv listing("STUB_LISTING", c.listing);
    const auto decoded = decode(dir / "in.wav");
    if (c.samples) {
      ASSERT_TRUE(decoded.result) << decoded.result.error().debug();
      EXPECT_EQ(decoded.result->samples().size(), *c.samples);
    } else {
      ASSERT_FALSE(decoded.result);
      EXPECT_EQ(decoded.result.error().kind, c.kind) << decoded.result.error().debug();
      for (const auto& part : c.detail_parts) {
        EXPECT_NE(decoded.result.error().detail.find(part), std::string::npos) << decoded.result.error().detail;
      }
    }
    EXPECT_EQ(child_count(), 0);
  }
}

// The tool's own listing blames the file (409005) only where the tool
// described the input without a stream or said why it could not open it;
// any other listing is the tool failing (409002), whatever the file is.
TEST_F(StubToolTest, OnlyTheToolsOwnWordAboutTheFileFailsTheFile) {
  use_stub();
  test::ScopedEnv probe("PELMAROTIX_FFPROBE", "/nonexistent/ffprobe");
  test::ScopedEnv mode("STUB_DECODE", "odd");
  struct Case {
    const char* listing;
    Kind kind;
    const char* detail_part;
  };
  const std::vector<Case> cases = {
      {"damaged", Kind::DecodeFailed, "Invalid data found when processing input"},
      {"missing", Kind::DecodeFailed, "No such file or directory"},
      {"refused", Kind::DecodeFailed, "Error opening input file"},
      {"streamless", Kind::DecodeFailed, "Duration: N/A"},
      {"garbage", Kind::FfmpegMissing, "Segmentation fault"},
      {"silent", Kind::FfmpegMissing, "listing without the input"},
      {"other_name", Kind::FfmpegMissing, "listing without the input"},
      {"flood", Kind::FfmpegMissing, "wrote more than 4 MiB"},
      {"tags_flood", Kind::FfmpegMissing, "wrote more than 4 MiB"},
      {"crash", Kind::FfmpegMissing, "SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    test::ScopedEnv listing("STUB_LISTING", c.listing);
    const auto decoded = decode(dir / "in.wav");
    ASSERT_FALSE(decoded.result);
    EXPECT_EQ(decoded.result.error().kind, c.kind) << decoded.result.error().debug();
    EXPECT_NE(decoded.result.error().detail.find(c.detail_part), std::string::npos) << decoded.result.error().detail;
    EXPECT_EQ(child_count(), 0);
  }
}

TEST_F(StubToolTest, DroppingTheReceiverKillsTheTool) {
  use_stub();
  test::ScopedEnv mode("STUB_DECODE", "endless");
  auto [sender, receiver] = watch<std::uint8_t>(0);
  std::optional<WatchReceiver<std::uint8_t>> listener(std::move(receiver));
  std::expected<AudioBuffer, MediaDecodeError> result = std::unexpected(failed("unset", ""));
  std::thread decoding([&] { result = decode_media_to_audio_buffer(dir / "in.wav", sender); });
  // Wait for data to flow (a rise above 0), then stop listening.
  while (listener->changed().value_or(0) == 0) {
  }
  listener.reset();
  decoding.join();
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_EQ(child_count(), 0);
}

// A decoding tool that starts a process holding its output (the samples'
// pipe): a decode that ends, and one that nobody listens to any more, leave
// none of the run.
TEST_F(StubToolTest, WhatTheDecodingToolStartsEndsWithTheDecode) {
  use_stub();
  const auto child_file = dir / "child.pid";
  test::ScopedEnv child("STUB_CHILD", child_file.string());
  const auto child_pid = [&] {
    std::ifstream file(child_file);
    pid_t pid = -1;
    file >> pid;
    return pid;
  };
  {
    // The tool ends after 1000 samples; its child would hold the output for 10 minutes.
    fs::remove(child_file);
    test::ScopedEnv mode("STUB_DECODE", "forks_and_ends");
    auto [sender, receiver] = watch<std::uint8_t>(0);
    std::stop_source stop;
    std::expected<AudioBuffer, MediaDecodeError> result = std::unexpected(failed("unset", ""));
    std::thread decoding([&] { result = decode_media_to_audio_buffer(dir / "in.wav", sender, stop.get_token()); });
    // Past this the decode waits for the child, and fails the test instead of hanging it.
    std::jthread watchdog([&](std::stop_token done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop.request_stop();
    });
    decoding.join();
    watchdog.request_stop();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->samples().size(), 1000u);
    ASSERT_GT(child_pid(), 0);
    EXPECT_TRUE(ends(child_pid())) << "the tool's child " << child_pid() << " still runs";
  }
  {
    fs::remove(child_file);
    test::ScopedEnv mode("STUB_DECODE", "forks_endless");
    auto [sender, receiver] = watch<std::uint8_t>(0);
    std::optional<WatchReceiver<std::uint8_t>> listener(std::move(receiver));
    std::expected<AudioBuffer, MediaDecodeError> result = std::unexpected(failed("unset", ""));
    std::thread decoding([&] { result = decode_media_to_audio_buffer(dir / "in.wav", sender); });
    while (listener->changed().value_or(0) == 0) {
    }
    listener.reset();
    decoding.join();
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    ASSERT_GT(child_pid(), 0);
    EXPECT_TRUE(ends(child_pid())) << "the tool's child " << child_pid() << " still runs";
  }
  EXPECT_EQ(child_count(), 0);
}

TEST_F(StubToolTest, ASpooledDecodeStartsOverCleanAndStopsWhenNobodyListens) {
  use_stub();
  const test::ScratchDir spools("spools");
  {
    // The "-vn" decode's 1000 samples are dropped for the mixing graph's 2000.
    test::ScopedEnv mode("STUB_DECODE", "odd");
    test::ScopedEnv listing("STUB_LISTING", "two");
    auto [sender, receiver] = watch<std::uint8_t>(0);
    const auto spooled = decode_media_to_spool(dir / "in.wav", sender, {}, spools);
    ASSERT_TRUE(spooled) << spooled.error().debug();
    EXPECT_EQ(spooled->frames(), 2000u);
  }
  test::ScopedEnv mode("STUB_DECODE", "endless");
  auto [sender, receiver] = watch<std::uint8_t>(0);
  std::optional<WatchReceiver<std::uint8_t>> listener(std::move(receiver));
  std::expected<AudioSpool, MediaDecodeError> result = std::unexpected(failed("unset", ""));
  std::thread decoding([&] { result = decode_media_to_spool(dir / "in.wav", sender, {}, spools); });
  while (listener->changed().value_or(0) == 0) {
  }
  listener.reset();
  decoding.join();
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_EQ(child_count(), 0);
}

TEST_F(StubToolTest, AStopRequestEndsAListingStuckOnAPipe) {
  ASSERT_EQ(::mkfifo((dir / "x.wav").c_str(), 0644), 0);
  tool_path.emplace("PELMAROTIX_FFMPEG", PMX_FFMPEG);
  auto [sender, receiver] = watch<std::uint8_t>(0);
  std::stop_source stop;
  std::expected<AudioBuffer, MediaDecodeError> result = std::unexpected(failed("unset", ""));
  std::thread decoding([&] { result = decode_media_to_audio_buffer(dir / "x.wav", sender, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the tool block on the pipe
  stop.request_stop();
  decoding.join();
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_EQ(child_count(), 0);
}

}  // namespace
}  // namespace pmx::task::media_decoder
