// What is read from the media tool's output, from captured text (the tool
// here never prints per-stream start times).
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "task/media_decoder/ffmpeg.hpp"
#include "task/media_decoder/ffprobe.hpp"

namespace pmx::task::media_decoder {
namespace {

using Kind = MediaDecodeError::Kind;

// A track's delay is its own start less the container's: 1.9 - 1.4 = 0.5 for track 1. Track 3
// starts at 0.4, before the container, and gets 0 rather than -1; an unknown start (N/A) gives 0
// too. The repeated index 1 is kept once, and lines of another input or with an unusable index are
// dropped without failing the listing.
TEST(StreamListing, ReadsTracksWithTheirDelays) {
  // Both line endings are mixed in on purpose: a trailing carriage return must not spoil the
  // numbers.
  const std::string listing =
      "Input #0, mpegts, from 'file:x.ts':\r\n"
      "  Duration: 00:00:10.00, start: 1.400000, bitrate: 100 kb/s\r\n"
      "  Program 1\n"
      "    Stream #0:0[0x100]: Video: h264, yuv420p, start 1.400000\n"
      "    Stream #0:1[0x101](eng): Audio: aac (LC), 48000 Hz, stereo, fltp, start 1.900000\n"
      "    Stream #0:1[0x101](eng): Audio: aac (LC), repeated\n"
      "    Stream #0:2: Audio: mp3, 44100 Hz, start N/A\n"
      "    Stream #0:3: Audio: mp3, 44100 Hz, start 0.400000\n"
      "    Stream #1:4: Audio: mp3, another input\n"
      "    Stream #0:x: Audio: mp3, no index\n"
      "    Stream #0:99999999999999999999999: Audio: mp3, overflow\n";
  const auto tracks = parse_stream_listing(listing, "file:x.ts");
  ASSERT_TRUE(tracks);
  EXPECT_EQ(*tracks, (std::vector<AudioTrack>{{1, 0.5}, {2, 0.0}, {3, 0.0}}));
  EXPECT_NEAR((*tracks)[0].delay_secs, 0.5, 1e-9);
}

TEST(StreamListing, FailsWithoutStreamsOrWithoutAudio) {
  test::LogCapture logs;
  // The blank first line is trimmed away, so the detail carried by the error starts with the
  // tool's message.
  const auto none = parse_stream_listing("  \nfile:x.wav: Invalid data found when processing input\n", "file:x.wav");
  EXPECT_EQ(none.error(),
            (MediaDecodeError{Kind::DecodeFailed, "file:x.wav: Invalid data found when processing input"}));
  EXPECT_TRUE(logs.contains("[task][media_decoder] failed stage=open detail=file:x.wav: Invalid data"));
  // A listing with streams but no audio is told apart from one without streams, which is
  // DecodeFailed in the table of the next test.
  EXPECT_EQ(parse_stream_listing("Input #0, avi, from 'file:x':\n  Stream #0:0: Video: mpeg4\n", "file:x").error().kind,
            Kind::NoAudioTrack);
}

// What the listing blames on the file (409005): the tool describing the
// input without a stream, or saying why it could not open it, in the form
// of either generation of the tool. Anything else is the tool failing (409002).
TEST(StreamListing, BlamesTheFileOnlyOnTheToolsOwnWordAboutIt) {
  struct Case {
    const char* what;
    std::string listing;
    // The input as the tool was given it, with its "file:" prefix. The parser needs it to
    // recognise which lines speak of this input.
    std::string url;
    Kind kind;
  };
  // In the older form the blaming line starts with the url itself, so the same words behind
  // "error: " or about file:y.wav do not count. The later form names the url in a line of its own,
  // "Error opening input file ...". A control character in the name is printed as "?" while a line
  // break is printed as it is, so a message about such a name runs over two lines and must be
  // matched against the name as printed.
  const std::vector<Case> cases = {
      {"damaged", "file:x.wav: Invalid data found when processing input\n", "file:x.wav", Kind::DecodeFailed},
      {"after warnings", "[mp3 @ 0x1] Header missing\nfile:x.wav: Invalid data found when processing input\n",
       "file:x.wav", Kind::DecodeFailed},
      {"not there", "file:x.wav: No such file or directory\n", "file:x.wav", Kind::DecodeFailed},
      {"refused by a later version",
       "[in#0 @ 0x1] Error opening input: Invalid data found when processing input\n"
       "Error opening input file file:x.wav.\nError opening input files: Invalid data found when processing input\n",
       "file:x.wav", Kind::DecodeFailed},
      {"a name with a line break and a control character", "file:a\nb?.wav: Invalid data found when processing input\n",
       "file:a\nb\x01.wav", Kind::DecodeFailed},
      {"described without a stream", "Input #0, wav, from 'file:x.wav':\n  Duration: N/A\n", "file:x.wav",
       Kind::DecodeFailed},
      {"nothing", "", "file:x.wav", Kind::FfmpegMissing},
      {"garbage", "Segmentation fault\n\xff\xfe\x01\n", "file:x.wav", Kind::FfmpegMissing},
      {"another input's error", "file:y.wav: Invalid data found when processing input\n", "file:x.wav",
       Kind::FfmpegMissing},
      {"the name inside another line", "error: file:x.wav: Invalid data\n", "file:x.wav", Kind::FfmpegMissing},
      {"stream lines without the header", "  Stream #0:0: Audio: mp3\n", "file:x.wav", Kind::FfmpegMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto listed = parse_stream_listing(c.listing, c.url);
    // Must stop here on an unexpected success, since error() below may only be read from a failed
    // result.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, c.kind) << listed.error().debug();
  }
}

// No graph means the lone track can be decoded as it is. A single track with a delay still needs
// one, or its leading silence would be lost and times in the decoded audio would shift.
TEST(MixFilter, IsNeededUnlessOneTrackStartsWithTheContainer) {
  struct Case {
    std::vector<AudioTrack> tracks;
    std::optional<std::string> graph;
  };
  // Delays are written in milliseconds with three decimals: 0.25 s becomes 250.000. A delayed
  // track goes through adelay and comes out under a label made from its stream index, [a3] for
  // stream 3, not from its place in the list; an undelayed one enters amix directly as [0:n]. The
  // inputs of amix keep the order of the tracks. With normalize=0 the mix does not scale its
  // inputs down, and duration=longest keeps it running to the end of the last track.
  const std::vector<Case> cases = {
      {{{0, 0.0}}, std::nullopt},
      {{{1, 0.25}}, "[0:1]adelay=250.000:all=1[a1];[a1]amix=inputs=1:normalize=0:duration=longest"},
      {{{1, 0.0}, {2, 0.5}}, "[0:2]adelay=500.000:all=1[a2];[0:1][a2]amix=inputs=2:normalize=0:duration=longest"},
      {{{0, 1.5}, {3, 0.0}}, "[0:0]adelay=1500.000:all=1[a0];[a0][0:3]amix=inputs=2:normalize=0:duration=longest"},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_filter(c.tracks), c.graph);
}

TEST(StreamListing, ReadsTheContainerDuration) {
  // A duration counts only below this header, which must name the url passed to the parser; the
  // last case leaves it out and gets nothing.
  const std::string header = "Input #0, wav, from 'file:x':\n";
  // Hours, minutes and seconds add up: 00:02:03.50 is 2 * 60 + 3.5 = 123.5. Zero, N/A and a
  // malformed field all give no duration rather than 0 or an error. The bit-rate warning ahead of
  // the header discards a well-formed duration, because the tool then only guessed it.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {header + "  Duration: 01:00:00.03, start: 0.025057, bitrate: 64 kb/s\n", 3600.03},
      {header + "  Duration: 00:02:03.50, bitrate: 1 kb/s\r\n", 123.5},
      // The tool prints one: a second one came from a tag name.
      {header + "  Duration: 00:02:03.50, bitrate: 1 kb/s\r\n  Duration: 00:00:01.00\n", std::nullopt},
      {header + "  Duration: 12:00:00.00\n", 43200.0},
      {header + "  Duration: N/A, start: 0.000000, bitrate: N/A\n", std::nullopt},
      {header + "  Duration: 00:00:00.00, start: 0\n", std::nullopt},
      {header + "  Duration: 1:x:00.00\n", std::nullopt},
      {header + "  Stream #0:0: Audio: mp3\n", std::nullopt},
      {"[mp3 @ 0x1] Estimating duration from bitrate, this may be inaccurate\n" + header +
           "  Duration: 00:10:00.05, start: 0\n",
       std::nullopt},
      // Only input 0's own line counts.
      {"  Duration: 00:00:05.00\n", std::nullopt},
  };
  for (const auto& [listing, seconds] : cases) {
    SCOPED_TRACE(listing);
    const auto read = listed_duration_secs(listing, "file:x");
    // Checked first and fatally, so that the optional expected value is read below only when it is
    // set.
    ASSERT_EQ(read.has_value(), seconds.has_value());
    if (read) {
      EXPECT_NEAR(*read, *seconds, 1e-9);
    }
  }
}

// Listings as the tool prints them for files whose tags, stream languages and
// names imitate its own lines. Stream facts come only from the tool's lines;
// where a name's line break makes them indistinguishable, the listing gives
// one track without delay and no duration (the tool picks the audio itself).
TEST(StreamListing, BelievesNoTagOrNameThatImitatesItsLines) {
  // Each listing goes through both parsers, and the two may give up separately: a case can lose
  // its tracks and keep its duration.
  struct Case {
    const char* what;
    std::string url;
    std::string listing;
    // {{0, 0.0}} has two meanings here: the real track 0 without delay, or the fallback for a
    // listing that can't be believed. In the t.mkv case the audio is stream 1 and the result is
    // still index 0. That works because mix_filter returns no graph for this value, and without a
    // graph decode_args names no stream, leaving the choice to the tool.
    std::vector<AudioTrack> tracks;
    // Empty where a line break in a tag name or language makes the duration unreliable, or where
    // the header names another file.
    std::optional<double> seconds;
  };
  // The genuine end of a listing, appended after the imitations. Its values, track 0 and 2.09 s,
  // differ from the forged ones, so a parser that believed a tag would show it. The last line is
  // there because the listing command names no output file.
  const std::string real = "  Duration: 00:00:02.09, start: 0.069063, bitrate: 25 kb/s\n"
                           "  Stream #0:0: Audio: mp3, 16000 Hz, mono, fltp, 24 kb/s\n"
                           "At least one output file must be specified\n";
  // Must name the same file as the url of the cases that use it, or their streams and durations
  // would be disregarded, as in the last case.
  const std::string mp3 = "Input #0, mp3, from 'file:a.mp3':\n";
  // Tags inside a Metadata block are indented deeper than the real lines around them, which is
  // what gives the first cases away; a line break inside a tag name can put forged text at the
  // depth of a real line, and then nothing tells them apart. The forged starts of 36000 s would
  // otherwise become ten hours of silence before the audio. In e.mkv a start of 3600 s can't fit a
  // file of 20 s, so the tracks fall back while the duration stays. In c.mkv the language pretends
  // to be audio, but stream 0 is video and only stream 1 is taken.
  const std::vector<Case> cases = {
      {"a tag naming a stream", "file:a.mp3",
       mp3 + "  Metadata:\n    title           : Stream #0:9: Audio: mp3\n" + real, {{0, 0.0}}, 2.09},
      {"a tag with a start, a duration and a stream on its continued lines", "file:a.mp3",
       mp3 + "  Metadata:\n    comment         : line1\n"
             "                    :     Stream #0:0: Audio: mp3, start 36000.000000, x\n"
             "                    : Duration: 10:00:00.00, start: 5.0\n"
             "    encoder         : Lavf59.27.100\n" + real,
       {{0, 0.0}}, 2.09},
      {"tag names that read as a stream and a duration", "file:a.mp3",
       mp3 + "  Metadata:\n    Stream #0:0: Audio: mp3, start 36000.000000: x\n"
             "    Duration: 10:00:00.00, start: 0.000000: y\n" + real,
       {{0, 0.0}}, 2.09},
      {"a stream's tags and a program's tags", "file:p.ts",
       "Input #0, mpegts, from 'file:p.ts':\n"
       "  Duration: 00:00:02.01, start: 1.400000, bitrate: 838 kb/s\n"
       "  Program 1 \n    Metadata:\n      service_name    : Stream #0:9: Audio: mp3\n"
       "      Stream #0:8: Audio: mp2, start 99.000000: x\n"
       "    Stream #0:0[0x100]: Audio: mp2, 44100 Hz, start 1.400000\n"
       "      Metadata:\n        title           : Stream #0:7: Audio: mp3, start 50.000000\n"
       "  Stream #0:1[0x101]: Video: h264\n    Metadata:\n      Stream #0:6: Audio: mp3: x\n",
       {{0, 0.0}}, 2.01},
      {"a file name holding a listing line", "file:/m/n\n  Stream #0:9: Audio: mp3\n.wav",
       "Input #0, wav, from 'file:/m/n\n  Stream #0:9: Audio: mp3\n.wav':\n"
       "  Duration: 00:00:01.00, bitrate: 256 kb/s\n  Stream #0:0: Audio: pcm_s16le, 16000 Hz, mono, s16\n",
       {{0, 0.0}}, 1.0},
      {"a file name that closes the header early", "file:a':\n  Duration: 10:00:00.00, start: 0.000000\n  Stream #0:0: Audio: mp3, start 36000.000000\n'.wav",
       "Input #0, wav, from 'file:a':\n  Duration: 10:00:00.00, start: 0.000000\n"
       "  Stream #0:0: Audio: mp3, start 36000.000000\n'.wav':\n"
       "  Duration: 00:00:01.00, bitrate: 256 kb/s\n  Stream #0:0: Audio: pcm_s16le, 16000 Hz, mono, s16\n",
       {{0, 0.0}}, 1.0},
      {"control characters in the name are printed as ?", std::string("file:a\x01\x1f.wav"),
       "Input #0, wav, from 'file:a??.wav':\n  Duration: 00:00:01.00\n  Stream #0:0: Audio: pcm_s16le\n",
       {{0, 0.0}}, 1.0},
      {"a language that imitates an audio stream", "file:c.mkv",
       "Input #0, matroska,webm, from 'file:c.mkv':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 56 kb/s\n"
       "  Stream #0:0(x): Audio: mp3, start 36000.000000, y): Video: h264, yuv420p(tv, bt709), 25 fps (default)\n"
       "  Stream #0:1(eng): Audio: flac, 16000 Hz, mono, s16 (default)\n",
       {{1, 0.0}}, 2.0},
      {"a tag mentioning the bit-rate estimate", "file:a.mp3",
       mp3 + "  Metadata:\n    comment         : Estimating duration from bitrate, this may be inaccurate\n" + real,
       {{0, 0.0}}, 2.09},
      {"a tag name with a line break", "file:b.mp3",
       "Input #0, mp3, from 'file:b.mp3':\n  Metadata:\n    kk\n  Stream #0:7: Audio: mp3, start 36000.000000\n"
       "  Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb/s\nzz: v\n" + real,
       {{0, 0.0}}, std::nullopt},
      {"a tag name that starts with a line break", "file:b.mp3",
       "Input #0, mp3, from 'file:b.mp3':\n  Metadata:\n    \n  Stream #0:7: Audio: mp3, start 36000.000000\nzz: v\n" +
           real,
       {{0, 0.0}}, std::nullopt},
      {"a tag name with a line break and a colon before it", "file:b.mp3",
       "Input #0, mp3, from 'file:b.mp3':\n  Metadata:\n    title           : x\n"
       "  Stream #0:0: Audio: mp3, start 36000.000000\nzz: v\n" + real,
       {{0, 0.0}}, std::nullopt},
      {"a stream's tag name with a line break, naming a stream again", "file:t.mkv",
       "Input #0, matroska,webm, from 'file:t.mkv':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 56 kb/s\n"
       "  Stream #0:0: Video: h264\n    Metadata:\n      title           : x\n"
       "  Stream #0:0: Audio: mp3, start 36000.000000\nzz: v\n  Stream #0:1: Audio: flac, 16000 Hz\n",
       {{0, 0.0}}, std::nullopt},
      {"a language with a line break", "file:c.ogg",
       "Input #0, ogg, from 'file:c.ogg':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 21 kb/s\n"
       "  Stream #0:0(x\n  Stream #0:5: Audio: mp3, start 36000.000000\n): Audio: vorbis, 16000 Hz, mono\n",
       {{0, 0.0}}, std::nullopt},
      {"a language whose line breaks open a second block of tags", "file:l.mkv",
       "Input #0, matroska,webm, from 'file:l.mkv':\n  Duration: 00:00:20.00, start: 0.000000, bitrate: 16 kb/s\n"
       "  Stream #0:0(eng): Audio: mp3, start 3600.000000\n    Metadata:\n      x): Audio: vorbis, 44100 Hz, mono\n"
       "    Metadata:\n      ENCODER         : Lavc59.37.100 libvorbis\n",
       {{0, 0.0}}, std::nullopt},
      {"a stream said to start after the file's end", "file:e.mkv",
       "Input #0, matroska,webm, from 'file:e.mkv':\n  Duration: 00:00:20.00, start: 0.000000, bitrate: 16 kb/s\n"
       "  Stream #0:0(eng): Audio: mp3, start 3600.000000\n  Stream #0:1: Audio: vorbis, 44100 Hz, mono\n",
       {{0, 0.0}}, 20.0},
      {"the listing of another name", "file:a.mp3",
       "Input #0, mp3, from 'file:other.mp3':\n  Duration: 00:00:02.00\n  Stream #0:3: Audio: mp3, start 9.000000\n",
       {{0, 0.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tracks = parse_stream_listing(c.listing, c.url);
    // Even a listing that can't be believed is a success: falling back lets decoding go on,
    // whereas an error would reject a playable file for its odd tags.
    ASSERT_TRUE(tracks) << tracks.error().debug();
    EXPECT_EQ(*tracks, c.tracks);
    // Run on the same text and url as the tracks, since the two results describe one file.
    const auto seconds = listed_duration_secs(c.listing, c.url);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (seconds) {
      EXPECT_NEAR(*seconds, *c.seconds, 1e-9);
    }
  }
}

// Values are microseconds: 90500000 gives 90.5 s. The last out_time_us line decides on its own.
// When it is N/A the scan fails even though an earlier line held 2000000; falling back to that
// would pass off a partial length as the whole.
TEST(DurationScan, TakesTheLastPositiveOutTime) {
  struct Case {
    const char* progress;
    // Empty when the scan must fail. Zero and negative times fail just like a missing line, and
    // with the same message.
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"out_time_us=500000\nprogress=continue\nout_time_us=90500000\r\nprogress=end\n", 90.5},
      {"out_time_us= 1000000 \n", 1.0},
      {"out_time_us=2000000\nout_time_us=N/A\n", std::nullopt},
      {"out_time_us=0\n", std::nullopt},
      {"out_time_us=-5\n", std::nullopt},
      {"progress=end\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    const auto seconds = parse_duration_scan(c.progress);
    if (c.seconds) {
      EXPECT_EQ(seconds, *c.seconds);
    } else {
      EXPECT_EQ(seconds.error(), (MediaDecodeError{Kind::DecodeFailed, "missing out_time_us"}));
    }
  }
}

// The caller passes the key because the listings above use two forms: "start: " with a colon for
// the container and "start " without one for a stream. The number ends at the next comma or at the
// end of the text, and N/A or a missing key gives no value rather than 0.
TEST(StartSecs, ReadsTheNumberAfterTheKey) {
  EXPECT_EQ(start_secs("a, start: 1.5, b", ", start: "), 1.5);
  EXPECT_EQ(start_secs("a, start: 2", ", start: "), 2.0);
  EXPECT_EQ(start_secs("a, start: N/A, b", ", start: "), std::nullopt);
  EXPECT_EQ(start_secs("nothing", ", start: "), std::nullopt);
}

TEST(StderrDetail, TrimsAndKeepsFiveHundredCharacters) {
  EXPECT_EQ(stderr_detail("  \n error text \r\n"), "error text");
  // A byte that is not UTF-8 is replaced by U+FFFD, so the detail is valid text for logs and
  // messages whatever the tool printed.
  EXPECT_EQ(stderr_detail("bad \xff byte"), "bad \xef\xbf\xbd byte");
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xe9\x9f\xb3";  // 音
  const auto detail = stderr_detail(wide);
  // The limit counts characters, not bytes: 600 characters of three bytes are cut to 500, or 1500
  // bytes, and no character is split.
  EXPECT_EQ(detail.size(), 500u * 3u);
}

// The order of the arguments matters to the tool: options ahead of -i belong to the input, those
// after it to the output. The path is one argument, so the blank in it needs no quoting, and the
// "file:" prefix keeps a name containing a colon from being read as another protocol. With
// -nostdin the tool leaves the caller's standard input alone.
TEST(ToolArguments, AreTheDocumentedCommandLines) {
  EXPECT_EQ(listing_args("/m/a b.wav"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", "file:/m/a b.wav"}));
  // Packets are copied to the null output without decoding, which is enough to learn the length.
  // The progress lines on standard output are the text parse_duration_scan reads.
  EXPECT_EQ(scan_args("/m/a.wav"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-i", "file:/m/a.wav", "-map",
                                      "0:a", "-c", "copy", "-f", "null", "-", "-progress", "pipe:1"}));
  // Raw mono samples at 16000 Hz, each a 32-bit little-endian float, so one second is 64000 bytes
  // on standard output. There is no header, and the reader has to know this format.
  EXPECT_EQ(decode_args("/m/a.wav", std::nullopt),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-i", "file:/m/a.wav", "-vn",
                                      "-ac", "1", "-ar", "16000", "-f", "f32le", "pipe:1"}));
  // Places 0 to 5 are the options up to the input, so the graph comes right after it, where the
  // output options begin.
  EXPECT_EQ(decode_args("/m/a.wav", "G")[6], "-filter_complex");
  EXPECT_EQ(decode_args("/m/a.wav", "G")[7], "G");
}

// The companion's JSON listing, as it prints it: the same tracks and delays
// as the tool's own listing gives, and the length of the mix.
TEST(ProbeListing, ReadsTracksDelaysAndTheMixedLength) {
  struct Case {
    const char* what;
    std::string json;
    // What the companion wrote as messages, apart from the JSON. The warning about a guessed
    // duration appears only here.
    std::string messages;
    std::vector<AudioTrack> tracks;
    std::optional<double> duration;
  };
  // Container start 1.4 and length 10: the start is subtracted from each stream's start, and the
  // length is used only when no audio track states its own.
  const std::string format = R"("format": {"filename": "file:x", "start_time": "1.400000", "duration": "10.000000"})";
  // The length is the latest end of an audio track, delay included. In the first case track 1 ends
  // at 0.5 + 4 = 4.5 and track 2 at 0 + 8 = 8, so 8 wins; the video's 30 is ignored. In the
  // second, track 1 starts 2 s late and ends at 2 + 2 = 4. The language that imitates a listing
  // does no harm, as it stays inside its JSON string. A repeated index keeps its first entry, and
  // a negative or absent index drops the stream.
  const std::vector<Case> cases = {
      {"delays after the container's start, each index once, video skipped",
       R"({"streams": [{"index": 0, "codec_type": "video", "start_time": "1.400000", "duration": "30.0"},
                       {"index": 1, "codec_type": "audio", "start_time": "1.900000", "duration": "4.000000",
                        "tags": {"language": "eng): Audio: mp3, start 3600.000000\n    Metadata:"}},
                       {"index": 1, "codec_type": "audio", "start_time": "9.0"},
                       {"index": 2, "codec_type": "audio", "start_time": "N/A", "duration": "8.000000"},
                       {"index": 3, "codec_type": "audio", "start_time": "0.400000"},
                       {"index": -1, "codec_type": "audio"}, {"codec_type": "audio"}], )" + format + "}",
       "", {{1, 0.5}, {2, 0.0}, {3, 0.0}}, 8.0},
      {"the mix ends with the latest end of a track, its delay counted",
       R"({"streams": [{"index": 0, "codec_type": "audio", "start_time": "1.400000", "duration": "1.0"},
                       {"index": 1, "codec_type": "audio", "start_time": "3.400000", "duration": "2.0"}], )" +
           format + "}",
       "", {{0, 0.0}, {1, 2.0}}, 4.0},
      {"no stream length: the container's", R"({"streams": [{"index": 0, "codec_type": "audio"}], )" + format + "}",
       "", {{0, 0.0}}, 10.0},
      {"a guess from the bit rate is no length",
       R"({"streams": [{"index": 0, "codec_type": "audio", "duration": "3.0"}], )" + format + "}",
       "[aac @ 0x55] Estimating duration from bitrate, this may be inaccurate\n", {{0, 0.0}}, std::nullopt},
      {"no format, a zero length", R"({"streams": [{"index": 4, "codec_type": "audio", "duration": "0.000000"}]})", "",
       {{4, 0.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto listed = parse_probe_listing(c.json, c.messages);
    ASSERT_TRUE(listed) << listed.error().debug();
    // Fatal, because the loop below indexes both lists by the expected count.
    ASSERT_EQ(listed->tracks.size(), c.tracks.size());
    for (std::size_t i = 0; i < c.tracks.size(); ++i) {
      EXPECT_EQ(listed->tracks[i].index, c.tracks[i].index);
      // Delays come from subtracting decimal fractions, which floating point need not do exactly,
      // hence the tolerance.
      EXPECT_NEAR(listed->tracks[i].delay_secs, c.tracks[i].delay_secs, 1e-9);
    }
    ASSERT_EQ(listed->duration_secs.has_value(), c.duration.has_value());
    if (c.duration) {
      EXPECT_NEAR(*listed->duration_secs, *c.duration, 1e-9);
    }
  }
}

TEST(ProbeListing, FailsWithoutStreamsOrWithoutAudio) {
  test::LogCapture logs;
  const std::string refused = "file:x.wav: Invalid data found when processing input\n";
  // An empty object, no output, broken JSON, an empty list and an object in place of the list all
  // end in the same error. Its detail comes from the messages, as the JSON says nothing about the
  // cause.
  for (const std::string json : {"{\n\n}\n", "", "not json", R"({"streams": []})", R"({"streams": {"index": 0}})"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(parse_probe_listing(json, refused).error(),
              (MediaDecodeError{Kind::DecodeFailed, "file:x.wav: Invalid data found when processing input"}));
  }
  EXPECT_TRUE(logs.contains("[task][media_decoder] failed stage=open detail=file:x.wav: Invalid data"));
  // Here a stream was read, so the result is NoAudioTrack and not DecodeFailed, even with no
  // messages at all.
  EXPECT_EQ(parse_probe_listing(R"({"streams": [{"index": 0, "codec_type": "video"}]})", "").error().kind,
            Kind::NoAudioTrack);
  // Tags that are not UTF-8 are printed as their bytes.
  EXPECT_TRUE(parse_probe_listing("{\"streams\": [{\"index\": 0, \"codec_type\": \"audio\", \"tags\": {\"t\": \"\xff\"}}]}", ""));
}

// Only the fields read: never the tags, whose size the file decides.
TEST(ProbeArguments, AskOnlyForTheFieldsReadOfALocalFile) {
  // The level has to stay at "warning": the notice that a duration was guessed from the bit rate
  // is a warning, and at "error" it would be missing from the messages, so the guess would pass
  // for a real length. The entries asked for are the ones parse_probe_listing reads, and a new
  // field must be added in both places.
  EXPECT_EQ(probe_args("/m/a b.wav"),
            (std::vector<std::string>{"-hide_banner", "-v", "warning", "-of", "json", "-show_entries",
                                      "stream=index,codec_type,start_time,duration:format=start_time,duration",
                                      "file:/m/a b.wav"}));
  // The second argument takes the place of "0:a" behind -map, which limits the scan to a single
  // stream.
  EXPECT_EQ(scan_args("/m/a.wav", "0:3")[7], "0:3");
}

}  // namespace
}  // namespace pmx::task::media_decoder
