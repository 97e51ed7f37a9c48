/*
 * Checks how the interface files packed into the program are found, unpacked and labelled. The
 * fixture compresses a handful of files with Brotli and keeps the raw bytes next to them;
 * AssetTable::get must turn a request into the right key, content type and original bytes.
 * Separate tests cover content types and percent decoding by themselves. The final test compares
 * the real embedded table with the build output folder on disk, file by file.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/embedded_file.hpp"

namespace pmx::shell {
namespace {

std::string brotli(const std::string& raw) {
  // The encoder reads size as the room available and overwrites it with the length produced, so
  // the buffer is allocated at the upper bound and cut down afterwards.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table shaped like the interface build.
class AssetTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/assets/index-DaQ0A5wW.js", "export const a = 1;\n");
    add("/assets/index-BLg4DRir.css", "body{margin:0}");
    // The length is passed explicitly because the data contains zero bytes; built from the literal
    // alone, the string would end at the first one.
    add("/assets/KaTeX_Main-Regular-B22Nviop.woff2", std::string("wOF2\0\1\0\0", 8) + std::string(40, '\x7f'));
    add("/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", std::string("\0\1\0\0\0\x10\0\x80", 8) + "glyphs");
    add("/docs.html", "<p>docs</p>");
    add("/guide/index.html", "<p>guide</p>");
    add("/icon.svg", "<svg/>");
    add("/index.html", "<!doctype html><div id=\"root\"></div>");
    add("/licenses/notice.txt", "MIT");
    // Entries are added in no particular order, so they are put in path order here. Capitals sort
    // before small letters, which places KaTeX_Main ahead of index.
    std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  }
  // Each path and body sits in its own heap string, so its address stays the same while the
  // vectors grow. The size stored in the entry is that of the raw text, not of the compressed
  // data.
  void add(std::string path, std::string raw) {
    paths_.push_back(std::make_unique<std::string>(std::move(path)));
    stored_.push_back(std::make_unique<std::string>(brotli(raw)));
    files_.push_back(EmbeddedFile{*paths_.back(), *stored_.back(), raw.size()});
    raw_[*paths_.back()] = raw;
  }
  // Builds a new table on each call, so a test that edits files_ must do so before calling this.
  AssetTable table() const { return AssetTable(files_); }

  std::vector<std::unique_ptr<std::string>> paths_, stored_;
  std::vector<EmbeddedFile> files_;
  std::map<std::string, std::string> raw_;
};

TEST_F(AssetTableTest, LooksUpRequestsByTheEntryPageRules) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/history/0190-abc", "/index.html", "text/html"},  // an interface route reloads the entry page
      {"/assets/index-DaQ0A5wW.js", "/assets/index-DaQ0A5wW.js", "text/javascript"},
      {"/assets/index%2DDaQ0A5wW.js", "/assets/index-DaQ0A5wW.js", "text/javascript"},
      {"/assets/index-DaQ0A5wW.js?v=3#top", "/assets/index-DaQ0A5wW.js", "text/javascript"},
      {"/assets/index-DaQ0A5wW.js/", "/assets/index-DaQ0A5wW.js", "text/javascript"},
      {"/assets/index-BLg4DRir.css", "/assets/index-BLg4DRir.css", "text/css"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/licenses/notice.txt", "/licenses/notice.txt", "text/plain"},
      {"/assets/KaTeX_Main-Regular-B22Nviop.woff2", "/assets/KaTeX_Main-Regular-B22Nviop.woff2", "application/font-woff"},
      {"/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", "/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", "application/font-sfnt"},
      {"/Index.html", "/index.html", "text/html"},  // keys are case-sensitive: unknown, so the entry page
  };
  const auto assets = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = assets.get(c.request);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->key, c.key);
    EXPECT_EQ(asset->content_type, c.type);
    EXPECT_EQ(asset->bytes, raw_.at(c.key));  // byte-exact, fonts included
  }
}

TEST_F(AssetTableTest, MissingEntryPageIsNotFound) {
  // With the entry page gone the fallback has nothing to return, so an unknown path finds nothing,
  // while files with an exact match are still served.
  files_.erase(std::remove_if(files_.begin(), files_.end(), [](const auto& f) { return f.path == "/index.html"; }),
               files_.end());
  EXPECT_FALSE(table().get("/nowhere"));
  EXPECT_TRUE(table().get("/icon.svg"));
}

TEST_F(AssetTableTest, DamagedDataIsNotServed) {
  // Data that cannot be unpacked must give no asset at all: neither the stored bytes nor the entry
  // page, although the fixture has one.
  const std::string junk = "not brotli at all";
  for (auto& f : files_)
    if (f.path == "/icon.svg") f.data = junk;
  EXPECT_FALSE(table().get("/icon.svg"));
}

TEST(ContentType, SignatureBeforeExtensionThenExtensionTable) {
  // The length of 12 covers the eight signature bytes and four filler dots. The signature decides
  // for /a.bin, but the .svg extension outranks it.
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  EXPECT_EQ(content_type_for("/a.bin", png), "image/png");
  EXPECT_EQ(content_type_for("/a.svg", png), "image/svg+xml");
  EXPECT_EQ(content_type_for("/font.woff", "wOFF...."), "application/font-woff");
  EXPECT_EQ(content_type_for("/font.otf", "OTTO...."), "application/font-sfnt");
  const std::pair<const char*, const char*> by_extension[] = {
      {"/a.js", "text/javascript"},  {"/a.mjs", "text/javascript"},   {"/a.css", "text/css"},
      {"/a.less", "text/css"},       {"/a.csv", "text/csv"},          {"/a.ico", "image/vnd.microsoft.icon"},
      {"/a.json", "application/json"}, {"/a.jsonld", "application/ld+json"}, {"/a.mp4", "video/mp4"},
      {"/a.rtf", "application/rtf"}, {"/a.txt", "text/plain"},        {"/a.bin", "application/octet-stream"},
      {"/a.xyz", "text/html"},       {"/noextension", "text/html"},
  };
  // Plain text has no signature, so the extension alone decides. An unknown or missing extension
  // falls back to text/html, whereas .bin has its own entry.
  for (const auto& [key, type] : by_extension) EXPECT_EQ(content_type_for(key, "plain text"), type) << key;
}

// Upper and lower case hex digits both work. A percent sign without two hex digits after it stays
// in the text as it is, so /100% comes back unchanged.
TEST(PercentDecode, DecodesValidEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(percent_decode("/a%2Db%20c"), "/a-b c");
  EXPECT_EQ(percent_decode("/%e6%b2%9b"), "/\xe6\xb2\x9b");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode prevents newline translation, which would break the byte comparison on some
  // platforms.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table compiled into the program holds the interface build byte for byte.
TEST(EmbeddedInterface, MatchesTheBuildOutput) {
  // PMX_WEB_DIST has to be defined by the build as the path of the finished interface folder.
  const std::filesystem::path dist = PMX_WEB_DIST;
  const AssetTable table(generated::web_assets());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    const auto relative = std::filesystem::relative(entry.path(), dist).generic_string();
    // Directories are passed over, as is anything under a top-level name that begins with a dot,
    // such as .vite.
    if (!entry.is_regular_file() || relative.starts_with(".")) continue;
    ++files;
    auto asset = table.get("/" + relative);
    ASSERT_TRUE(asset) << relative;
    // The key has to be checked as well, since get answers an unknown path with the entry page and
    // would otherwise seem to have found the file.
    EXPECT_EQ(asset->key, "/" + relative);
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << relative;
    if (relative.ends_with(".js")) {
      EXPECT_EQ(asset->content_type, "text/javascript");
    }
  }
  // The loop shows that each built file is in the table; equal counts show that the table holds
  // nothing more.
  EXPECT_EQ(files, table.files().size());
  EXPECT_TRUE(table.find("/index.html"));
  // Uses find, which has no entry page fallback, so an absent file is reported as absent.
  EXPECT_FALSE(table.find("/.vite/manifest.json"));
}

}  // namespace
}  // namespace pmx::shell
