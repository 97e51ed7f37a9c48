/*
 * Runs the API client against a scripted loopback server and checks what it sends, how it sorts
 * replies into success, Server, Unauthorized, Decode or Transport, and what it logs. A test
 * scripts paths on FakeService, builds a client through account() or analytics(), calls it and
 * inspects the result or the recorded requests. The two kinds of client differ: the tests expect a
 * size limit and strict UTF-8 from the analytics one. A further group sends service errors through
 * the real log facility and reads back the log file and its export, so that redaction and
 * shortening are checked on the final text.
 */
#include "auth/api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/error.hpp"
#include "common/json_reader.hpp"
#include "diagnostics/diagnostics.hpp"
#include "support/log_capture.hpp"
#include "support/net/loopback_server.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::auth {

struct Profile {
  std::string name;
};

}  // namespace pmx::auth

// Has to stand before the first get_bearer<Profile> or post_public<Profile>: a specialization must
// be declared before a use would instantiate the primary template.
template <>
struct pmx::json::Traits<pmx::auth::Profile> {
  static Read<pmx::auth::Profile> read(const Json& v) {
    pmx::auth::Profile out;
    RecordReader r(v, "Profile");
    // A missing or non-string name makes the read fail, while keys not asked for are tolerated:
    // the reply for /v1/me below carries "extra" and still decodes.
    r.required("name", out.name);
    return r.finish(std::move(out));
  }
};

namespace pmx::auth {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;
using Kind = ApiClientError::Kind;

// Answers each path with its scripted reply.
class FakeService {
 public:
  FakeService()
      : server_([this](const RecordedRequest& r) {
          // The handler runs while the test may still be adding replies, so lookup and copy both
          // happen under the lock. Unscripted paths get a 404 with an empty body.
          std::lock_guard lock(mutex_);
          auto it = replies_.find(r.target);
          return it == replies_.end() ? ScriptedReply::json(404, "") : it->second;
        }) {}

