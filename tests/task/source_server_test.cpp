/*
 * Exercises the loopback HTTP server that plays back source files, from range parsing and token
 * making up to requests sent by a raw client and by curl. The server tests write a file into a
 * scratch directory, register it to get a URL, split that URL into port and token path, and then
 * request it. The first registration starts the server and later ones share its port, until stop
 * ends it for good. Several tests change the file between registration and request, because a
 * token stands for the admitted file and not for whatever its path leads to later.
 */
#include "task/source_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/other_user.hpp"
#include "support/raw_http_client.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::task {
namespace {

namespace fs = std::filesystem;
using test::RawConnection;

struct Address {
  std::uint16_t port = 0;
  std::string path;  // "/{token}"
};

// Also pins the URL's shape: the literal loopback address, a port and 32 lowercase hex digits. Any
// other text, such as the empty string of a failed registration, fails the expectation and then
// makes stoi throw, because the port group is empty.
Address split(const std::string& url) {
  static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}))");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(url, match, shape)) << url;
  return {static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The bytes repeat only every 251 positions and differ within that period, so a body that starts
  // at a slightly wrong offset cannot match. Byte 500, for example, is 3500 % 251 = 237.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

TEST(ParseRange, TakesOneSatisfiableOrUnsatisfiableRangeAndNothingElse) {
  using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // The expected pair holds the first and last byte, both inclusive, with the last one cut to len
  // - 1: 500-2000 of 1000 bytes gives 500 and 999. A start past the end is kept, as in 1000 and
  // 999, so that the caller can tell an unsatisfiable range from nullopt, a header to be ignored.
  struct Case {
    const char* value;
    std::uint64_t len;
    Range expected;
  };
  // With a length of 0 the end stays 0 instead of wrapping below zero, so a caller must compare
  // the start with the length to see that nothing can be served. A plus sign is accepted before
  // digits but not alone, and 18446744073709551616 is 2 to the power 64, one more than the integer
  // type holds.
  const std::vector<Case> cases = {
      {"bytes=500-", 1000, std::pair{500, 999}},
      {"bytes=500-2000", 1000, std::pair{500, 999}},
      {"bytes=0-0", 1000, std::pair{0, 0}},
      {"bytes=+5-+9", 1000, std::pair{5, 9}},
      {"bytes=1000-", 1000, std::pair{1000, 999}},
      {"bytes=1500-1600", 1000, std::pair{1500, 999}},
      {"bytes=0-", 0, std::pair{0, 0}},
      {"bytes=-100", 1000, std::nullopt},
      {"bytes=5-3", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"items=0-9", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=a-9", 1000, std::nullopt},
      {"bytes=+-9", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes= 5-9", 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_range(c.value, c.len), c.expected);
  }
}

TEST(PlaybackToken, IsThirtyTwoLowercaseHexDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 10'000; ++i) {
    const auto token = new_playback_token();
    ASSERT_TRUE(token);
    ASSERT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}")));
    seen.insert(*token);
  }
  // The set drops duplicates, so one repeated token would leave 9,999 entries.
  EXPECT_EQ(seen.size(), 10'000u);
}

class SourceServerTest : public ::testing::Test {
 protected:
  // Registers without an owner; the tests about revoking and limits pass an owner themselves.
  Address admit(const fs::path& path) {
    auto url = server.register_playback(path);
    EXPECT_TRUE(url) << url.error().message();
    return split(*url);
  }

  // Members are destroyed in reverse order, so the server goes before the directory it serves
  // from.
  test::ScratchDir dir{"source-server"};
  SourceServer server;
};

TEST_F(SourceServerTest, AnswersRangesExactly) {
  const auto bytes = pattern(1000);
  write_file(dir / "a.wav", bytes);
  const auto address = admit(dir / "a.wav");
  struct Case {
    std::string range;  // the whole header line, or empty for none
    int status;
    std::optional<std::string> content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, std::nullopt, bytes},
      {"Range: bytes=500-\r\n", 206, "bytes 500-999/1000", bytes.substr(500)},
      {"Range: bytes=500-2000\r\n", 206, "bytes 500-999/1000", bytes.substr(500)},
      {"Range: bytes=0-0\r\n", 206, "bytes 0-0/1000", bytes.substr(0, 1)},
      {"Range: bytes=1000-\r\n", 416, "bytes */1000", ""},
      {"Range: bytes=1500-1600\r\n", 416, "bytes */1000", ""},
      {"Range: bytes=-100\r\n", 200, std::nullopt, bytes},
      {"Range: bytes=5-3\r\n", 200, std::nullopt, bytes},
      {"Range: bytes=0-1,5-6\r\n", 200, std::nullopt, bytes},
      {"Range: items=0-9\r\n", 200, std::nullopt, bytes},
      {"Range: bytes=\xc3\xa9-9\r\n", 200, std::nullopt, bytes},
  };
  // One kept-alive connection serves every case in turn.
  RawConnection client(address.port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ASSERT_TRUE(client.get(address.path, c.range));
    const auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("content-range"), c.content_range);
    // The length is that of the part sent, not of the file: 500 for "bytes=500-" and 0 for a 416.
    // On a shared connection a wrong length would also spoil the reading of the next answer.
    EXPECT_EQ(answer->header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(answer->header("accept-ranges"), "bytes");
    EXPECT_FALSE(answer->header("content-type"));
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST_F(SourceServerTest, ServesAnEmptyFile) {
  write_file(dir / "empty.wav", "");
  const auto address = admit(dir / "empty.wav");
  RawConnection client(address.port);
  // An empty file has no byte 0, so even "0-" cannot be satisfied, whereas the plain request below
  // succeeds with a length of 0.
  ASSERT_TRUE(client.get(address.path, "Range: bytes=0-\r\n"));
  auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 416);
  EXPECT_EQ(answer->header("content-range"), "bytes */0");
  ASSERT_TRUE(client.get(address.path));
  answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("content-length"), "0");
}

TEST_F(SourceServerTest, RefusesUnknownTokensOtherPathsAndOtherMethods) {
  write_file(dir / "a.wav", pattern(10));
  write_file(dir / "gone.wav", pattern(10));
  const auto address = admit(dir / "a.wav");
  const auto gone = admit(dir / "gone.wav");
  // Removed after its registration, so the token is still known and the failure shows up only when
  // the file is needed.
  fs::remove(dir / "gone.wav");
  struct Case {
    std::string request;
    int status;
    bool logged;
  };
  // The last row alone combines GET with the exact path of a known token. It gets as far as
  // reading the file, and so it is the one request that logs a failure.
  const std::vector<Case> cases = {
      {"GET /" + std::string(32, '0') + " HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET " + address.path + "/x HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"POST " + address.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, false},
      {"GET " + gone.path + " HTTP/1.1\r\nHost: x\r\n\r\n", 404, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    test::LogCapture logs;
    RawConnection client(address.port);
    ASSERT_TRUE(client.send(c.request));
    const auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(logs.contains("[task][source] playback_read_failed error="), c.logged);
    for (const auto& message : logs.messages()) {
      // substr(1) drops the leading slash, so the bare token is searched for in whatever form a
      // message might carry it.
      EXPECT_EQ(message.find(gone.path.substr(1)), std::string::npos) << "a token reached the log";
    }
  }
}

TEST_F(SourceServerTest, EveryRegistrationGetsItsOwnWorkingAddress) {
  write_file(dir / "a.wav", pattern(100));
  const auto first = admit(dir / "a.wav");
  const auto second = admit(dir / "a.wav");
  // Tokens belong to a registration, not to a file, which lets one address be withdrawn while
  // another for the same file goes on working.
  EXPECT_NE(first.path, second.path);
  EXPECT_EQ(first.port, second.port);
  for (const auto& address : {first, second}) {
    RawConnection client(address.port);
    ASSERT_TRUE(client.get(address.path));
    EXPECT_EQ(client.read_response()->body, pattern(100));
  }
}

TEST_F(SourceServerTest, ConcurrentFirstRegistrationsStartOneServer) {
  write_file(dir / "a.wav", pattern(10));
  test::LogCapture logs;
  std::vector<std::thread> threads;
  std::vector<std::string> urls(8);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The vector already has its full size and each thread writes its own element, so no lock is
    // needed; i is copied because the loop goes on changing it. A failed registration becomes an
    // empty string, which split then reports.
    threads.emplace_back([&, i] { urls[i] = server.register_playback(dir / "a.wav").value_or(""); });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint16_t> ports;
  for (const auto& url : urls) ports.insert(split(url).port);
  EXPECT_EQ(ports.size(), 1u);
  int starts = 0;
  // starts_with yields a bool, so each matching message adds 1.
  for (const auto& message : logs.messages()) starts += message.starts_with("[task][source] playback_server_started");
  EXPECT_EQ(starts, 1);
}

// The listening sockets on `port` as "address:port" texts in hexadecimal, as
// the kernel lists them (what `ss -ltn` shows).
std::vector<std::string> listeners_on(std::uint16_t port) {
  std::vector<std::string> found;
  // The kernel prints ports as four uppercase hex digits; port 8080 would be looked for as
  // ":1F90".
  const auto wanted = fmt::format(":{:04X}", port);
  // Both tables are needed, since an IPv6 socket is listed in the second one alone even when it
  // also takes IPv4 connections.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // 0A is the kernel's code for a socket in the listening state; connections on the same port
      // have other codes and are left out.
      if (state == "0A" && local.ends_with(wanted)) found.push_back(local);
    }
  }
  return found;
}

TEST_F(SourceServerTest, ListensOnTheLoopbackAddressOnly) {
  write_file(dir / "a.wav", pattern(10));
  const auto address = admit(dir / "a.wav");
  // 127.0.0.1 in the kernel's byte order; no wildcard or IPv6 listener.
  EXPECT_EQ(listeners_on(address.port), std::vector<std::string>{fmt::format("0100007F:{:04X}", address.port)});
}

TEST_F(SourceServerTest, AFileCutShortMidBodyEndsThatBodyAndTheNextRequestIsServed) {
  // The file must be far larger than what the socket buffers can hold, otherwise the server could
  // have sent everything before the file is cut.
  const std::size_t size = 64 * 1024 * 1024;
  {
    // The inner block closes the stream, so all bytes are written out before the file is
    // registered.
    std::ofstream out(dir / "long.wav", std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    for (std::size_t i = 0; i < size / block.size(); ++i) out << block;
  }
  const auto address = admit(dir / "long.wav");
  RawConnection client(address.port);
  ASSERT_TRUE(client.get(address.path));
  const auto head = client.read_response(64 * 1024);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), std::to_string(size));
  fs::resize_file(dir / "long.wav", 1024 * 1024);
  // The head has already promised 64 MiB, and only 1 MiB is left to read. The server can show the
  // shortfall only by ending the connection, so skipping the remaining bytes has to fail.
  EXPECT_FALSE(client.skip(size - head->body.size()));  // the body ended early

  RawConnection next(address.port);
  ASSERT_TRUE(next.get(address.path));
  const auto answer = next.read_response();
  ASSERT_TRUE(answer);
  // The length is taken anew for the request, not remembered from the registration. Cutting the
  // file in place keeps it the same file, so its token stays valid.
  EXPECT_EQ(answer->body.size(), 1024u * 1024u);
}

