#include "common/log_text.hpp"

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
  EXPECT_EQ(log_safe("password=x\nnext", 4), "password=[redacted] [\u2026 5 bytes left out]");
}

// A secret behind a line feed is still found, and then the line is one line.
TEST(LogText, RedactsBeforeItEscapes) {
  EXPECT_EQ(log_safe("reply:\napi_key=abc123\nBearer zz9"), "reply:\\napi_key=[redacted]\\nBearer [redacted]");
}

}  // namespace
}  // namespace pmx::log
