#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/file_scope.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics_test_support.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"

namespace pmx::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using command::AppHandle;
using command::AppPaths;
using test::ScratchDir;
using test::slurp;
using test::spit;

class ExportLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_diagnostics_commands(h.table());
    h.registry().manage<AppHandle>(std::make_shared<test::FakeAppHandle>(AppPaths{{}, {}, logs}));
    // Not owned: the harness keeps its runtime alive for the whole test.
    h.registry().manage(std::shared_ptr<Runtime>(std::shared_ptr<Runtime>{}, &h.runtime()));
    h.registry().manage(scope);
    fs::create_directories(logs);
  }

  // Writes a log file with a given age, so the export order is known.
  void put(const std::string& name, std::string_view content, std::chrono::seconds age) {
    spit(logs / name, content);
    fs::last_write_time(logs / name, base_time - age);
  }

  // As the interface does: the target was picked in the save dialog first.
  test::Answer export_to(const fs::path& target) {
    scope->allow_file(target);
    return h.dispatch("export_logs", {{"path", target.string()}});
  }

  // Each message logged as a server's answer through the program's logger,
  // then the logs exported: the log file's text and the export's.
  std::array<std::string, 2> log_and_export(std::span<const std::string_view> messages, std::string_view last) {
    const auto previous = log::set_sink(nullptr);
    LogConfig config;
    config.log_dir = logs;
    config.stdout_fd = -1;
    EXPECT_TRUE(init_logging(config).has_value());
    for (const auto message : messages)
      log::error("pelmarotix_lib::auth", "[auth][api_client] server_error message={}", message);
    log::info("pelmarotix_lib::auth", "{}", last);
    log::set_sink(previous);  // closes the file
    EXPECT_TRUE(export_to(dir / "export.txt").resolved);
    return {slurp(logs / "pelmarotix.log"), slurp(dir / "export.txt")};
  }

  // A secret as a server echoes it: the text logged, the part that must not
  // reach the log or the export, and the ordinary text around it that must.
  struct EchoedSecret {
    std::string_view echoed;
    std::string_view secret;
    std::string_view kept = {};
  };
  // Logs every echoed text and then `ours`, exports, and checks both texts:
  // no secret, every kept part, and `ours` whole. Answers the log's text.
  std::string expect_secrets_kept_out(std::span<const EchoedSecret> shapes, std::string_view ours) {
    std::vector<std::string_view> messages;
    for (const auto& shape : shapes) messages.push_back(shape.echoed);
    auto [written, exported] = log_and_export(messages, ours);
    for (const auto& text : {written, exported}) {
      for (const auto& shape : shapes) {
        EXPECT_EQ(text.find(shape.secret), std::string::npos) << shape.echoed;
        EXPECT_NE(text.find(shape.kept), std::string::npos) << shape.echoed << " lost " << shape.kept;
      }
      EXPECT_NE(text.find(ours), std::string::npos) << text;
    }
    return written;
  }

  std::shared_ptr<command::FileScope> scope = std::make_shared<command::FileScope>();

  ScratchDir dir;
  fs::path logs = dir / "logs";
  fs::file_time_type base_time = fs::file_time_type::clock::now();
  test::DispatchHarness h;
};

TEST_F(ExportLogsTest, WritesEveryLogFileOldestFirstBehindItsNameLine) {
  put("pelmarotix.log", "current 1\ncurrent 2\n", 0s);
  put("crash.log", "--- panic ---\n", 100s);
  put("pelmarotix_2025-03-07_14-05-09.log", "rotated\n", 50s);
  put("b.log", "same age b", 20s);
  put("a.log", "same age a", 20s);
  test::LogCapture capture;

  const auto answer = export_to(dir / "export.txt");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(slurp(dir / "export.txt"),
            "===== crash.log =====\n--- panic ---\n\n"
            "===== pelmarotix_2025-03-07_14-05-09.log =====\nrotated\n\n"
            "===== a.log =====\nsame age a\n"
            "===== b.log =====\nsame age b\n"
            "===== pelmarotix.log =====\ncurrent 1\ncurrent 2\n\n");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "pelmarotix_lib::diagnostics");
  EXPECT_EQ(records[0].message, "[app][command] logs_exported file_count=5");
}