// The curl program against the real server: what a plain client sees.
struct CurlRun {
  // Stays -1 when curl cannot be started or does not exit normally, so neither can pass for a
  // success.
  int exit_code = -1;
  std::string output;  // the head lines (-D -) and the body
};

CurlRun curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "-D", "-", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn("/usr/bin/curl", all, ChildProcess::Output::Pipe, ChildProcess::Output::Null);
  CurlRun run;
  if (!child) return run;
  char buffer[65536];
  // The pipe is read to its end before waiting. With the order reversed, curl could block on a
  // full pipe while the test waits for it to exit.
  for (ssize_t n; (n = ::read(child->out().get(), buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  const auto status = child->wait();
  if (status && WIFEXITED(status->raw)) run.exit_code = WEXITSTATUS(status->raw);
  return run;
}

TEST_F(SourceServerTest, CurlSeesRangesAndAFileCutShortEndsItsBody) {
  write_file(dir / "a.wav", pattern(1000));
  const auto url = server.register_playback(dir / "a.wav").value();
  auto run = curl({"-H", "Range: bytes=500-2000", url});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find("HTTP/1.1 206"), std::string::npos);
  EXPECT_NE(run.output.find("Content-Range: bytes 500-999/1000"), std::string::npos);
  EXPECT_NE(run.output.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_EQ(run.output.find("Content-Type"), std::string::npos);
  run = curl({"-H", "Range: bytes=1500-1600", url});
  EXPECT_NE(run.output.find("HTTP/1.1 416"), std::string::npos);
  EXPECT_NE(run.output.find("Content-Range: bytes */1000"), std::string::npos);

  // A file that shrinks while curl reads it: the body ends short (curl exit 18).
  const std::size_t size = 64 * 1024 * 1024;
  {
    std::ofstream out(dir / "long.wav", std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    for (std::size_t i = 0; i < size / block.size(); ++i) out << block;
  }
  const auto long_url = server.register_playback(dir / "long.wav").value();
  // curl reads slowly; the file shrinks once the answer's head has arrived, so mid-body.
  auto child = ChildProcess::spawn("/usr/bin/curl", {"-sS", "-D", "-", "--max-time", "120", "--limit-rate", "20M",
                                                     "-o", "/dev/null", long_url},
                                   ChildProcess::Output::Pipe, ChildProcess::Output::Null);
  ASSERT_TRUE(child);
  std::string head;
  char buffer[4096];
  // The body goes to /dev/null, so this pipe carries just the head. The search comes before the
  // read, so the loop stops at the blank line and does not wait for more output. At 20 MiB per
  // second the 64 MiB take over three seconds, which leaves time to cut the file mid-body.
  for (ssize_t n; head.find("\r\n\r\n") == std::string::npos &&
                  (n = ::read(child->out().get(), buffer, sizeof buffer)) > 0;) {
    head.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos);
  fs::resize_file(dir / "long.wav", 1024 * 1024);
  while (::read(child->out().get(), buffer, sizeof buffer) > 0) {
  }
  const auto status = child->wait();
  ASSERT_TRUE(status && WIFEXITED(status->raw));
  run.exit_code = WEXITSTATUS(status->raw);
  EXPECT_EQ(run.exit_code, 18);
  // The same address now delivers the shortened file as a complete answer, so curl is content.
  run = curl({"-o", "/dev/null", long_url});
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(SourceServerTest, AStoppedServerRegistersNothing) {
  write_file(dir / "a.wav", pattern(10));
  const auto address = admit(dir / "a.wav");
  server.stop();
  // Registering would start a server that has not run yet, but it does not bring a stopped one
  // back.
  EXPECT_FALSE(server.register_playback(dir / "a.wav"));
  RawConnection late(address.port);
  EXPECT_FALSE(late.connected());
}

// Opens a new connection for the request, and gives 0 when the request cannot be sent.
int status_of(const Address& address) {
  RawConnection client(address.port);
  if (!client.get(address.path)) return 0;
  return client.read_response().value_or(test::RawResponse{}).status;
}

// A token serves the file that was admitted, nothing that takes its path
// later: a link to another file, a file renamed over it, or a FIFO, which
// must not hold up the server's one I/O thread either.
TEST_F(SourceServerTest, ATokenServesOnlyTheFileItAdmitted) {
  write_file(dir / "secret.txt", "another user's notes");
  // Each swap leaves something else at the admitted path. The replacement is written beside it and
  // renamed over it, because writing to the path directly would keep the same file and change just
  // its content.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> swap;
  } cases[] = {
      {"link", [&](const fs::path& p) { fs::remove(p), fs::create_symlink(dir / "secret.txt", p); }},
      {"replaced", [&](const fs::path& p) { write_file(dir / "other.wav", "other"), fs::rename(dir / "other.wav", p); }},
      {"fifo", [&](const fs::path& p) { fs::remove(p), ::mkfifo(p.c_str(), 0600); }},
      {"directory", [&](const fs::path& p) { fs::remove(p), fs::create_directory(p); }},
  };
  write_file(dir / "kept.wav", "kept");
  const auto kept = admit(dir / "kept.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".wav");
    write_file(path, "admitted");
    const auto address = admit(path);
    // Shows that the token worked, so the 404 after the swap can come from the swap alone.
    ASSERT_EQ(status_of(address), 200);
    c.swap(path);
    test::LogCapture logs;
    EXPECT_EQ(status_of(address), 404);
    EXPECT_TRUE(logs.contains("[task][source] playback_read_failed error="));
    // A request for an untouched file would get no answer here if opening the FIFO had blocked the
    // I/O thread.
    EXPECT_EQ(status_of(kept), 200) << "the server goes on serving";
  }
}

// A link admitted as such keeps working: it is resolved once, when admitted.
TEST_F(SourceServerTest, AnAdmittedLinkServesTheFileItPointedTo) {
  write_file(dir / "real.wav", "real");
  // The link is there before the registration, unlike the "link" case above, where it takes the
  // place of an admitted file.
  fs::create_symlink(dir / "real.wav", dir / "link.wav");
  const auto address = admit(dir / "link.wav");
  RawConnection client(address.port);
  ASSERT_TRUE(client.get(address.path));
  EXPECT_EQ(client.read_response().value_or(test::RawResponse{}).body, "real");
  EXPECT_FALSE(server.register_playback(dir)) << "only regular files are admitted";
}

// Deleting a record withdraws its addresses, not those of other records.
TEST_F(SourceServerTest, RevokedTokensStopServing) {
  write_file(dir / "a.wav", "a");
  const auto first = split(server.register_playback(dir / "a.wav", "task-1").value());
  const auto second = split(server.register_playback(dir / "a.wav", "task-1").value());
  const auto other = split(server.register_playback(dir / "a.wav", "task-2").value());
  server.revoke("task-1");
  EXPECT_EQ(status_of(first), 404);
  EXPECT_EQ(status_of(second), 404);
  // The file is the same for all three addresses, so this shows that revoking goes by owner and
  // not by path.
  EXPECT_EQ(status_of(other), 200);
}

// Opening records all day asks for an address each time: what stays is a
// few per record, the newest, and a deleted record's none.
TEST_F(SourceServerTest, ARecordKeepsOnlyItsNewestAddresses) {
  write_file(dir / "a.wav", "a");
  constexpr std::size_t kept = SourceServer::kTokensKeptPerOwner;
  std::vector<Address> opened;
  for (int i = 0; i < 1000; ++i) opened.push_back(split(server.register_playback(dir / "a.wav", "task-1").value()));
  const auto other = split(server.register_playback(dir / "a.wav", "task-2").value());
  const auto unowned = admit(dir / "a.wav");
  // The two beyond the limit are the token of task-2 and the one without an owner.
  EXPECT_EQ(server.admitted_tokens(), kept + 2);
  EXPECT_EQ(status_of(opened.front()), 404);
  // This is the newest address that was dropped. If the limit were 4, index 995 would be gone and
  // 996 to 999 would still work, which the loop below checks.
  EXPECT_EQ(status_of(opened[opened.size() - kept - 1]), 404);
  for (std::size_t i = opened.size() - kept; i < opened.size(); ++i) EXPECT_EQ(status_of(opened[i]), 200) << i;
  EXPECT_EQ(status_of(other), 200);
  EXPECT_EQ(status_of(unowned), 200);
  server.revoke("task-1");
  EXPECT_EQ(server.admitted_tokens(), 2u);
  EXPECT_EQ(status_of(opened.back()), 404);
  // A record opened again after its delete was withdrawn gets a working address.
  EXPECT_EQ(status_of(split(server.register_playback(dir / "a.wav", "task-1").value())), 200);
}

// Another account's connections are closed before anything is read.
TEST_F(SourceServerTest, ClosesConnectionsOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  write_file(dir / "a.wav", "a");
  const auto address = admit(dir / "a.wav");
  test::OtherUserConnections stranger(address.port, 20, 60);
  // Opening succeeds even for a stranger, because the kernel completes the handshake before the
  // server can look at the peer. The refusal shows as all 20 connections being closed afterwards.
  ASSERT_EQ(stranger.next("open"), 20);
  EXPECT_EQ(stranger.next("closed"), 20);
  EXPECT_EQ(status_of(address), 200);
}

}  // namespace
}  // namespace pmx::task