  void on(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  void on(const std::string& path, int status, std::string body) { on(path, ScriptedReply::json(status, std::move(body))); }
  std::string base() const { return server_.base_url(); }
  LoopbackServer& server() { return server_; }

 private:
  // Declared before server_, whose handler uses both members: they are built before the server
  // starts and destroyed after it has gone.
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  LoopbackServer server_;
};

std::shared_ptr<ApiClient> account(const std::string& base, ApiClientTimeouts t = ApiClient::account_timeouts()) {
  auto made = ApiClient::create(base, t);
  EXPECT_TRUE(made.has_value());
  return *made;
}
// The counterpart of account() for the client with the reply limit. Tests of limits and of refused
// redirects use this one.
std::shared_ptr<ApiClient> analytics(const std::string& base,
                                     ApiClientTimeouts t = ApiClient::analytics_timeouts()) {
  auto made = ApiClient::for_analytics(base, t);
  EXPECT_TRUE(made.has_value());
  return *made;
}

TEST(ApiClientUrl, JoinsWithExactlyOneSlash) {
  FakeService service;
  service.on("/p", 200, R"({"code":0})");
  // The surplus slashes at the end of the base are dropped when the client is created, as are
  // those at the start of the path when they are joined.
  const auto client = account(service.base() + "///");
  EXPECT_EQ(client->base_address(), service.base());
  EXPECT_EQ(client->url_for("//p"), service.base() + "/p");
  EXPECT_EQ(client->url_for("v1/auth/email-login"), client->url_for("/v1/auth/email-login"));
  ASSERT_TRUE(client->post_public("//p", Json::object()).has_value());
  // Looks at the request as the server received it, which shows that sending uses the same joining
  // as url_for.
  EXPECT_EQ(service.server().requests().at(0).target, "/p");
}

TEST(ApiClientRequests, SendUserAgentJsonBodyAndAuthorization) {
  FakeService service;
  service.on("/v1/me", 200, R"({"code":"0","data":{"name":"Ada","extra":1}})");
  service.on("/v1/post", 200, R"({"code":"000000"})");
  const auto client = account(service.base());

  // The scheme is given in capitals on purpose; the header checked below has to read "Bearer tok".
  auto profile = client->get_bearer<Profile>("/v1/me", "BEARER", "tok");
  ASSERT_TRUE(profile.has_value()) << profile.error().debug();
  EXPECT_EQ(profile->name, "Ada");
  ASSERT_TRUE(client->post_bearer("/v1/post", "Token", "t2", Json{{"b", 1}, {"a", "x"}}).has_value());
  ASSERT_TRUE(client->post_public("/v1/post", Json{{"z", true}}).has_value());

  const auto seen = service.server().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("user-agent"), "pelmarotix/0.5.1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("authorization"), "Token t2");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  // Compared as text: the keys keep the order in which they were given, b before a, and there is
  // no added white space.
  EXPECT_EQ(seen[1].body, R"({"b":1,"a":"x"})");
  // A public call must not carry the token of the bearer call made just before on the same client.
  EXPECT_FALSE(seen[2].header("authorization").has_value());
}

TEST(ApiClientHelpers, BearerValueSuccessCodesAndStatusMessages) {
  // "bearer" in any mix of cases is written as "Bearer", and other schemes pass through unchanged.
  // The whole word is compared, not its start, which is why "bearers" stays as it is.
  EXPECT_EQ(bearer_auth_value("bearer", "t").value, "Bearer t");
  EXPECT_EQ(bearer_auth_value("BeArEr", "t").value, "Bearer t");
  EXPECT_TRUE(bearer_auth_value("Bearer", "t").sensitive);
  EXPECT_EQ(bearer_auth_value("Token", "t").value, "Token t");
  EXPECT_EQ(bearer_auth_value("bearers", "t").value, "bearers t");

  // White space around the code is trimmed and the rest must then be exactly "0" or "000000". It
  // is not read as a number, so "00" and "+0" are no success although their value is zero.
  for (const char* ok : {"0", "000000", " 000000 ", "\t0\n"}) EXPECT_TRUE(is_success_code(ok)) << ok;
  for (const char* no : {"00", "0.0", "+0", "", "1", "0000000"}) EXPECT_FALSE(is_success_code(no)) << no;

  EXPECT_EQ(http_status_error_message(503, "  "), "服务端 HTTP 状态异常 status=503");
  // A blank message does not win over a filled error field; the text taken from there is trimmed,
  // so " busy " gives "busy".
  EXPECT_EQ(http_status_error_message(500, R"({"code":0,"message":"  ","error":" busy "})"),
            "服务端 HTTP 状态异常 status=500 message=busy");
  EXPECT_EQ(http_status_error_message(500, R"({"title":"T","detail":7})"), "服务端 HTTP 状态异常 status=500 message=T");
  // JSON without a usable message field is quoted as it came, like a body that is not JSON.
  EXPECT_EQ(http_status_error_message(500, R"([1,2])"), "服务端 HTTP 状态异常 status=500 message=[1,2]");
  const std::string page = "<html>" + std::string(600, 'x');
  // The page has 606 characters, of which the first 300 are kept.
  EXPECT_EQ(http_status_error_message(502, page), "服务端 HTTP 状态异常 status=502 message=" + page.substr(0, 300));
  // Characters, not bytes: 400 three-byte characters give the first 300 of them.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "错";
  // 300 characters of three bytes each are 900 bytes. A cut at 300 bytes would leave 100
  // characters.
  EXPECT_EQ(http_status_error_message(502, wide), "服务端 HTTP 状态异常 status=502 message=" + wide.substr(0, 900));

  EXPECT_FALSE(parse_server_error_from_body("not json").has_value());
  // A success code is no error, so the parser returns nothing, just as for a body it cannot parse.
  EXPECT_FALSE(parse_server_error_from_body(R"({"code":"000000"})").has_value());
  const auto unauthorized = parse_server_error_from_body(R"({"code":" 110003 "})");
  ASSERT_TRUE(unauthorized.has_value());
  EXPECT_EQ(unauthorized->kind(), Kind::Unauthorized);
}

TEST(ApiClientError, CodesMessagesAndDebugForm) {
  // The code is trimmed but the message is kept to the letter, spaces included. The debug form
  // below shows both.
  const auto server = ApiClientError::server(" 200003 ", " spaced ");
  EXPECT_EQ(server.kind(), Kind::Server);
  EXPECT_EQ(server.server_code(), "200003");
  EXPECT_EQ(server.server_message(), " spaced ");
  // code() is the program's own code for this kind of failure, and message() the text for the
  // user; what the service sent stays in server_code() and server_message().
  EXPECT_EQ(server.code(), "401002");
  EXPECT_EQ(server.message(), "服务暂时不可用，请稍后重试");
  EXPECT_EQ(server.debug(), R"(Server { code: "200003", message: " spaced " })");
  // The factory for server errors turns codes that reject the token into Unauthorized, so callers
  // need not know those codes.
  EXPECT_EQ(ApiClientError::server("120003").kind(), Kind::Unauthorized);
  EXPECT_EQ(ApiClientError::unauthorized().code(), "401001");
  EXPECT_EQ(ApiClientError::unauthorized().message(), "登录已失效，请重新登录");
  const auto transport = ApiClientError::transport("boom", TransportCause::HttpStatus);
  EXPECT_EQ(transport.code(), "401003");
  EXPECT_EQ(transport.message(), "无法连接服务器，请检查网络后重试");
  EXPECT_EQ(transport.debug(), R"(Transport { detail: "boom", cause: HttpStatus })");
  EXPECT_EQ(ApiClientError::decode("d").code(), "401004");
  EXPECT_EQ(ApiClientError::decode("d").message(), "服务器响应异常，请稍后重试");
  // The index is cast to TransportCause, so this list has to follow the order of the enum's
  // values. A cause inserted in the middle shifts the names after it.
  const char* names[] = {"dns", "connect", "tls", "request", "timeout", "body", "http_status", "init"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(transport_cause_name(static_cast<TransportCause>(i)), names[i]);
}

struct ReplyCase {
  std::string name;
  int status;
  std::string body;
  // Decides which of the following fields are compared: Unauthorized has nothing more to check, so
  // its rows leave the code empty.
  Kind kind;
  std::string code_or_detail;  // Server: the code; Transport/Decode: detail prefix
  std::string server_message = {};
};

TEST(ApiClientReplies, StatusAndEnvelopeDecideTheOutcome) {
  // The rows show an order of precedence. HTTP 401 wins over whatever the body says. For other
  // statuses an error code in the envelope decides, even under HTTP 500. An envelope that reports
  // success under HTTP 500 does not make the call succeed: the status is reported as a Transport
  // failure. Numeric codes are turned into text, 200003 into "200003" and 1.5 into "1.5".
  const ReplyCase cases[] = {
      {"string_00_is_server", 200, R"({"code":"00","message":"m"})", Kind::Server, "00", "m"},
      {"number_code", 200, R"({"code":200003})", Kind::Server, "200003", ""},
      {"float_code", 200, R"({"code":1.5})", Kind::Server, "1.5", ""},
      {"null_code", 200, R"({"code":null})", Kind::Decode, "解析服务端响应失败: "},
      {"true_code", 200, R"({"code":true})", Kind::Decode, "解析服务端响应失败: 服务端响应 code 类型无效"},
      {"empty_body", 200, "", Kind::Decode, "解析服务端响应失败: "},
      {"duplicate_key", 200, R"({"code":0,"code":1})", Kind::Decode, "解析服务端响应失败: "},
      {"token_rejected_120003", 200, R"({"code":"120003"})", Kind::Unauthorized, ""},
      {"token_rejected_110003", 200, R"({"code":110003})", Kind::Unauthorized, ""},
      {"http_401_any_body", 401, R"({"code":"200003","message":"x"})", Kind::Unauthorized, ""},
      {"http_500_envelope", 500, R"({"code":"200003","message":"m"})", Kind::Server, "200003", "m"},
      {"http_500_success_envelope", 500, R"({"code":0,"error":" busy "})", Kind::Transport,
       "服务端 HTTP 状态异常 status=500 message=busy"},
      {"http_503_empty", 503, "", Kind::Transport, "服务端 HTTP 状态异常 status=503"},
      {"redirect_not_followed", 302, "", Kind::Transport, "服务端 HTTP 状态异常 status=302"},
  };
  FakeService service;
  // The case name doubles as the path, so names must be unique and usable in a URL.
  for (const auto& c : cases) service.on("/" + c.name, c.status, c.body);
  const auto client = analytics(service.base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = client->post_public("/" + c.name, Json::object());
    ASSERT_FALSE(result.has_value());
    const auto& e = result.error();
    EXPECT_EQ(e.kind(), c.kind) << e.debug();
    if (c.kind == Kind::Server) {
      EXPECT_EQ(e.server_code(), c.code_or_detail);
      EXPECT_EQ(e.server_message(), c.server_message);
    } else if (c.kind != Kind::Unauthorized) {
      // Only the start is compared, because a Decode detail may go on with the JSON reader's own
      // words.
      EXPECT_THAT(e.detail(), ::testing::StartsWith(c.code_or_detail));
    }
    if (c.kind == Kind::Transport) {
      EXPECT_EQ(e.cause(), TransportCause::HttpStatus);
      // Status messages are written by the client in full, so here the whole text must match,
      // beyond the prefix checked above.
      EXPECT_EQ(e.detail(), c.code_or_detail);
    }
  }
}

TEST(ApiClientReplies, DataIsDecodedIntoTheCallersType) {
  FakeService service;
  service.on("/ok-number", 200, R"({"code":0})");
  service.on("/ok-blank", 200, R"({"code":" 000000 ","data":{"name":"x"}})");
  service.on("/bad-data", 200, R"({"code":"0","data":{"name":5}})");
  const auto client = account(service.base());
  EXPECT_TRUE(client->post_public("/ok-number", Json::object()).has_value());
  // Without a data member the caller's type sees null. Json accepts that, whereas Profile further
  // down refuses it and the call ends as a Decode failure.
  auto any = client->post_public<Json>("/ok-number", Json::object());
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->is_null());
  EXPECT_EQ(client->post_public<Profile>("/ok-blank", Json::object())->name, "x");

  auto missing = client->post_public<Profile>("/ok-number", Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Decode);
  EXPECT_THAT(missing.error().detail(), ::testing::StartsWith("解析服务端响应 data 失败: "));
  auto wrong = client->post_public<Profile>("/bad-data", Json::object());
  ASSERT_FALSE(wrong.has_value());
  // The reader's message is appended to the client's prefix, so a maintainer sees which type was
  // found and which was expected.
  EXPECT_EQ(wrong.error().detail(), "解析服务端响应 data 失败: invalid type: integer `5`, expected a string");
}

TEST(ApiClientReplies, ResponseLimitAndEncoding) {
  FakeService service;
  // Makes a valid envelope of exactly the given size. The opening is 18 bytes and the closing
  // quote and brace 2, so 4096 needs 4076 letters. Sizes below 20 would wrap the unsigned
  // subtraction.
  const auto padded = [](std::size_t size) {
    std::string body = R"({"code":0,"data":")";
    body += std::string(size - body.size() - 2, 'a');
    return body + "\"}";
  };
  // The two sizes sit on either side of the limit: 4096 bytes are still accepted, 4097 are
  // refused.
  service.on("/4096", 200, padded(4096));
  service.on("/4097", 200, padded(4097));
  service.on("/401-large", 401, padded(5000));
  // The byte E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the following
  // quote breaks.
  service.on("/latin1", 200, "{\"code\":0,\"message\":\"caf\xE9\"}");
  service.on("/latin1-server", 200, "{\"code\":\"9\",\"message\":\"caf\xE9\"}");
  const auto client = analytics(service.base());
  EXPECT_TRUE(client->post_public("/4096", Json::object()).has_value());
  // The large 401 reply is reported as too large and not as Unauthorized: the limit is applied
  // before the status is looked at.
  for (const char* path : {"/4097", "/401-large"}) {
    auto r = client->post_public(path, Json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Decode);
    EXPECT_EQ(r.error().detail(), "AI response too large");
  }
  auto bad_utf8 = client->post_public("/latin1", Json::object());
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().detail(), "Invalid AI response encoding");

