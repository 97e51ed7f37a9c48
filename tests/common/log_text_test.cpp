#include "common/log_text.hpp"

#include "common/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pmx::log {
namespace {

// A file name or a server text must not start a record of its own.
TEST(LogText, EscapesEveryControlCharacter) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"evil.wav\n[2025-01-01][08:00:00][ERROR][pelmarotix_lib] forged", "evil.wav\\n[2025-01-01][08:00:00][ERROR][pelmarotix_lib] forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"bell\x07 esc\x1b[31m del\x7f nul", "bell\\x07 esc\\x1b[31m del\\x7f nul"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"tab\tstays", "tab\tstays"},
      {"next line \xc2\x85 sep \xe2\x80\xa8 par \xe2\x80\xa9", "next line \\u{85} sep \\u{2028} par \\u{2029}"},
      {"会议记录 é ü \xe2\x80\x94", "会议记录 é ü \xe2\x80\x94"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(LogText, RedactsCredentialsAndTokenShapedText) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"upstream said: Authorization: Bearer eAbc.123-xyz~/+= was rejected",
       "upstream said: Authorization: Bearer [redacted] was rejected"},
      {"bearer abc123", "bearer [redacted]"},
      {R"({"error":"bad header authorization=Basic dXNlcjpwYXNz"})", R"({"error":"bad header authorization=Basic [redacted]"})"},
      {R"({"api_key":"k-12345","access_token": "t0k", "refresh_token":'r1'})",
       R"({"api_key":"[redacted]","access_token": "[redacted]", "refresh_token":'[redacted]'})"},
      {"x-api-key: abc; password=hunter2&token=q", "x-api-key: [redacted]; password=[redacted]&token=[redacted]"},
      {"Incorrect API key provided: sk-proj-abcdefghijklmnop1234", "Incorrect API key provided: [redacted]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [redacted] end"},
      {"key AKx9fQ2pLm7TzR4wVb8NcY3hJ6dSg1Ke was refused", "key [redacted] was refused"},
      {"token 0f1e2d3c4b5a69788796a5b4c3d2e1f0 echoed", "token [redacted] echoed"},
      // Identifiers, lengths, paths and words are what logs are for.
      {"task_id=0190f3c2-7a4b-7c3d-8e9f-0123456789ab", "task_id=0190f3c2-7a4b-7c3d-8e9f-0123456789ab"},
      {"token_len=32 has_access_token=true [auth][token] refreshed", "token_len=32 has_access_token=true [auth][token] refreshed"},
      {"/home/ann/Music/MyMeetingRecording2025March07Final.wav", "/home/ann/Music/MyMeetingRecording2025March07Final.wav"},
      {"model=sensevoice-small-int8-onnx-2024-07-xx ok", "model=sensevoice-small-int8-onnx-2024-07-xx ok"},
      {"status 401: the bearer token expired", "status 401: the bearer token expired"},
      // Where a secret ends: the whole quoted value, the rest of the record stays.
      {R"({"password":"correct horse!","user":"ann"})", R"({"password":"[redacted]","user":"ann"})"},
      {R"("{\"token\":\"a b\"}")", R"("{\"token\":\"[redacted]\"}")"},
      {"pwd=s3cr3t!x host=db Cookie: sid=1; theme=dark", "pwd=[redacted] host=db Cookie: [redacted]"},
      {"use Basic dXNlcjpwYXNz, not basic auth", "use Basic [redacted], not basic auth"},
      {"https://ann:pa55@db.example.org/x and https://example.org/y@z", "https://[redacted]@db.example.org/x and https://example.org/y@z"},
      {"AKIAIOSFODNN7EXAMPLE ghp_16C7e42F292c6912E7710c838347Ae178B4a xoxb-1234-5678-abcdefgh",
       "[redacted] [redacted] [redacted]"},
      {"key -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- end", "key [redacted] end"},
      {"to ann.lee+work@example.com.", "to [redacted]."},
      {"+86 138 1234 5678, (415) 555-2671, 415-555-2671 and 13812345678", "[redacted], [redacted], [redacted] and [redacted]"},
      {"验证码482913，code 770311.", "验证码[redacted]，code [redacted]."},
      // The program's own figures, addresses, dates and versions are not codes.
      {"count=123456 port 127.0.0.1:36158 on 2025-03-07 14:05:09 v0.5.1 {\"code\":\"411001\"} 12345",
       "count=123456 port 127.0.0.1:36158 on 2025-03-07 14:05:09 v0.5.1 {\"code\":\"411001\"} 12345"},
      {"/tmp/pmx-123456/a_654321.wav 3.14159265", "/tmp/pmx-123456/a_654321.wav 3.14159265"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// Names of a family are found in any case and spelling; what is not secret
// keeps its place and its spelling.
TEST(LogText, RedactsSecretNamesOfEveryFamilyAndSpelling) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({"accessToken":"a1","bindToken":"b2","expires":3600})", R"({"accessToken":"[redacted]","bindToken":"[redacted]","expires":3600})"},
      {"DB_PASSWORD=x1 DB_HOST=db1 newPassword: y2 x_api_key=z3", "DB_PASSWORD=[redacted] DB_HOST=db1 newPassword: [redacted] x_api_key=[redacted]"},
      {"password\t=\tp1; token :  t2 (again)", "password\t=\t[redacted]; token :  [redacted] (again)"},
      {"password=open sesame host=db", "password=[redacted] host=db"},
      {"password=open&sesame&user=ann", "password=[redacted]&user=ann"},
      {R"({:password=>"r1", "api_key" => 'r2'})", R"({:password=>"[redacted]", "api_key" => '[redacted]'})"},
      {"<password>x1</password><name>ann</name><apiKey type=\"k\">x2</apiKey>",
       "<password>[redacted]</password><name>ann</name><apiKey type=\"k\">[redacted]</apiKey>"},
      {"password%3Dp1%26user%3Dann %22token%22%3A%22t2%22", "password%3D[redacted]%26user%3Dann %22token%22%3A%22[redacted]%22"},
      {R"({\\\"password\\\":\\\"a \\\\\\\" b\\\",\\\"user\\\":1})", R"({\\\"password\\\":\\\"[redacted]\\\",\\\"user\\\":1})"},
      {R"({"pass\u0077ord":"u1","\u0074oken":"u2"})", R"({"pass\u0077ord":"[redacted]","\u0074oken":"[redacted]"})"},
      {"Authorization: Bearer\tabc123 and bearer\t\tdef456", "Authorization: Bearer\t[redacted] and bearer\t\t[redacted]"},
      // Codes are secrets; the program's own error codes and booleans are not.
      {"code=482913 code:582913 {'code': '682913'} <code>782913</code>", "code=[redacted] code:[redacted] {'code': '[redacted]'} <code>[redacted]</code>"},
      {"code=411001 error_code=417016 code=400900 status_code=500 code=invalid_grant",
       "code=411001 error_code=417016 code=400900 status_code=500 code=invalid_grant"},
      {"has_access_token=true has_password=false token_len=32 max_tokens=1024 pass: 3",
       "has_access_token=true has_password=false token_len=32 max_tokens=1024 pass: 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// A record carries a bounded part of its message: what is kept is redacted
// (a secret across the cut goes whole) and the rest is counted.
TEST(LogText, CutsALongMessageAfterRedactingWhatItKeeps) {
  std::string head;
  while (head.size() < kMaxRecordBytes - 5) head += "word ";
  head.resize(kMaxRecordBytes - 5);
  const std::string secret = "sk-proj-abcdefghijklmnopqrstuvwxyz";
  const std::string message = head + " " + secret + " " + std::string(1000, 'z') + "\n";
  const auto line = log_safe(message);
  ASSERT_TRUE(line.starts_with(head));
  EXPECT_EQ(line.substr(head.size()), " [redacted] [\u2026 1002 bytes left out]");

  // Never inside a character, and a message of the bound is not cut at all.
  const std::string cjk = head + "abcd" + "会议" + "x";
  const auto cut = log_safe(cjk);
  ASSERT_TRUE(cut.starts_with(head));
  EXPECT_EQ(cut.substr(head.size()), "abcd会 [\u2026 4 bytes left out]");
  EXPECT_EQ(log_safe(head + "12345"), head + "12345");
  // The name before a secret is text like any other: cut at the bound too.
  EXPECT_EQ(log_safe("password=x\nnext", 4), "pass [\u2026 11 bytes left out]");
}

// Whatever the shape of the message, what a record shows of it stays within
// the bound (a character, an escape or "[redacted]" begun before it is
// finished), and the bytes left out are counted.
TEST(LogText, EveryShapeOfMessageIsCutAtTheBound) {
  std::string long_name(16 * 1024 * 1024, 'w');
  long_name += "_password=hunter2 rest";
  std::string short_secrets, controls, c1_controls, cjk;
  while (short_secrets.size() < 2 * kMaxRecordBytes) short_secrets += "pwd=x&";
  controls.assign(2 * kMaxRecordBytes, '\x1b');
  while (c1_controls.size() < 2 * kMaxRecordBytes) c1_controls += "\xc2\x85";
  while (cjk.size() < 2 * kMaxRecordBytes) cjk += "会议记录";
  const struct {
    std::string_view name;
    const std::string& message;
  } cases[] = {{"first word of 16 MB ending in a secret name", long_name},
               {"short secrets, each redacted longer", short_secrets},
               {"control characters, each escaped longer", controls},
               {"C1 controls", c1_controls},
               {"three-byte characters", cjk}};
  for (const auto& c : cases) {
    const auto line = log_safe(c.message);
    const auto trailer = line.rfind(" [\u2026 ");
    ASSERT_NE(trailer, std::string::npos) << c.name;
    EXPECT_LE(trailer, kMaxRecordBytes + kMaxRecordOvershoot) << c.name;
    EXPECT_GE(trailer, kMaxRecordBytes) << c.name;
    EXPECT_TRUE(line.ends_with(" bytes left out]")) << c.name;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << c.name;
  }
  // The count is of the message's bytes: 16 MB of name less the 64 KiB shown.
  EXPECT_EQ(log_safe(long_name), std::string(kMaxRecordBytes, 'w') +
                                     fmt::format(" [\u2026 {} bytes left out]", long_name.size() - kMaxRecordBytes));
}

// Spellings of secrets that once reached the log, each with the ordinary
// text around it, and words that only look like secret names.
TEST(LogText, RedactsObjectsBlocksSignaturesSessionsCodesAndProse) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      // A secret name's object or array, in JSON, escaped JSON and YAML flow.
      {R"({"credentials": {"user":"ann","key":"k}1"}, "lang":"en"})", R"({"credentials": [redacted], "lang":"en"})"},
      {R"({"password": ["p1", "p2"], "ok":true})", R"({"password": [redacted], "ok":true})"},
      {R"({\"credentials\":{\"key\":\"k1\"},\"n\":1})", R"({\"credentials\":[redacted],\"n\":1})"},
      {"credentials: {user: ann, key: k1} done", "credentials: [redacted] done"},
      // "pass" as a whole word that is assigned, never as prose or inside words.
      {"pass=hunter2&user=ann DB_PASS=p2 userPass=p3 {\"pass\":\"p4\"}",
       "pass=[redacted]&user=ann DB_PASS=[redacted] userPass=[redacted] {\"pass\":\"[redacted]\"}"},
      {"first pass: 3 files bypass=1 compass=north", "first pass: 3 files bypass=1 compass=north"},
      // YAML blocks: the lines under the name, up to the next key.
      {"password: |\n  line-one\n  line-two\nuser: ann", "password: |\n  [redacted]\nuser: ann"},
      {"  token: >-\n    folded\n\n  next: 1", "  token: >-\n    [redacted]\n\n  next: 1"},
      {"credentials:\n  user: ann\n  key: k1\nhost: db", "credentials:\n  [redacted]\nhost: db"},
      {R"(config:\n  password: |\n    esc-line\n  user: ann)", R"(config:\n  password: |\n    [redacted]\n  user: ann)"},
      // Digest and request signatures.
      {R"(Authorization: Digest username="ann", realm="r", nonce="n1", response="d1" next)",
       "Authorization: Digest [redacted] next"},
      {R"(digest failed: Digest username="ann", response="d2")", "digest failed: Digest [redacted]"},
      {R"(got response="d3" and response=200, "response": "ok")", R"(got response="[redacted]" and response=200, "response": "ok")"},
      {"/o?X-Amz-Signature=s1&X-Amz-Date=20250307 Signature=s2 sig=s3 signature_valid=true",
       "/o?X-Amz-Signature=[redacted]&X-Amz-Date=20250307 Signature=[redacted] sig=[redacted] signature_valid=true"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AK/x, SignedHeaders=host;x-amz-date, Signature=fe5f80 sent",
       "Authorization: AWS4-HMAC-SHA256 [redacted] sent"},
      // Percent-encoded header lines.
      {"Authorization%3A%20Basic%20dXNlcjpwYXNz%0D%0AHost%3A%20db", "Authorization%3A%20Basic%20[redacted]%0D%0AHost%3A%20db"},
      {"h=Accept%3A%20x%0D%0AAuthorization%3A%20Bearer%20t1.t2%0D%0A", "h=Accept%3A%20x%0D%0AAuthorization%3A%20Bearer%20[redacted]%0D%0A"},
      // Sessions and tickets.
      {"session_id=s1 sid=s2 PHPSESSID=s3 ticket=TGT-1-ab session=s4 {\"session\":\"s5\"}",
       "session_id=[redacted] sid=[redacted] PHPSESSID=[redacted] ticket=[redacted] session=[redacted] {\"session\":\"[redacted]\"}"},
      {"session: started ticket_count=2 sid_len=8", "session: started ticket_count=2 sid_len=8"},
      // An OAuth code of letters and digits; words and our own codes stay.
      {"code=SplxlOBeZQQYbYS6WxSbIA&state=xyz code=4/0AX4XfWh-ab9", "code=[redacted]&state=xyz code=[redacted]"},
      {"code=invalid_grant code=411001 status_code=500 error_code=E42_TIMEOUT_9", "code=invalid_grant code=411001 status_code=500 error_code=E42_TIMEOUT_9"},
      // A password handed out in prose.
      {"Your temporary password is Xk4p9QzW, change it.", "Your temporary password is [redacted], change it."},
      {"password has been reset to 'sunshine' and temporary password T3mp-pass to sign in",
       "password has been reset to '[redacted]' and temporary password [redacted] to sign in"},
      {"临时密码：Ab12cd34，请及时修改", "临时密码：[redacted]，请及时修改"},
      {"the password is incorrect; Password is Invalid; new password required; temporary password was sent; 密码错误",
       "the password is incorrect; Password is Invalid; new password required; temporary password was sent; 密码错误"},
      // Ordinary words.
      {"tokenizer passage secretary token_count=512 passwords_match=false", "tokenizer passage secretary token_count=512 passwords_match=false"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// A message redacted once (a failure's detail, then its log record) must
// read the same after a second pass: the marker is no credential.
TEST(LogText, RedactingTwiceLeavesTheMarkerAsItIs) {
  const std::string_view messages[] = {
      "Authorization: Basic dXNlcjpwYXNz",
      "authorization=Bearer eyAbc.123-xyz~/+= rejected",
      R"(Authorization: Digest username="ann", response="d1")",
      "Proxy-Authorization: Basic cHJveHk6cGFzcw== next",
      "bearer abc123 and Basic dXNlcjpwYXNz, Digest a=b",
      R"({"password":"p1","credentials":{"k":"v"},"list":["a"]})",
      "password: |\n  line\nuser: ann",
      "<password>x1</password> token=t2 code=482913 ann@example.com",
      "Cookie: sid=1; theme=dark",
  };
  for (const auto message : messages) {
    const auto once = redact_secrets(message);
    EXPECT_EQ(redact_secrets(once), once) << message;
    EXPECT_EQ(once.find("]]"), std::string::npos) << once;
    // The way a failure reaches the log: its detail quoted, then the record.
    const auto logged = log_safe(debug_quoted(message));
    EXPECT_EQ(logged.find("]]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[redacted]"), std::string::npos) << logged;
  }
  EXPECT_EQ(redact_secrets("Authorization: Basic [redacted] Bearer [redacted] Digest [redacted]"),
            "Authorization: Basic [redacted] Bearer [redacted] Digest [redacted]");
}

// A secret ends where it does: a model's revision is an address's part, and
// an object that never closes takes no more than its own text.
TEST(LogText, KeepsRevisionsAndEndsAnUnclosedObjectWithItsText) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"GET https://hub/a/b/resolve/dc098f45d01a4f3472cffec4d340f4878b9daf28/model.onnx",
       "GET https://hub/a/b/resolve/dc098f45d01a4f3472cffec4d340f4878b9daf28/model.onnx"},
      {"?Revision=910b155725c8a5e887409fe6ec1d269fd308680d&FilePath=x revision: 9e2c291be23cd989a4c00474d4f03f2689824d66",
       "?Revision=910b155725c8a5e887409fe6ec1d269fd308680d&FilePath=x revision: 9e2c291be23cd989a4c00474d4f03f2689824d66"},
      {R"({"revision": "dc098f45d01a4f3472cffec4d340f4878b9daf28"})", R"({"revision": "dc098f45d01a4f3472cffec4d340f4878b9daf28"})"},
      // The same forty digits anywhere else, or named as a secret, still go.
      {"key dc098f45d01a4f3472cffec4d340f4878b9daf28 token=910b155725c8a5e887409fe6ec1d269fd308680d",
       "key [redacted] token=[redacted]"},
      {"revision=DC098F45D01A4F3472CFFEC4D340F4878B9DAF28AB", "revision=[redacted]"},
      // An object left open inside a quoted text ends with that text.
      {R"(Http { detail: "{\"password\": {\"a\":\"b\" status=500" } url=/v1/x)",
       R"(Http { detail: "{\"password\": [redacted]" } url=/v1/x)"},
      // Or at the count of a cut; with nothing to end it, the rest goes.
      {"credentials: {user: ann, key: k1 [\u2026 90 bytes left out] next", "credentials: [redacted] [\u2026 90 bytes left out] next"},
      {"credentials: {user: ann, key: k1 and more", "credentials: [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// A secret behind a line feed is still found, and then the line is one line.
TEST(LogText, RedactsBeforeItEscapes) {
  EXPECT_EQ(log_safe("reply:\napi_key=abc123\nBearer zz9"), "reply:\\napi_key=[redacted]\\nBearer [redacted]");
}

}  // namespace
}  // namespace pmx::log
