#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <string>

#include "shell/embedded_file.hpp"

namespace pmx::shell {
namespace {

TEST(NavigationPolicyTest, AdmitsTheFrameOriginExactlyAndOnlyInFrames) {
  const NavigationPolicy policy({"https://open.weixin.qq.com"});
  struct Case {
    const char* uri;
    bool frame;  // a frame inside our page may show it
    bool top;    // the top frame may show it
  } cases[] = {
      {"pelmarotix://localhost/", true, true},
      {"pelmarotix://localhost/assets/wechat-login-x.html#%7B%7D", true, true},
      {"about:blank", true, false},
      {"about:srcdoc", true, false},
      {"about:config", false, false},
      {"https://open.weixin.qq.com/connect/qrconnect?appid=wx&state=s", true, false},
      {"https://OPEN.Weixin.qq.com:443/connect/qrconnect", true, false},  // same origin, other spelling
      {"HTTPS://open.weixin.qq.com", true, false},
      {"http://open.weixin.qq.com/connect/qrconnect", false, false},   // other scheme
      {"https://open.weixin.qq.com:8443/connect", false, false},       // other port
      {"https://open.weixin.qq.com.example.org/", false, false},       // a longer host
      {"https://open.weixin.qq.com@example.org/", false, false},       // the origin as user information
      {"https://user@open.weixin.qq.com/", false, false},
      {"https://weixin.qq.com/", false, false},
      {"https://example.com/away", false, false},
      {"pelmarotix://localhost.example.org/", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(policy.allows_navigation(c.uri), c.frame);
    EXPECT_EQ(policy.allows_response(c.uri, false), c.frame);
    EXPECT_EQ(policy.allows_response(c.uri, true), c.top);
  }
}

TEST(NavigationPolicyTest, WithoutFrameOriginsAdmitsOnlyOurPages) {
  const NavigationPolicy policy;
  EXPECT_TRUE(policy.allows_navigation("pelmarotix://localhost/settings"));
  EXPECT_FALSE(policy.allows_navigation("https://open.weixin.qq.com/connect/qrconnect"));
  EXPECT_FALSE(policy.allows_response("https://open.weixin.qq.com/connect/qrconnect", false));
}

TEST(NavigationPolicyTest, KeepsOnlyBareOrigins) {
  const NavigationPolicy policy({"https://open.weixin.qq.com/", "HTTP://127.0.0.1:8080", "https://a.example/path", "https://d.example?x", "https://e.example#f",
                                 "https://user@b.example", "*", "", "ftp://c.example"});
  EXPECT_EQ(policy.frame_origins(), (std::vector<std::string>{"https://open.weixin.qq.com", "http://127.0.0.1:8080"}));
}

// The build names the widget's frame origin once; the window admits exactly
// what the sign-in page's own policy lets it frame, and a test run replaces it.
TEST(NavigationPolicyTest, TakesTheFrameOriginFromTheInterfaceBuild) {
  const AssetTable assets(generated::web_assets());
  const auto built = NavigationPolicy::for_interface(assets, nullptr).frame_origins();
  ASSERT_EQ(built.size(), 1u);
  std::string page;
  for (const auto& file : assets.files()) {
    if (file.path.starts_with("/assets/wechat-login-") && file.path.ends_with(".html")) page = *decompress(file);
  }
  // The text after "frame-src " up to the directive's end.
  const auto at = page.find("frame-src ");
  ASSERT_NE(at, std::string::npos);
  const auto from = at + std::string_view("frame-src ").size();
  const auto frame_src = page.substr(from, page.find_first_of(";\"", from) - from);
  ASSERT_FALSE(frame_src.empty());
  EXPECT_EQ(built[0], frame_src);

  EXPECT_EQ(NavigationPolicy::for_interface(assets, "http://127.0.0.1:4321").frame_origins(),
            (std::vector<std::string>{"http://127.0.0.1:4321"}));
  EXPECT_EQ(NavigationPolicy::for_interface(assets, "").frame_origins(), built);
}

// The page's policy, read back as directives: what a script that got into
// the page could load or reach.
TEST(NavigationPolicyTest, ThePagePolicyAdmitsOnlyOurSchemeOurLoopbackServersAndTheFrameOrigin) {
  const auto policy = NavigationPolicy({"https://open.weixin.qq.com"})
                          .page_policy({}, {loopback_origin(41234), loopback_origin(36158)});
  std::map<std::string, std::vector<std::string>> directives;
  std::istringstream entries(policy);
  for (std::string entry; std::getline(entries, entry, ';');) {
    std::istringstream words(entry);
    std::string name;
    words >> name;
    auto& sources = directives[name];
    for (std::string source; words >> source;) sources.push_back(source);
  }
  const auto has = [&](const std::string& directive, const std::string& source) {
    const auto& s = directives[directive];
    return std::find(s.begin(), s.end(), source) != s.end();
  };
  EXPECT_EQ(directives["default-src"], std::vector<std::string>{"'none'"});
  EXPECT_EQ(directives["script-src"], std::vector<std::string>{"'self'"});
  // The page's own inline script, by its hash alone: never 'unsafe-inline'.
  EXPECT_NE(NavigationPolicy(std::vector<std::string>{}).page_policy({"'sha256-abc='"}).find("script-src 'self' 'sha256-abc=';"), std::string::npos);
  EXPECT_TRUE(has("frame-src", "https://open.weixin.qq.com"));
  // Our servers' ports, each exactly: another account's listener on any other port is out of reach.
  EXPECT_EQ(directives["connect-src"],
            (std::vector<std::string>{"'self'", "http://127.0.0.1:41234", "http://127.0.0.1:36158", "https://open.weixin.qq.com"}));
  EXPECT_EQ(directives["media-src"],
            (std::vector<std::string>{"'self'", "blob:", "http://127.0.0.1:41234", "http://127.0.0.1:36158"}));
  EXPECT_EQ(policy.find(":*"), std::string::npos);
  // A test run's own servers, named exactly; nothing else from the list.
  EXPECT_EQ(loopback_origins("http://127.0.0.1:4000 http://127.0.0.1:* http://127.0.0.2:80 https://127.0.0.1:1 "
                             "http://127.0.0.1:5000/x  http://user@127.0.0.1:6000 http://127.0.0.1:7000"),
            (std::vector<std::string>{"http://127.0.0.1:4000", "http://127.0.0.1:7000"}));
  EXPECT_TRUE(has("img-src", "data:") && has("img-src", "blob:"));
  for (const auto& [name, sources] : directives) {
    for (const auto& source : sources) {
      // Never a whole scheme or any host.
      EXPECT_TRUE(source != "*" && source != "http:" && source != "https:" && source != "'unsafe-eval'") << name << " " << source;
    }
  }
  EXPECT_EQ(directives["object-src"], std::vector<std::string>{"'none'"});
  EXPECT_EQ(directives["base-uri"], std::vector<std::string>{"'none'"});
}

}  // namespace
}  // namespace pmx::shell