  // Without a limit invalid sequences are replaced, not refused.
  auto lossy = account(service.base())->post_public("/latin1-server", Json::object());
  ASSERT_FALSE(lossy.has_value());
  // The reply is still understood as a server error, with U+FFFD in place of the invalid byte.
  EXPECT_EQ(lossy.error().server_message(), "caf\uFFFD");
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A service failing each call with one of `answers` ({code, message}), each
// asked once through the account client and logged as the program logs it,
// then the logs exported: the log file's text and the export's.
struct ServiceFailure {
  // Both members are views, so the strings behind the answers must live until log_service_failures
  // returns.
  std::string_view code;
  std::string_view message;
};
std::array<std::string, 2> log_service_failures(const test::ScratchDir& dir, std::span<const ServiceFailure> answers) {
  FakeService service;
  for (std::size_t i = 0; i < answers.size(); ++i)
    service.on("/f" + std::to_string(i), 200, Json{{"code", answers[i].code}, {"message", answers[i].message}}.dump());
  const auto client = account(service.base());
  diagnostics::LogConfig config;
  config.log_dir = dir / "logs";
  config.stdout_fd = -1;
  // Takes the current sink out and keeps it, so that init_logging can install the file sink and
  // the tests that follow get their own sink back.
  auto previous = log::set_sink(nullptr);
  EXPECT_TRUE(diagnostics::init_logging(config).has_value());
  // One request after the other, so the records stand in the file in the order of the answers and
  // tests can match line i with answer i.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto r = client->post_public("/f" + std::to_string(i), Json::object());
    EXPECT_FALSE(r.has_value());
    // Reading error() of a result that holds a value is undefined. The function returns a value,
    // so ASSERT macros cannot be used to leave it, and the loop goes on with the next answer.
    if (r.has_value()) continue;
    EXPECT_EQ(r.error().kind(), Kind::Server) << "answer " << i;
    (void)AuthError::from(std::move(r.error()));  // logs the service's failure
  }
  log::set_sink(std::move(previous));  // closes the file
  EXPECT_TRUE(diagnostics::write_logs(dir / "logs", dir / "export.txt").has_value());
  return {slurp(dir / "logs" / "pelmarotix.log"), slurp(dir / "export.txt")};
}

