/*
 * Checks how analytics events turn into a name plus a JSON property object, and when they are
 * refused. Events take two routes: built directly as an AnalyticsEvent, or given as a name and
 * JSON from the interface, which must pass FrontendEvent::parse before wire() can be asked for.
 * Both routes are flattened to a single string with one fixed marker for a refusal, so the tables
 * compare literal text. The bucket and error-code helpers, whose output appears inside those
 * properties, are tested separately first.
 */
#include "analytics/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace pmx::analytics::events {
namespace {

// Joins name and dumped properties with one space. An event that yields no pair gives the marker
// text, so sent and withheld events fit in one table.
std::string wire_text(const AnalyticsEvent& event) {
  const auto pair = event.wire();
  if (!pair) return "<none>";
  return pair->first + " " + pair->second.dump();
}

TEST(DurationBucket, BoundsBelongToTheSpecifiedSide) {
  // Edges go to the bucket above at 600, 1800 and 3600, but to the bucket below at 2400 and 7200:
  // 2400 is still 30to40m, 2400.5 is 40to60m. NaN compares false with every number, so its place
  // depends on how the comparisons are written; it has to land in gt2h. Negative lengths count as
  // lt10m.
  const std::pair<double, const char*> cases[] = {
      {599.9, "lt10m"},   {600, "10to30m"},  {1800, "30to40m"},  {2400, "30to40m"},
      {2400.5, "40to60m"}, {3600, "1to2h"},   {7200, "1to2h"},    {7200.001, "gt2h"},
      {-5, "lt10m"},      {std::numeric_limits<double>::quiet_NaN(), "gt2h"},
      {std::numeric_limits<double>::infinity(), "gt2h"},
  };
  for (const auto& [seconds, bucket] : cases) EXPECT_EQ(duration(seconds)["duration_bucket"], bucket) << seconds;
}

TEST(FileCountBucket, OneFewOrMany) {
  EXPECT_EQ(file_count_bucket(1), "1");
  EXPECT_EQ(file_count_bucket(2), "2to10");
  EXPECT_EQ(file_count_bucket(10), "2to10");
  EXPECT_EQ(file_count_bucket(11), "gt10");
  // Zero has no bucket of its own and shares the one for large counts, not the one for a single
  // file.
  EXPECT_EQ(file_count_bucket(0), "gt10");
}

TEST(Failure, OnlyShortCodesOfDigitsLowercaseAndUnderscore) {
  EXPECT_EQ(failure("409001")->dump(), R"({"error_code":"409001"})");
  EXPECT_TRUE(failure(std::string(32, 'a')).has_value());
  EXPECT_TRUE(failure("model_not_found_2").has_value());
  // Each entry breaks one rule: 33 characters is one too long, then empty, an uppercase letter, a
  // hyphen, a trailing space, and bytes outside ASCII.
  for (std::string bad : {std::string(33, 'a'), std::string(), std::string("40900A"), std::string("409-001"),
                          std::string("409001 "), std::string("\xC3\xA9")})
    EXPECT_FALSE(failure(bad).has_value()) << bad;
  // A well-formed code can still be refused if the caller lists it as excluded.
  const std::string_view excluded[] = {"415012"};
  EXPECT_FALSE(failure("415012", excluded).has_value());
}

TEST(AnalyticsEventWire, EveryVariant) {
  using TS = TaskSource;
  // A refused error code withholds the whole event, even beside a valid cause, while an absent
  // cause merely drops its key. Transcription events are sent for Gui and withheld for Mcp. Code
  // 415012 is withheld for a recording failure yet sent for a transcription failure, so the
  // exclusion belongs to the event and not to the code.
  const std::pair<AnalyticsEvent, const char*> cases[] = {
      {AppOpen{false}, R"(app_open {"logged_in":false})"},
      {LoginCodeSend{}, "login_code_send {}"},
      {LoginCodeFail{"timeout", "401003"}, R"(login_code_fail {"cause":"timeout","error_code":"401003"})"},
      {LoginCodeFail{std::nullopt, "401003"}, R"(login_code_fail {"error_code":"401003"})"},
      {LoginCodeFail{"dns", "BAD"}, "<none>"},
      {LoginSuccess{true, LoginMethod::Wechat}, R"(login_success {"is_new":true,"method":"wechat"})"},
      {LoginSuccess{false, LoginMethod::Email}, R"(login_success {"is_new":false,"method":"email"})"},
      {LoginFail{"402001"}, R"(login_fail {"error_code":"402001"})"},
      {McpToggle{true}, R"(mcp_toggle {"enabled":true})"},
      {ModelDownloadStart{}, "model_download_start {}"},
      {ModelDownloadDone{}, "model_download_done {}"},
      {ModelDownloadFail{"411008"}, R"(model_download_fail {"error_code":"411008"})"},
      {MediaImport{11}, R"(media_import {"file_count_bucket":"gt10"})"},
      {TranscribeStart{TS::Gui, 1800}, R"(transcribe_start {"duration_bucket":"30to40m"})"},
      {TranscribeDone{TS::Gui, 7201}, R"(transcribe_done {"duration_bucket":"gt2h"})"},
      {TranscribeFail{TS::Gui, "415012"}, R"(transcribe_fail {"error_code":"415012"})"},
      {TranscribeCancel{TS::Gui}, "transcribe_cancel {}"},
      {TranscribeStart{TS::Mcp, 10}, "<none>"},
      {TranscribeDone{TS::Mcp, 10}, "<none>"},
      {TranscribeFail{TS::Mcp, "409001"}, "<none>"},
      {TranscribeCancel{TS::Mcp}, "<none>"},
      {RecordingStart{}, "recording_start {}"},
      {RecordingStop{3600}, R"(recording_stop {"duration_bucket":"1to2h"})"},
      {RecordingFail{"415001"}, R"(recording_fail {"error_code":"415001"})"},
      {RecordingFail{"415012"}, "<none>"},
      {RecordingFail{"415013"}, "<none>"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(wire_text(event), expected);
}

std::string frontend(std::string name, const std::string& props_text) {
  // The property text must itself be valid JSON, since malformed text would throw here instead of
  // counting as a refusal.
  const auto event = FrontendEvent::parse(std::move(name), Json::parse(props_text));
  if (!event) return "<none>";
  const auto pair = event->wire();
  return pair->first + " " + pair->second.dump();
}

TEST(FrontendEventParse, VocabularyAndPropertyShapes) {
  // A source may be a plain string or an object with that one key set to null; a value of true or
  // a second key is refused. Matching is exact in case and spacing. Unknown extra keys are
  // dropped, not refused, but the properties must be an object even for result_copy, which uses
  // none of them. The name app_open exists as an AnalyticsEvent but is refused on this route.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"login_prompt", R"({"source":"import"})", R"(login_prompt {"source":"import"})"},
      {"login_prompt", R"({"source":"tasks","extra":[1]})", R"(login_prompt {"source":"tasks"})"},
      {"login_prompt", R"({"source":{"recording":null}})", R"(login_prompt {"source":"recording"})"},
      {"login_prompt", R"({"source":{"recording":true}})", "<none>"},
      {"login_prompt", R"({"source":{"recording":null,"tasks":null}})", "<none>"},
      {"login_prompt", R"({"source":"IMPORT"})", "<none>"},
      {"login_prompt", R"({"source":" import"})", "<none>"},
      {"login_prompt", R"({"source":1})", "<none>"},
      {"login_prompt", R"({"source":null})", "<none>"},
      {"login_prompt", R"({})", "<none>"},
      {"login_prompt", R"({"Source":"import"})", "<none>"},
      {"recording_fail", R"({"error_code":"permission_screen"})", R"(recording_fail {"error_code":"permission_screen"})"},
      {"recording_fail", R"({"error_code":"permission_microphone"})",
       R"(recording_fail {"error_code":"permission_microphone"})"},
      {"recording_fail", R"({"error_code":"415012"})", "<none>"},
      {"result_export", R"({"format":"docx"})", R"(result_export {"format":"docx"})"},
      {"result_export", R"({"format":"SRT"})", "<none>"},
      {"result_export", R"({"format":"pdf"})", "<none>"},
      {"result_copy", R"({})", "result_copy {}"},
      {"result_copy", R"({"anything":1})", "result_copy {}"},
      {"result_copy", "null", "<none>"},
      {"result_copy", "[]", "<none>"},
      {"result_copy", R"("x")", "<none>"},
      {"login_prompt", "null", "<none>"},
      {"Login_prompt", R"({"source":"import"})", "<none>"},
      {"login-prompt", R"({"source":"import"})", "<none>"},
      {" login_prompt", R"({"source":"import"})", "<none>"},
      {"", R"({})", "<none>"},
      {"app_open", R"({})", "<none>"},
  };
  for (const auto& [name, props, expected] : cases) EXPECT_EQ(frontend(name, props), expected) << name << " " << props;
}

}  // namespace
}  // namespace pmx::analytics::events