TEST_F(ExportLogsTest, TakesOnlyFilesWhoseExtensionIsExactlyLog) {
  put("pelmarotix.log", "kept\n", 0s);
  put("notes.txt", "no", 1s);
  put("pelmarotix.LOG", "no", 2s);
  put("x.log.bak", "no", 3s);
  put("pelmarotix_2025-01-01_00-00-00.log.bak", "no", 4s);
  put(".log", "no", 5s);
  put("log", "no", 6s);
  fs::create_directory(logs / "folder.log");
  put("bad\xff.log", "odd name", 7s);
  fs::create_symlink(logs / "pelmarotix.log", dir / "outside.log");
  fs::create_symlink(dir / "outside.log", logs / "linked.log");
  fs::last_write_time(logs / "pelmarotix.log", base_time);

  ASSERT_EQ(write_logs(logs, dir / "export.txt"), 3u);
  EXPECT_EQ(slurp(dir / "export.txt"),
            "===== bad\xEF\xBF\xBD.log =====\nodd name\n"
            "===== linked.log =====\nkept\n\n"
            "===== pelmarotix.log =====\nkept\n\n");
}

TEST_F(ExportLogsTest, AnEmptyDirectoryGivesAnEmptyFileAndReplacesAnOldOne) {
  spit(dir / "export.txt", "previous export that must go");
  test::LogCapture capture;
  const auto answer = export_to(dir / "export.txt");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(slurp(dir / "export.txt"), "");
  EXPECT_TRUE(capture.contains("[app][command] logs_exported file_count=0"));
}