// A service's error message as the account client logs it (the debug form
// of the error, quoted and escaped), written by the program's log facility
// and exported: no secret the service wrote reaches the file or the export,
// in whatever spelling, and ordinary words stay readable.
TEST(ApiClientReplies, NoSecretInAServiceMessageReachesTheLogOrItsExport) {
  // Some secrets are given as a shared beginning, so that one search covers several:
  // "sig-secret-1" finds 10, 11 and 12, and "-secret-1" finds the three session values of its row.
  const struct {
    std::string message;
    std::string_view secret;
  } cases[] = {
      {"login failed: password\t=\ttab-secret-1; retry", "tab-secret-1"},
      {"{\"password\":\t\"tab-secret-2\"}", "tab-secret-2"},
      {"header bearer\ttab-secret-3 refused", "tab-secret-3"},
      {R"({"pass\u0077ord":"uesc-secret-4"})", "uesc-secret-4"},
      {R"({"credentials": {"user":"ann","key":"obj-secret-5"}})", "obj-secret-5"},
      {R"({"password": ["arr-secret-6"]})", "arr-secret-6"},
      {"pass=pass-secret-7", "pass-secret-7"},
      {"password: |\n  yaml-secret-8\nuser: ann", "yaml-secret-8"},
      {R"(Authorization: Digest username="ann", response="dg-secret-9")", "dg-secret-9"},
      {"GET /o?X-Amz-Signature=sig-secret-10&X-Amz-Date=1 Signature=sig-secret-11 sig=sig-secret-12", "sig-secret-1"},
      {"Authorization%3A%20Basic%20pct-secret-13", "pct-secret-13"},
      {"session_id=ses-secret-14 sid=sid-secret-15 ticket=tkt-secret-16", "-secret-1"},
      {"redirect?code=SplxlOBeZQQYbYS6WxSbIA&state=xyz", "SplxlOBeZQQ"},
      {"Your temporary password is Tmp9Secret17.", "Tmp9Secret17"},
  };
  // Words that contain "token", "pass" or "secret" as a part, and a counter with an equals sign.
  // They must come through, or redaction would make ordinary messages useless.
  constexpr std::string_view kWords = "tokenizer passage secretary token_count=512";

  test::ScratchDir dir("api-log");
  std::vector<ServiceFailure> answers;
  for (const auto& c : cases) answers.push_back({"200099", c.message});
  answers.push_back({"200099", kWords});
  const auto [written, exported] = log_service_failures(dir, answers);
  // One line for each case and one for kWords. The YAML message contains line breaks itself, so
  // this also proves that they are escaped and cannot split a record.
  ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), std::ssize(cases) + 1) << written;
  for (const auto& text : {written, exported}) {
    // A failure prints the message and the text, so the spelling that slipped through can be seen
    // at once.
    for (const auto& c : cases) EXPECT_EQ(text.find(c.secret), std::string::npos) << c.message << "\n" << text;
    EXPECT_NE(text.find(kWords), std::string::npos) << text;
  }
}

