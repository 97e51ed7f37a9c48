/*
 * Checks how paths handed to the collector become a list of media files, and when the whole
 * collection fails instead. Most tests go through the fixture's collect(), which expects success
 * and hands back the list; the tests of the size limit and of an unlistable folder call the
 * functions under test directly. Files are created only where the content or the folder walk
 * matters, since a path given directly is judged by its name. Expected lists are compared in
 * order, so they also pin the order of the result.
 */
#include "task/media_files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::task::media_files {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of its statement and the bytes
// are on disk before the collector runs.
void write(const fs::path& path, const std::string& bytes = "data") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// 4096 bytes with sync bytes 188 apart from `offset`.
std::string transport_stream(std::size_t offset, std::size_t packet = 188) {
  // The filler is zero, so the four bytes set below are the only sync bytes. The last lies at
  // offset + 3 * packet, which must stay under 4096: with 203 and 204 it is 815.
  std::string bytes(4096, '\0');
  for (int i = 0; i < 4; ++i) bytes[offset + i * packet] = 0x47;
  return bytes;
}

class MediaFilesTest : public ::testing::Test {
 protected:
  // A helper that returns a value can't use ASSERT, so a failure is recorded and an empty list
  // returned; the caller's comparison then runs without touching a missing value.
  std::vector<std::string> collect(const std::vector<std::string>& paths) {
    auto list = collect_media_files(paths);
    EXPECT_TRUE(list);
    return list.value_or(FileList{});
  }
  std::string p(const std::string& relative) const { return (dir / relative).string(); }
  test::ScratchDir dir{"media-files"};
};

TEST_F(MediaFilesTest, KnowsTheThirtyExtensionsInAnyCase) {
  EXPECT_EQ(media_extension("a.MP3"), "mp3");
  EXPECT_EQ(media_extension("/x/y.M2TS"), "m2ts");
  EXPECT_EQ(media_extension("a.vob"), "vob");
  EXPECT_EQ(media_extension("a.txt"), std::nullopt);
  EXPECT_EQ(media_extension(".mp3"), std::nullopt);
  EXPECT_EQ(media_extension("noext"), std::nullopt);
  // The hex escape ends at "p", which is no hex digit, so the name holds the single byte 0xff.
  EXPECT_EQ(media_extension("a.m\xffp3"), std::nullopt);
}

TEST_F(MediaFilesTest, ReadsLocalFileUrls) {
  EXPECT_EQ(file_url_path("file:///home/u/a%20b.mp3"), fs::path("/home/u/a b.mp3"));
  EXPECT_EQ(file_url_path("FILE://localhost/x/y.wav"), fs::path("/x/y.wav"));
  EXPECT_EQ(file_url_path("file:///x/%E9%9F%B3.wav?q=1#f"), fs::path("/x/\xe9\x9f\xb3.wav"));
  EXPECT_EQ(file_url_path("file://server/x.mp3"), std::nullopt);
  EXPECT_EQ(file_url_path("http://localhost/x.mp3"), std::nullopt);
  EXPECT_EQ(file_url_path("/plain/path.mp3"), std::nullopt);
  // A host other than localhost is a plain path text, added by its extension.
  EXPECT_EQ(collect({"file:///home/u/a%20b.mp3", "file://server/x.mp3"}),
            (std::vector<std::string>{"/home/u/a b.mp3", "file://server/x.mp3"}));
}

TEST_F(MediaFilesTest, GivenPathsAreTakenByNameOnceEach) {
  // Of the paths below only this one exists: the missing ones are still listed, and a leading dot
  // does not hide a file that is named outright. C.MP3 and c.mp3 differ in case and count as two.
  write(dir / ".hidden.mp3");
  EXPECT_EQ(collect({p("C.MP3"), p("c.mp3"), p("c.mp3"), p("notes.txt"), p(".hidden.mp3"), p("missing.wav")}),
            (std::vector<std::string>{p("C.MP3"), p("c.mp3"), p(".hidden.mp3"), p("missing.wav")}));
  EXPECT_EQ(collect({}), std::vector<std::string>{});
}

