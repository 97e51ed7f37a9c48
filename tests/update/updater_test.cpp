// The updater against a loopback feed and package server, with fake
// installer programs that record how they were called.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/net/loopback_server.hpp"
#include "support/log_capture.hpp"
#include "test_support.hpp"
#include "net/http_client.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"
#include "update/updater.hpp"

namespace pmx::update {
namespace {

using namespace test;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;

constexpr std::string_view kPassword = "s3cret pass";

class UpdaterTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"update-test"};
  KeyPair key = make_key(scratch.path(), "release");
  std::filesystem::path deb = make_deb(scratch.path());
  std::string feed_body;
  int feed_status = 200;
  std::string package_bytes = read_file(deb);
  LoopbackServer server{[this](const RecordedRequest& r) {
    if (r.target == "/update.json") {
      ScriptedReply reply = ScriptedReply::json(feed_status, feed_body);
      return reply;
    }
    ScriptedReply reply;
    reply.body = package_bytes;
    return reply;
  }};
  std::filesystem::path record = scratch.path() / "record.txt";

  void SetUp() override {
    // Fakes: pkexec fails; the dialog prints the password; sudo records its
    // standard input and its own command line; dpkg records its arguments.
    write_file(scratch.path() / "pkexec", "#!/bin/sh\necho pkexec >> '" + record.string() + "'\nexit 126\n", true);
    write_file(scratch.path() / "dialog", "#!/bin/sh\necho \"dialog $*\" >> '" + record.string() + "'\nprintf '%s\\n' '" +
                                           std::string(kPassword) + "'\n",
               true);
    write_file(scratch.path() / "sudo",
               "#!/bin/sh\nread -r pw\necho \"sudo-stdin $pw\" >> '" + record.string() + "'\ntr '\\0' ' ' < /proc/$$/cmdline >> '" +
                   record.string() + "'\necho >> '" + record.string() + "'\nenv | grep -c 's3cret' >> '" + record.string() +
                   "'\nexec \"$3\" \"$4\" \"$5\"\n",
               true);
    write_file(scratch.path() / "dpkg", "#!/bin/sh\necho \"dpkg $* $(sha256sum \"$2\" | cut -c1-64)\" >> '" + record.string() + "'\n", true);
  }

  UpdaterConfig config(std::string version = "0.5.1") {
    UpdaterConfig c;
    c.endpoint = server.base_url() + "/update.json";
    c.public_key = key.pub;
    c.current = *Version::parse(version);
    c.user_agent = "pelmarotix-test";
    c.allow_loopback_http = true;
    c.download_parent = scratch.path();
    c.tools = {scratch.path() / "pkexec", scratch.path() / "sudo", scratch.path() / "dpkg", scratch.path() / "dialog"};
    return c;
  }

  std::string feed(const std::string& version, const std::string& signature, const std::string& key_name = "linux-x86_64-deb") {
    return R"({"version":")" + version + R"(","notes":"n","platforms":{")" + key_name + R"(":{"url":")" + server.base_url() +
           R"(/pkg.deb","signature":")" + signature + R"("}}})";
  }
};

TEST_F(UpdaterTest, ChecksTheFeed) {
  auto updater = *Updater::create(config());
  feed_status = 204;
  EXPECT_EQ(updater->check().value(), std::nullopt);

  feed_status = 500;
  feed_body = "{}";
  auto failed = updater->check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");

  feed_status = 200;
  feed_body = feed("0.5.2", "x", "windows-x86_64");
  auto none = updater->check();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("linux-x86_64-deb, linux-x86_64"), std::string::npos);

  for (const char* old : {"0.5.1", "0.5.0", "0.5.1-rc.1"}) {
    feed_body = feed(old, "x");
    EXPECT_EQ(updater->check().value(), std::nullopt) << old;
  }
  feed_body = feed("0.5.2", "x");
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version_text, "0.5.2");

  auto https_only = config();
  https_only.allow_loopback_http = false;
  EXPECT_FALSE((*Updater::create(https_only))->check());
}