// A service's message is redacted where the failure quotes it and again
// where its record is written: the second pass leaves the first one's
// marker as it is, a model's revision stays, and an object left open in the
// message takes nothing of the record after it.
TEST(ApiClientReplies, AServiceMessageIsLoggedAsRedactedOnceWhateverItHolds) {
  const std::string messages[] = {
      "Authorization: Basic dXNlcjpwYXNz",
      "Authorization: Bearer eyAbc.123-xyz rejected",
      R"(Authorization: Digest username="ann", response="d1")",
      "no file at /resolve/dc098f45d01a4f3472cffec4d340f4878b9daf28/model.onnx",
      R"({"token": {"a":"unclosed-secret-1")",
  };
  test::ScratchDir dir("api-marker");
  std::vector<ServiceFailure> answers;
  for (const auto& message : messages) answers.push_back({"200099", message});
  const auto written = log_service_failures(dir, answers)[0];
  std::vector<std::string> lines;
  // Splits at line ends; a last piece without a newline would be left out, and the size check
  // below would notice.
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(written.substr(at, end - at));
  ASSERT_EQ(lines.size(), std::size(messages)) << written;
  // A second pass that took the marker for a value would leave its bracket behind, as in
  // "[redacted]]".
  for (const auto& line : lines) EXPECT_EQ(line.find("]]"), std::string::npos) << line;
  EXPECT_NE(lines[0].find("Basic [redacted]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Bearer [redacted] rejected"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Digest [redacted]"), std::string::npos) << lines[2];
  // The long hexadecimal revision looks much like a key, but it has to stay readable in the path.
  EXPECT_NE(lines[3].find("/resolve/dc098f45d01a4f3472cffec4d340f4878b9daf28/model.onnx"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4].find("unclosed-secret-1"), std::string::npos) << lines[4];
  // What the record says after the message is the same as for a closed one.
  const auto tail = [](const std::string& line) { return line.substr(line.rfind("[redacted]") + 10); };
  // The brace opened in the last message is not closed there. If redaction ran on to find its end,
  // it would swallow the closing part of the record, and the two tails would differ.
  EXPECT_EQ(tail(lines[4]), tail(lines[0])) << lines[4] << "\n" << lines[0];
}

// One quoted field of a logged debug form, as `Server { code: "…", … }`
// writes it: the text it shows (escapes undone) and the count of what its
// cut note says was left out (none when the field is whole).
struct LoggedField {
  std::string shown;
  std::optional<std::uint64_t> left_out;
  // Stays false when the name is absent and also when the closing quote is lacking, as on a line
  // that was cut off.
  bool found = false;
};
LoggedField logged_field(std::string_view line, std::string_view name) {
  LoggedField field;
  const auto at = line.find(std::string(name) + ": \"");
  if (at == std::string_view::npos) return field;
  // Skips the name and the three characters of the colon, space and opening quote. For "code" the
  // text starts 7 characters after the match.
  std::size_t i = at + name.size() + 3;
  for (; i < line.size() && line[i] != '"'; ++i) {
    // Drops the backslash and keeps the character after it, so an escaped quote does not end the
    // field. This undoes escaped quotes and backslashes; an escaped line break would come out as
    // the letter n.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    field.shown += line[i];
  }
  field.found = i < line.size();
  static const std::string kOpen = " [\u2026 ";
  static const std::string kClose = " bytes left out]";
  // Searched from the end, since the note is the last thing in the field and the text before it
  // might contain the same characters.
  const auto open = field.shown.rfind(kOpen);
  if (open != std::string::npos && field.shown.ends_with(kClose)) {
    std::string digits;
    // The count is written with commas between groups of digits, which are left out before it is
    // converted.
    for (char c : field.shown.substr(open + kOpen.size(), field.shown.size() - kClose.size() - open - kOpen.size()))
      if (c != ',') digits += c;
    // stoull throws when there are no digits, so the count is converted only after this check.
    // Otherwise left_out stays empty and the test reports it.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      field.left_out = std::stoull(digits);
    // Removes the note from the shown text, so that its length can be added to the count.
    field.shown.resize(open);
  }
  return field;
}

// A service answering with an error of megabytes: the logged line shows the
// start of each field and says truly how much of that field was left out,
// the count itself never taken for a secret, and the line is not cut again
// (which would lose the field's own note).
TEST(ApiClientReplies, AHugeServiceErrorIsLoggedWithATrueCountOfWhatWasCut) {
  // Repeats whole units until the size is reached, so the result can be slightly longer: 1,048,576
  // bytes of "word " become 1,048,580. The tests therefore compare with the string's real size.
  const auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
  };
  const struct {
    std::string name;
    std::string code;
    std::string message;
    bool secrets = false;  // redacted as it is shown: only the count is checked
  } cases[] = {
      {"1 MB of words", "E1001", repeat("word ", 1 << 20)},
      {"16 MB of words", "E1001", repeat("word ", 16 << 20)},
      {"1 MB of quotes and backslashes", "E1001", repeat("say \"a\\b\" ", 1 << 20)},
      {"a code of 1 MB too", repeat("E1001 ", 1 << 20), repeat("word ", 1 << 20)},
      {"16 MB of keys", "E1001", repeat("key sk-proj-T3BlbkFJa8Xq2Lm9Zr4Vt7Wc1Ns6Pd0Hy ", 16 << 20), true},
  };

  test::ScratchDir dir("api-cut");
  std::vector<ServiceFailure> answers;
  for (const auto& c : cases) answers.push_back({c.code, c.message});
  for (const auto& text : log_service_failures(dir, answers)) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string_view line(text.data() + at, end - at);
      // Keeps the records of the service failures and skips other lines the text may have, so that
      // line i belongs to case i.
      if (line.find("[api][remote] failed") != std::string_view::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.name);
      const auto line = lines[i];
      // The message is the last field, so an uncut record ends with its closing quote and the
      // brace of the debug form.
      EXPECT_TRUE(line.ends_with("\" }")) << "the line was cut again: …" << line.substr(line.size() - 120);
      if (!c.secrets) {
        // Nothing in these cases is secret. A marker here would mean that words, or the digits of
        // the count, had been taken for one.
        EXPECT_EQ(line.find("[redacted]"), std::string_view::npos) << line.substr(line.size() - 120);
      }
      // The long code ends in a space, which the client trims. Comparing with the untrimmed text
      // would make the count wrong by one.
      const std::string code = ApiClientError::server(c.code).server_code();  // as the client trims it
      for (const auto& [name, original] :
           {std::pair{"code", std::string_view(code)}, std::pair{"message", std::string_view(c.message)}}) {
        SCOPED_TRACE(name);
        const auto field = logged_field(line, name);
        ASSERT_TRUE(field.found) << line.substr(0, 200);
        if (c.secrets && name == std::string_view("message")) {
          EXPECT_EQ(field.shown.find("sk-proj"), std::string::npos);
          ASSERT_TRUE(field.left_out.has_value()) << line.substr(line.size() - 120);
          // The markers have another length than the keys they replace, so shown text and count
          // need not add up to the original. The count is only held between half and the whole of
          // it.
          EXPECT_GT(*field.left_out, original.size() / 2);
          EXPECT_LT(*field.left_out, original.size());
          continue;
        }
        EXPECT_TRUE(original.starts_with(field.shown)) << field.shown.substr(0, 80);
        // Separates the short code of 5 bytes, which must appear whole and without a note, from
        // the fields of a megabyte and more.
        if (original.size() < 1000) {
          EXPECT_EQ(field.shown, original);
          EXPECT_FALSE(field.left_out.has_value());
        } else {
          EXPECT_GE(field.shown.size(), 4096u);  // a useful start of it stays
          ASSERT_TRUE(field.left_out.has_value()) << line.substr(line.size() - 120);
          // Shown and left out must make up the whole: if 4,096 of 1,048,580 bytes are shown, the
          // note has to say 1,044,484. This holds because escapes were undone before counting.
          EXPECT_EQ(field.shown.size() + *field.left_out, original.size());
        }
      }
    }
  }
}

