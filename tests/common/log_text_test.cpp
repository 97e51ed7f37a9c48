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

// A secret behind a line feed is still found, and then the line is one line.
TEST(LogText, RedactsBeforeItEscapes) {
  EXPECT_EQ(log_safe("reply:\napi_key=abc123\nBearer zz9"), "reply:\\napi_key=[redacted]\\nBearer [redacted]");
}

}  // namespace
}  // namespace pmx::log