TEST_F(ExportLogsTest, StreamsFilesLargerThanTheBufferUnchanged) {
  std::string big;
  for (int i = 0; big.size() < 200'000; ++i) big += "line " + std::to_string(i) + " \x01\xfe\n";
  big += "no final line feed";
  put("pelmarotix.log", big, 0s);
  spit(dir / "export.txt", std::string(300'000, 'z'));  // longer than the result: must not survive
  ASSERT_EQ(write_logs(logs, dir / "export.txt"), 1u);
  EXPECT_EQ(slurp(dir / "export.txt"), "===== pelmarotix.log =====\n" + big + "\n");
}

TEST_F(ExportLogsTest, FailuresAnswerTheFileErrorAndKeepTheCauseInTheLog) {
  put("pelmarotix.log", "precious\n", 0s);
  fs::create_hard_link(logs / "pelmarotix.log", dir / "hard-link.txt");
  fs::create_symlink(logs / "pelmarotix.log", dir / "soft-link.txt");
  const std::string file_error = R"({"code":"400001","message":"文件读写失败"})";
  struct Case {
    const char* name;
    fs::path target;
    std::string cause;  // part of the operating system's text, found only in the log
  };
  const Case cases[] = {
      {"missing target directory", dir / "missing" / "export.txt", "No such file or directory"},
      {"target is the current log file", logs / "pelmarotix.log", "is the log file"},
      {"target is a hard link to a log file", dir / "hard-link.txt", "is the log file"},
      {"target is a symbolic link to a log file", dir / "soft-link.txt", "is the log file"},
      {"target is a directory", dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    const auto answer = export_to(c.target);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.text, file_error);
    EXPECT_TRUE(capture.contains(c.cause));
    EXPECT_FALSE(capture.contains("logs_exported"));
  }
  EXPECT_EQ(slurp(logs / "pelmarotix.log"), "precious\n");
}

TEST_F(ExportLogsTest, AMissingLogDirectoryIsAFileErrorAndAnUnknownOneIsInternal) {
  fs::remove_all(logs);
  EXPECT_EQ(export_to(dir / "export.txt").text, R"({"code":"400001","message":"文件读写失败"})");

  h.registry().manage<AppHandle>(std::make_shared<test::FakeAppHandle>(AppPaths{}));
  EXPECT_EQ(export_to(dir / "export.txt").text, R"({"code":"400900","message":"系统内部错误"})");
}

TEST_F(ExportLogsTest, WritesOnlyWhereTheUserPicked) {
  put("pelmarotix.log", "secret-ish log\n", 0s);
  spit(dir / "unpicked.txt", "keep me");
  const auto refused = h.dispatch("export_logs", {{"path", (dir / "unpicked.txt").string()}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, R"({"code":"400001","message":"文件读写失败"})");
  EXPECT_EQ(slurp(dir / "unpicked.txt"), "keep me");

  // A NUL would make the system write to dir/unpicked.txt while the scope saw a picked path.
  scope->allow_directory(dir / "picked");
  const std::string nul_path = (dir / "unpicked.txt").string() + std::string(1, '\0') + "/../../picked/x.txt";
  const auto cut = h.dispatch("export_logs", {{"path", nul_path}});
  EXPECT_FALSE(cut.resolved);
  EXPECT_NE(cut.failure_text().find("without NUL"), std::string::npos) << cut.failure_text();
  EXPECT_EQ(slurp(dir / "unpicked.txt"), "keep me");
}

// Every secret shape a server has been seen to echo into its error message,
// logged through the program's logger and exported: none of it may reach the
// file or the export, and the program's own figures and identifiers stay.
TEST_F(ExportLogsTest, NoSecretAServerEchoesReachesTheLogOrItsExport) {
  const EchoedSecret shapes[] = {
      {"bad header Authorization: Bearer eyAbc.123-xyz~/+=", "eyAbc.123"},
      {"query api_key=k-12345abc rejected", "k-12345abc"},
      {R"({"api_key":"k-67890def"})", "k-67890def"},
      {R"({"access_token": "at-0a1b2c"})", "at-0a1b2c"},
      {"{'refresh_token':'rt-9z8y7x'}", "rt-9z8y7x"},
      {"X-Api-Key: xk-11aa22bb was refused", "xk-11aa22bb"},
      {"login password=hunter2 failed", "hunter2"},
      {"client_secret=cs-ab44cd55 unknown", "cs-ab44cd55"},
      {"Incorrect API key provided: sk-proj-abcdefghijklmnop1234", "abcdefghijklmnop"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl expired", "eyJzdWIiOiIxIn0"},
      {"key 0f1e2d3c4b5a69788796a5b4c3d2e1f0 unknown", "0f1e2d3c4b5a6978"},
      {"key AKx9fQ2pLm7TzR4wVb8NcY3hJ6dSg1Ke unknown", "AKx9fQ2pLm7TzR4w"},
      {R"({"password":"correct horse!","user":"x"})", "correct horse"},
      {R"({"token":"tk@9981 live"})", "tk@9981"},
      {R"(body "{\"password\":\"in-a-string\"}")", "in-a-string"},
      {"dsn user=app pwd=s3cr3t!x host=db", "s3cr3t"},
      {"auth failed for Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"cannot reach https://ann:pa55word@db.example.org/v1", "pa55word"},
      {"The AWS Access Key Id AKIAIOSFODNN7EXAMPLE does not exist", "IOSFODNN7EXAMPLE"},
      {"Bad credentials for ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c6912"},
      {"invalid_auth xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "AbCdEfGhIjKlMnOp"},
      {"cannot parse -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq\n-----END RSA PRIVATE KEY----- here",
       "MIIEowIBAAKCAQEA7bq"},
      {"no account for ann.lee+work@example.com", "ann.lee+work@example"},
      {"SMS to +86 138 1234 5678 failed", "1234 5678"},
      {"call (415) 555-2671 or 13812345678", "555-2671"},
      {"13812345678 is not registered", "13812345678"},
      {"您的验证码482913，五分钟内有效; your code is 770311.", "482913"},
      // The same secrets in other spellings: names of a family in any case,
      // with separators and prefixes; escaped, encoded, XML and Ruby forms.
      {R"({"accessToken":"at9Lq2Wm","expires":3600})", "at9Lq2Wm", R"("expires":3600)"},
      {"refreshToken=rt7Hn3Kx rejected", "rt7Hn3Kx", "rejected"},
      {R"({"idToken": "id4Pz8Qa", "kind": "google"})", "id4Pz8Qa", R"("kind": "google")"},
      {"bindToken: bd5Xc1Vb is stale", "bd5Xc1Vb", "is stale"},
      {"clientSecret=cs2Mn6Rt&grant_type=refresh", "cs2Mn6Rt", "&grant_type=refresh"},
      {R"({"newPassword":"np-open-sesame","oldHint":"blue"})", "np-open-sesame", R"("oldHint":"blue")"},
      {"authToken=au3Jk9Lw expired", "au3Jk9Lw", "expired"},
      {"user_password=up8Df4Gh user_name=ann", "up8Df4Gh", "user_name=ann"},
      {"DB_PASSWORD=dbq7Wm2Ex DB_HOST=db1", "dbq7Wm2Ex", "DB_HOST=db1"},
      {"x_api_key=xk6Ty1Ui not valid", "xk6Ty1Ui", "not valid"},
      {"verify failed: code=482913 wrong", "482913", "verify failed"},
      {"verify failed: code:582913 wrong", "582913", "wrong"},
      {"{'code': '682913', 'channel': 'sms'}", "682913", "'channel': 'sms'"},
      {R"(body "{\\\"password\\\":\\\"dq-secret-1\\\",\\\"user\\\":\\\"ann\\\"}")", "dq-secret-1", "user"},
      {"password\t=\thunter-tab; retry", "hunter-tab", "retry"},
      {"token :  tk-blank-77 (twice)", "tk-blank-77", "(twice)"},
      {R"({:password=>"rb-secret-9", :login=>"ann"})", "rb-secret-9", R"(:login=>"ann")"},
      {R"({"api_key" => "rb-key-3"})", "rb-key-3", R"("api_key" =>)"},
      {"<user><password>xml-secret-4</password><name>ann</name></user>", "xml-secret-4", "<name>ann</name>"},
      {"body password%3Dpct-secret-5%26user%3Dann", "pct-secret-5", "%26user%3Dann"},
      {"body %7B%22password%22%3A%22pct-secret-6%22%7D", "pct-secret-6", "%7B%22password%22%3A%22"},
      {"login password=open sesame", "sesame", "login password="},
      {"login password=open&sesame&user=ann", "sesame", "&user=ann"},
      {R"({"pass\u0077ord":"uesc-secret-7","lang":"en"})", "uesc-secret-7", R"("lang":"en")"},
      {R"({"\u0074oken":"uesc-secret-8"})", "uesc-secret-8", R"({"\u0074oken":")"},
      {"header bearer\tbt-tab-secret-8 refused", "bt-tab-secret-8", "refused"},
      {"Authorization: Bearer\tbt-tab-secret-9", "bt-tab-secret-9", "Authorization: Bearer"},
      {"access_token=at-plain-10&state=xyz", "at-plain-10", "&state=xyz"},
      {"X-Auth-Token: xa-plain-11", "xa-plain-11", "X-Auth-Token:"},
      {"session_token=st-plain-12;path=/", "st-plain-12", "path=/"},
      {"passphrase=pp-plain-13", "pp-plain-13", "passphrase="},
      {"Set-Cookie: sid=ck-plain-14; HttpOnly", "ck-plain-14", "Set-Cookie:"},
      {"verification_code=vc9921 expired", "vc9921", "expired"},
      {R"({"otp":"ot7731","ok":false})", "ot7731", R"("ok":false)"},
      {"Proxy-Authorization: Basic cHJveHk6cGFzcw==", "cHJveHk6cGFzcw", "Proxy-Authorization: Basic"},
      // Objects and arrays, "pass", YAML blocks, Digest, signatures,
      // percent-encoded headers, sessions, OAuth codes and prose.
      {R"({"credentials": {"key":"obj-secret-1"}, "lang":"en"})", "obj-secret-1", R"("lang":"en")"},
      {R"({"password": ["arr-secret-2"], "ok":true})", "arr-secret-2", R"("ok":true)"},
      {"pass=pass-secret-3&user=ann", "pass-secret-3", "&user=ann"},
      {"password: |\n  yaml-secret-4\nuser: ann", "yaml-secret-4", "user: ann"},
      {R"(Authorization: Digest username="ann", response="dg-secret-5")", "dg-secret-5", "Authorization: Digest"},
      {"GET /o?X-Amz-Signature=sig-secret-6&X-Amz-Date=1", "sig-secret-6", "&X-Amz-Date=1"},
      {"Signature=sig-secret-7 sig=sig-secret-8 checked", "sig-secret-", "checked"},
      {"Authorization%3A%20Basic%20pct-secret-9%0D%0A", "pct-secret-9", "Authorization%3A%20Basic%20"},
      {"session_id=ses-secret-10 sid=sid-secret-11 ticket=tkt-secret-12 gone", "-secret-1", "gone"},
      {"callback?code=SplxlOBeZQQYbYS6WxSbIA&state=xyz", "SplxlOBeZQQ", "&state=xyz"},
      {"Your temporary password is Tmp9Secret13.", "Tmp9Secret13", "Your temporary password is"},
      {"临时密码：Ab12cd34，请及时修改", "Ab12cd34", "请及时修改"},
  };
  constexpr std::string_view kOurs =
      "[auth][api_client] server_error status=500 code=411001 len=6 task_id=0190f3c2-7a4b-7c3d-8e9f-0123456789ab "
      "size=4207480 at 127.0.0.1:36158 on 2025-03-07 14:05:09 file=/home/ann/Music/2025 March.wav "
      "tokenizer passage secretary token_count=512 first pass: 3 files code=invalid_grant the password is incorrect";

  const auto written = expect_secrets_kept_out(shapes, kOurs);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), std::ssize(shapes) + 1);
}

// Secrets inside the start tag of a secret's element, under the secret words
// of the interface's languages, and under the names servers give them.
TEST_F(ExportLogsTest, NoSecretInAStartTagOrUnderALanguagesOrAServersNameReachesTheLogOrItsExport) {
  const EchoedSecret shapes[] = {
      {R"(<password type="sk-proj-abcdefghijklmnop1234">x</password>)", "abcdefghijklmnop", R"(<password type=")"},
      {R"(<token a="AKIAIOSFODNN7EXAMPLE">)", "IOSFODNN7EXAMPLE", R"(<token a=")"},
      {R"(<token a="Basic dXNlcjpwYXNz">v</token>)", "dXNlcjpwYXNz", R"(a="Basic )"},
      {R"(<secret a="Bearer bt-start-tag-1">v</secret>)", "bt-start-tag-1", R"(a="Bearer )"},
      {R"(<password a="ann.lee@example.com">v</password>)", "ann.lee@", "</password>"},
      {R"(<code a="+86 138 1234 5678">482913</code>)", "1234 5678", "</code>"},
      {R"(<input type="text" name="password" value="form-secret-2">)", "form-secret-2", R"(name="password" value=")"},
      {"X-Auth-Key: xak-secret-3 refused", "xak-secret-3", "refused"},
      {"x-functions-key: xfk-secret-4", "xfk-secret-4", "x-functions-key: "},
      {"Passwort: pw-secret-5 falsch", "pw-secret-5", "falsch"},
      {"пароль: секрет-6", "секрет-6", "пароль: "},
      {"密钥=key-secret-7，无效", "key-secret-7", "无效"},
      {"密碼：zh-secret-8", "zh-secret-8", "密碼："},
      {"令牌: tok-secret-9", "tok-secret-9", "令牌: "},
      {"パスワード：ja-secret-10 が違います", "ja-secret-10", "が違います"},
      {"トークン=ja-secret-11", "ja-secret-11", "トークン="},
      {"비밀번호: ko-secret-12 오류", "ko-secret-12", "오류"},
      {"토큰=ko-secret-13", "ko-secret-13", "토큰="},
      {"user[password]=nested-secret-14&user[name]=ann", "nested-secret-14", "&user[name]=ann"},
      {"ran --password opt-secret-15 --user ann", "opt-secret-15", "--user ann"},
      {"GET /v1/x?key=q-secret-16&auth=q-secret-17&lang=en", "q-secret-1", "&lang=en"},
      {"DefaultEndpointsProtocol=https;AccountKey=ak-secret-18==;EndpointSuffix=core", "ak-secret-18", ";EndpointSuffix=core"},
      {R"({"auths":{"registry.example.org":{"auth":"ZG9ja2VyOnNlY3JldA=="}}})", "ZG9ja2VyOnNlY3JldA", "registry.example.org"},
  };
  // What must stay readable: ordinary words that hold a secret word, the
  // names' look-alikes, our figures and a model's revision.
  constexpr std::string_view kOurs =
      "[model][download] tokenizer passage secretary token_count=512 keyboard=us key_count=3 author=ann "
      "revision=dc098f45d01a4f3472cffec4d340f4878b9daf28 密码错误 비밀번호가 틀렸습니다 пароль неверный "
      "url=https://hub.example.org/a/b/resolve/910b155725c8a5e887409fe6ec1d269fd308680d/model.onnx";
  expect_secrets_kept_out(shapes, kOurs);
}

TEST_F(ExportLogsTest, RejectsAMissingPathArgument) {
  const auto answer = h.dispatch("export_logs", Json::object());
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.failure_text(), "invalid args `path` for command `export_logs`: command export_logs missing required key path");
}

}  // namespace
}  // namespace pmx::diagnostics