TEST(ApiClientTransport, FailuresAreClassifiedAndLoggedOnce) {
  FakeService service;
  ScriptedReply slow_body = ScriptedReply::json(200, R"({"code":0,"data":"0123456789"})");
  // The head and five bytes of the body arrive before the pause. The limit then strikes during the
  // read, and the cause is Body instead of Timeout.
  slow_body.stall_after_bytes = 5;
  slow_body.stall_for = 3s;
  service.on("/slow-body", slow_body);
  ScriptedReply slow_head = ScriptedReply::json(200, R"({"code":0})");
  // Nothing arrives before the limit here, not even the status line, which makes it a Timeout.
  slow_head.delay_before_head = 3s;
  service.on("/slow-head", slow_head);
  ScriptedReply closed;
  closed.close_without_reply = true;
  service.on("/close", closed);

  // Generous enough for a loaded machine; the stalls below last 3 s.
  const ApiClientTimeouts quick{2000ms, 1500ms};
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(net::testing::closed_port());
  // "limited" chooses the analytics client, and "logged" says whether a record is expected:
  // failures before the reply's head are logged, those while reading the body are not. The name
  // under .invalid is reserved and does not resolve, and the https address points at the plain
  // HTTP port, so the TLS handshake fails.
  struct Case {
    std::string base, path;
    bool limited;
    TransportCause cause;
    std::string detail_prefix;
    bool logged;
  } cases[] = {
      {"http://nohost.invalid", "/x", true, TransportCause::Dns, "请求服务端失败: ", true},
      {closed_base, "/x", true, TransportCause::Connect, "请求服务端失败: ", true},
      {"https://127.0.0.1:" + std::to_string(service.server().port()), "/x", true, TransportCause::Tls,
       "请求服务端失败: ", true},
      {service.base(), "/slow-head", true, TransportCause::Timeout, "请求服务端失败: ", true},
      {service.base(), "/close", true, TransportCause::Request, "请求服务端失败: ", true},
      {service.base(), "/slow-body", true, TransportCause::Body, "AI response read failed", false},
      {service.base(), "/slow-body", false, TransportCause::Body, "读取服务端响应失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + c.path);
    test::LogCapture logs;
    auto client = c.limited ? analytics(c.base, quick) : account(c.base, quick);
    // Token and body both contain the word "secret", so the single search below covers a leak of
    // either one into the log.
    auto r = client->post_bearer(c.path, "bearer", "secret-token", Json{{"k", "secret-body"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Transport) << r.error().debug();
    EXPECT_EQ(r.error().cause(), c.cause) << r.error().debug();
    EXPECT_THAT(r.error().detail(), ::testing::StartsWith(c.detail_prefix));
    const auto lines = logs.records();
    // Exactly one record or none, so a failure logged at two levels of the client would be
    // noticed.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_EQ(lines[0].target, "pelmarotix_lib::auth::api_client");
      EXPECT_THAT(lines[0].message,
                  ::testing::StartsWith(fmt::format("[auth][api_client] transport_error method=POST path={} cause={} error=",
                                                    c.path, transport_cause_name(c.cause))));
      EXPECT_THAT(lines[0].message, ::testing::Not(::testing::HasSubstr("secret")));
    }
  }
}

TEST(ApiClientTransport, TokensWithLineBreaksAreRefusedBeforeSending) {
  FakeService service;
  service.on("/x", 200, R"({"code":0})");
  const auto client = account(service.base());
  // The last token is built with an explicit length, because a plain literal would end at its zero
  // byte and leave the harmless "a".
  for (std::string token : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = client->get_bearer("/x", "Bearer", token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Transport);
    EXPECT_EQ(r.error().cause(), TransportCause::Request);
  }
  // The failure alone would not prove it: the server must have seen no request, so the token was
  // refused before sending.
  EXPECT_EQ(service.server().request_count(), 0u);
}

TEST(ApiClientTransport, AccountClientFollowsOnlyHttpsRedirectsAndTimesOut) {
  FakeService service;
  ScriptedReply to_http;
  to_http.status = 302;
  // The target is a plain http address that would answer with success. Following it would make the
  // call succeed, so the failure shows that the redirect was not taken.
  to_http.headers.emplace_back("Location", service.base() + "/final");
  service.on("/moved", to_http);
  service.on("/final", 200, R"({"code":0})");
  ScriptedReply stalled = ScriptedReply::json(200, R"({"code":0})");
  stalled.delay_before_head = 5s;
  service.on("/stalled", stalled);

  auto moved = account(service.base())->post_public("/moved", Json::object());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().cause(), TransportCause::HttpStatus);
  // The unfollowed redirect is treated like another unexpected status and reported with its
  // number.
  EXPECT_EQ(moved.error().detail(), "服务端 HTTP 状态异常 status=302");
  EXPECT_EQ(service.server().request_count(), 1u);  // /final never asked for

  // The total limit of 300 ms strikes long before the reply that is due after 5 s.
  auto timed_out = account(service.base(), {1000ms, 300ms})->post_public("/stalled", Json::object());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().cause(), TransportCause::Timeout);
  // The default limits are compared as values, since waiting for them to pass would take a minute.
  EXPECT_EQ(ApiClient::account_timeouts().connect, std::chrono::milliseconds(10s));
  EXPECT_EQ(ApiClient::account_timeouts().total, std::chrono::milliseconds(60s));

  // A service that stays silent fails at the first-byte limit, as a time-out
  // the user is told about (cannot reach the server), well before the total.
  auto silent = account(service.base(), {1000ms, 60s, 300ms})->post_public("/stalled", Json::object());
  ASSERT_FALSE(silent.has_value());
  // The total is 60 s here and the reply would come after 5 s, so only the third limit of 300 ms
  // can have ended the call.
  EXPECT_EQ(silent.error().cause(), TransportCause::Timeout);
  EXPECT_EQ(silent.error().code(), "401003");
  EXPECT_EQ(ApiClient::account_timeouts().first_byte, std::chrono::milliseconds(15s));
}

TEST(ApiClientTransport, AbandonedRequestEndsPromptlyWithoutLogging) {
  FakeService service;
  ScriptedReply stalled = ScriptedReply::json(200, R"({"code":0})");
  stalled.delay_before_head = 10s;
  service.on("/stalled", stalled);
  test::LogCapture logs;
  std::stop_source stop;
  // Waits until the server has seen the request before asking for the stop, so the call is
  // interrupted in flight and not before it begins. Declared after the stop source, the thread is
  // joined before that source is destroyed.
  std::jthread canceller([&] {
    service.server().wait_for_requests(1, 5s);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = analytics(service.base())->post_public("/stalled", Json::object(), stop.get_token());
  ASSERT_FALSE(r.has_value());
  // The reply would take 10 s, so a return within 3 s cannot have waited for it. The margin leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Giving up is the caller's own decision, so it must not appear as a transport_error in the log.
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace pmx::auth