TEST_F(UpdaterTest, InstallsASignedPackageThroughSudoWhenTheAgentFails) {
  pmx::test::LogCapture logs;
  feed_body = feed("0.5.2", sign(key, deb));
  auto updater = *Updater::create(config());
  auto release = updater->check();
  ASSERT_TRUE(release && *release);
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  bool finished = false;
  auto done = updater->download_and_install(**release, {[&](auto length) { announced = length; },
                                                        [&](std::size_t n) { received += n; }, [&] { finished = true; }});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(announced, package_bytes.size());
  EXPECT_EQ(received, package_bytes.size());
  EXPECT_TRUE(finished);

  const auto calls = read_file(record);
  EXPECT_NE(calls.find("pkexec\n"), std::string::npos);
  EXPECT_NE(calls.find("dialog --entry --hide-text --title Authentication Required --text Enter your password to install the update:"),
            std::string::npos);
  EXPECT_NE(calls.find("sudo-stdin " + std::string(kPassword)), std::string::npos);
  // The password reached sudo on its input only: not in its command line, its environment or the log.
  const auto cmdline_at = calls.find("-S -k");
  ASSERT_NE(cmdline_at, std::string::npos);
  const auto cmdline = calls.substr(cmdline_at, calls.find('\n', cmdline_at) - cmdline_at);
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_NE(calls.find("\n0\n"), std::string::npos);
  EXPECT_FALSE(logs.contains("s3cret"));
  // dpkg ran once, on the exact bytes served.
  const auto first = calls.find("\ndpkg -i ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(calls.find("\ndpkg -i ", first + 1), std::string::npos);
  write_file(scratch.path() / "served.deb", package_bytes);
  ASSERT_TRUE(sh("sha256sum '" + (scratch.path() / "served.deb").string() + "' | cut -c1-64 > '" + (scratch.path() / "sum").string() + "'"));
  auto sum = read_file(scratch.path() / "sum");
  sum.pop_back();
  EXPECT_NE(calls.find(sum, first), std::string::npos);
  // The private download directory is gone.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    EXPECT_EQ(entry.path().filename().string().find("pelmarotix-update-"), std::string::npos);
}

TEST_F(UpdaterTest, InstallsNothingUnverified) {
  auto updater = *Updater::create(config());
  const auto good = sign(key, deb);
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* error;
  };
  auto flipped = package_bytes;
  flipped[flipped.size() / 2] ^= 1;
  const auto other = make_key(scratch.path(), "other");
  const auto zip = scratch.path() / "f.zip";
  write_file(zip, "PK\x03\x04 not a deb");
  const Case cases[] = {
      {"flipped byte", good, flipped, "does not match"},
      {"other key", sign(other, deb), package_bytes, "another key"},
      {"bad Base64", "###", package_bytes, "Base64"},
      {"a zip, signed", sign(key, zip), read_file(zip), "update is not a valid deb package"},
  };
  for (const auto& c : cases) {
    package_bytes = c.served;
    feed_body = feed("0.5.2", c.signature);
    auto release = updater->check();
    ASSERT_TRUE(release && *release) << c.name;
    auto refused = updater->download_and_install(**release, {});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << c.name << ": " << refused.error();
  }
  EXPECT_FALSE(std::filesystem::exists(record)) << "no installer ran";
}

TEST_F(UpdaterTest, RunsThePackageInstallerDirectlyWithoutADialog) {
  auto c = config();
  c.tools.pkexec = scratch.path() / "missing-pkexec";
  c.tools.password_dialog.clear();
  feed_body = feed("0.5.2", sign(key, deb));
  auto updater = *Updater::create(c);
  auto done = updater->download_and_install(**updater->check(), {});
  ASSERT_TRUE(done) << done.error();
  const auto calls = read_file(record);
  EXPECT_EQ(calls.rfind("dpkg -i ", 0), 0u) << calls;
}

// The body arrives in pieces far smaller than the file's writes, so every
// byte must land once and in order across several writes, with the last
// partial one flushed; a body cut short leaves no file behind.
TEST(UpdateDownloadTest, WritesEveryByteOfALargeBodyOnceAndInOrder) {
  ScratchDir scratch{"update-test"};
  const auto byte_at = [](std::uint64_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); };
  constexpr std::uint64_t kLength = (5u << 19) + 7;  // two and a half mebibytes and a tail
  std::optional<std::uint64_t> cut;
  LoopbackServer server([&](const RecordedRequest&) {
    ScriptedReply reply;
    reply.stream = ScriptedReply::Stream{kLength,
                                         [&](std::uint64_t offset, std::size_t max) {
                                           std::string piece(std::min<std::size_t>(max, 12'345), '\0');
                                           for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(offset + i);
                                           return piece;
                                         },
                                         cut, 0};
    return reply;
  });
  auto client = net::HttpClient::create({.user_agent = "test"}).value();
  std::uint64_t told = 0;
  auto file = download(*client, server.base_url() + "/p.deb", scratch.path(), {{}, [&](std::size_t n) { told += n; }, {}});
  ASSERT_TRUE(file) << file.error();
  const auto bytes = read_file(file->path());
  ASSERT_EQ(bytes.size(), kLength);
  EXPECT_EQ(told, kLength);
  for (std::uint64_t i = 0; i < kLength; ++i)
    if (bytes[i] != byte_at(i)) FAIL() << "byte " << i;

  cut = kLength / 2;
  auto failed = download(*client, server.base_url() + "/p.deb", scratch.path(), {});
  EXPECT_FALSE(failed);
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    left += entry.path().filename().string().starts_with("pelmarotix-update-");
  EXPECT_EQ(left, 1u) << "only the first download's directory";
}

}  // namespace
}  // namespace pmx::update