TEST_F(MediaFilesTest, WalksFoldersInByteOrderDepthFirstSkippingHiddenAndSpecialEntries) {
  const auto folder = dir / "in";
  write(folder / "b.wav");
  write(folder / "A.wav");
  write(folder / "a.wav");
  write(folder / "a" / "inner.mp3");
  write(folder / "a" / "z.txt");
  write(folder / ".hidden.mp3");
  write(folder / ".hidden" / "x.mp3");
  write(dir / "elsewhere.mp3");
  // The target has a known extension and lies outside the folder, so its absence from the walk is
  // due to the link alone. Following linked-dir would list inner.mp3 twice.
  fs::create_symlink(dir / "elsewhere.mp3", folder / "link.mp3");
  fs::create_directory_symlink(folder / "a", folder / "linked-dir");
  ::mkfifo((folder / "pipe.wav").c_str(), 0644);
  const auto socket_path = folder / "sock.wav";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the value-initialised
  // address as terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket entry in the folder; without it the walk would have no
  // socket to skip.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // "A" (0x41) sorts before "a" (0x61), and the folder "a" before "a.wav", of which it is a
  // prefix; its files appear at its own place in the order.
  EXPECT_EQ(collect({folder.string()}), (std::vector<std::string>{p("in/A.wav"), p("in/a/inner.mp3"),
                                                                   p("in/a.wav"), p("in/b.wav")}));
  // Given directly, the link and the hidden folder count.
  EXPECT_EQ(collect({p("in/link.mp3"), p("in/.hidden")}),
            (std::vector<std::string>{p("in/link.mp3"), p("in/.hidden/x.mp3")}));
  ::close(sock);
}

TEST_F(MediaFilesTest, TransportStreamsInFoldersMustCarrySyncBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  };
  // Four sync bytes are needed. The cut in three_syncs.ts leaves 568 bytes with syncs at 4, 192
  // and 380; the fourth would be at 568, just past the end. Offset 203 is the last one possible in
  // a 204-byte packet.
  const std::vector<Case> cases = {
      {"sync188.ts", transport_stream(4), true},
      {"sync192.mts", transport_stream(0, 192), true},
      {"sync204.ts", transport_stream(203, 204), true},
      {"three_syncs.ts", transport_stream(4).substr(0, 4 + 3 * 188), false},
      {"source.ts", "export const x = 1;\n", false},
      {"empty.ts", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.name;
    write(folder / c.name, c.bytes);
    EXPECT_EQ(collect({folder.string()}).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(collect({(folder / c.name).string()}).size(), 1u);  // given directly: by name only
  }
}

TEST_F(MediaFilesTest, TheFiveHundredThirteenthFileEndsTheCollection) {
  std::vector<std::string> paths;
  for (int i = 0; i < 512; ++i) paths.push_back(p("f" + std::to_string(i) + ".wav"));
  paths.push_back(paths.front());  // a repeat is not counted
  EXPECT_EQ(collect(paths).size(), 512u);
  paths.push_back(p("one-more.wav"));
  // Going over the limit is an error for the whole call, not a list cut to 512.
  EXPECT_EQ(collect_media_files(paths).error(), QueueFull{});

  for (int i = 0; i < 513; ++i) write(dir / "big" / ("f" + std::to_string(i) + ".wav"));
  EXPECT_EQ(collect_media_files({p("big")}).error(), QueueFull{});
}

TEST_F(MediaFilesTest, NonUtf8NamesAreSkippedWithAWarning) {
  test::LogCapture logs;
  write(dir / "in" / "bad\xff.wav");
  write(dir / "in" / "good.wav");
  // Each undecodable byte shows up in the log as U+FFFD (ef bf bd), so the logged path differs
  // from the one on disk.
  EXPECT_EQ(collect({p("in"), p("direct\xfe.mp3")}), (std::vector<std::string>{p("in/good.wav")}));
  EXPECT_TRUE(logs.contains("[task][service] skip non-utf8 path=" + p("in/bad\xef\xbf\xbd.wav")));
  EXPECT_TRUE(logs.contains("[task][service] skip non-utf8 path=" + p("direct\xef\xbf\xbd.mp3")));
}

TEST_F(MediaFilesTest, AnUnreadableFolderIsLoggedAndPassedOver) {
  test::LogCapture logs;
  FileList list;
  // A regular file where a folder is expected cannot be listed, even as root.
  write(dir / "not-a-dir");
  // True although nothing was listed: an unreadable folder does not end the collection.
  EXPECT_TRUE(collect_dir(dir / "not-a-dir", list));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(logs.contains("[task][service] skip unreadable dir path=" + p("not-a-dir") + " error="));
}

}  // namespace
}  // namespace pmx::task::media_files
