/*
 * Checks the base address normaliser against a hand-written table, and the HTTP URL parser against
 * Node on generated input. In the table, nullopt means the typed address is refused. The second
 * test joins random parts into addresses, passes them to a Node child process through a JSON file
 * in a scratch directory, and compares the answers index by index.
 */
#include "ai_content/normalize_url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::ai_content {
namespace {

TEST(NormalizeUrl, BaseAddressTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  HTTPS://API.Example.COM:443/v1//  ", "https://api.example.com/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:80/", "http://localhost"},
      {"https://api.deepseek.com", "https://api.deepseek.com"},
      {"https://h/a/./b/../c/", "https://h/a/c"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/v1 beta", "https://h/v1%20beta"},
      {"https://h/路径", "https://h/%E8%B7%AF%E5%BE%84"},
      {"https://Bücher.example/v1", "https://xn--bcher-kva.example/v1"},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080"},
      {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]"},
      {"\xE3\x80\x80https://h/v1\xE3\x80\x80", "https://h/v1"},  // ideographic spaces
      {"https:h/v1", "https://h/v1"},
      {"https:////h/v1", "https://h/v1"},
      {"https://h:/v1", "https://h/v1"},
      {"https://api.example.com/v1/chat/completions/", std::nullopt},
      {"https://api.example.com/chat/completions", std::nullopt},
      {"https://@h", std::nullopt},
      {"https://u@h", std::nullopt},
      {"https://u:p@h/v1", std::nullopt},
      {"https://h/%7B", std::nullopt},
      {"https://h/%3cx", std::nullopt},
      {"https://h/{x}", std::nullopt},
      {"https://h\\v1", std::nullopt},
      {"https://h/\tv1", std::nullopt},
      {"https://h/\xC2\x80x", std::nullopt},
      {"https://h/\xC2\x85", "https://h"},  // NEL is white space: trimmed first
      {"ftp://h/v1", std::nullopt},
      {"ftp:", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"h/v1", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"https://h/v1?x=1", std::nullopt},
      {"https://h/v1#top", std::nullopt},
      {"https://h:99999", std::nullopt},
      {"https://h:8a", std::nullopt},
      {"http://256.1.1.1", std::nullopt},
      {"http://[1::2::3]", std::nullopt},
      {"https://exa mple.com", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(normalize_url(typed), expected) << typed;
}

// Our URL parser against Node's WHATWG `URL` on generated http(s) addresses.
TEST(NormalizeUrl, ParserAgreesWithNodeOnGeneratedAddresses) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> schemes = {"http://", "https://", "HTTP://", "hTTps:", "https:///", "http:\\\\"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.com", "a.b.c", "localhost", "127.0.0.1", "0x7f.0.0.1", "0177.1", "1.2.3", "4294967295",
      "4294967296", "1.2.3.256", "[::1]", "[1:2:3:4:5:6:7:8]", "[::ffff:192.168.0.1]", "[1::]", "[0:0:1:0:0:0:0:1]",
      "xn--bcher-kva.de", "bücher.de", "ÉCOLE.fr", "a%2Eb.com", "ex%41mple.com", "1.2.3.4.", "foo.0x", "foo.09",
      "-lead.com", "a..b", "%zz.com", "a_b.com", "日本.jp"};
  // 65535 is the highest valid port and 65536 the first invalid one.
  const std::vector<std::string> ports = {"", ":80", ":443", ":8080", ":", ":0", ":65535", ":65536", ":08"};
  const std::vector<std::string> paths = {"",      "/",        "/v1",      "/v1/",      "//v1",      "/a/./b",
                                          "/a/../b", "/../x",  "/%2e/x",   "/a/%2E%2e", "/sp ace",   "/é",
                                          "/a\"b", "/a`b",     "/%41",     "/a/b/..",   "/a;b=c",    "/~u"};
  // The seed is fixed, so running the same build again produces the same addresses and a failure
  // can be repeated.
  std::mt19937 rng(20261217);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> inputs;
  for (int i = 0; i < 1200; ++i) inputs.push_back(pick(schemes) + pick(hosts) + pick(ports) + pick(paths));

  const pmx::test::ScratchDir dir("url");
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Node opens it.
    std::ofstream(dir / "in.json") << nlohmann::json(inputs).dump();
  }
  // Node writes null both when URL throws and when the scheme is not http or https. The script
  // uses only single quotes because the shell command wraps it in double quotes. With node -e,
  // argv[1] is the first argument after the script.
  const std::string script =
      "const fs=require('fs');const a=JSON.parse(fs.readFileSync(process.argv[1]));"
      "fs.writeFileSync(process.argv[2],JSON.stringify(a.map(x=>{try{const u=new URL(x);"
      "return (u.protocol==='http:'||u.protocol==='https:')?u.href:null}catch(e){return null}})));";
  const std::string command = "node -e \"" + script + "\" " + (dir / "in.json").string() + " " +
                              (dir / "out.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "out.json");
  const auto expected = nlohmann::json::parse(in);
  ASSERT_EQ(expected.size(), inputs.size());
  int accepted = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = net::parse_http_url(inputs[i]);
    if (expected[i].is_null()) {
      // The message is built only when the check fails, and then ours holds a value, so href() can
      // be called.
      EXPECT_FALSE(ours.has_value()) << inputs[i] << " → " << ours->href();
    } else {
      ++accepted;
      ASSERT_TRUE(ours.has_value()) << inputs[i] << " → " << expected[i];
      EXPECT_EQ(ours->href(), expected[i].get<std::string>()) << inputs[i];
    }
  }
  // Without this floor the test could pass with nearly every address refused by both sides, having
  // compared hardly any href.
  EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace pmx::ai_content
