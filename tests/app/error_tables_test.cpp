// Every area's error table read back the way the interface reads an error:
// from the code on the wire to the message and the variant. Codes are unique
// within an area, six digits, and each has its message.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "ai_content/byok_error.hpp"
#include "ai_content/error.hpp"
#include "auth/api_client_error.hpp"
#include "auth/error.hpp"
#include "common/error.hpp"
#include "history/error.hpp"
#include "mcp/error.hpp"
#include "model/error.hpp"
#include "recording/error.hpp"
#include "settings/autostart_error.hpp"
#include "settings/error.hpp"
#include "task/error.hpp"
#include "user/error.hpp"

namespace pmx {
namespace {

bool six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (const char c : code)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

template <class Traits>
void expect_round_trip(std::string_view area) {
  SCOPED_TRACE(std::string(area));
  const auto& rows = Traits::kTable.rows;
  std::set<std::string_view> codes;
  for (const auto& row : rows) {
    // A wrapped variant answers with the code of the error it carries.
    if (row.info.field == kWrapped) continue;
    SCOPED_TRACE(std::string(row.info.variant));
    EXPECT_TRUE(six_digits(row.info.code));
    EXPECT_FALSE(row.info.message.empty());
    EXPECT_TRUE(codes.insert(row.info.code).second) << "code repeated: " << row.info.code;

    const AppError wire = KindError<Traits>(row.kind, "cause");
    const auto* found = &rows.front();
    for (const auto& candidate : rows)
      if (candidate.info.field != kWrapped && candidate.info.code == wire.code()) found = &candidate;
    EXPECT_EQ(found->kind, row.kind);
    EXPECT_EQ(wire.message(), found->info.message);
    EXPECT_TRUE(wire.inner().debug().starts_with(std::string(found->info.variant) + " { "));
    EXPECT_EQ(wire.message().find("cause"), std::string::npos);
  }
}

TEST(ErrorTables, EveryAreaRoundTripsFromCodeToMessageAndVariant) {
  expect_round_trip<settings::SettingsErrorTraits>("settings");
  expect_round_trip<general_settings::GeneralSettingsErrorTraits>("autostart");
  expect_round_trip<auth::ApiClientErrorTraits>("api client");
  expect_round_trip<auth::AuthErrorTraits>("auth");
  expect_round_trip<user::UserInfoErrorTraits>("user");
  expect_round_trip<task::TaskOperationErrorTraits>("task operation");
  expect_round_trip<task::TranscriptionErrorTraits>("transcription");
  expect_round_trip<history::HistoryErrorTraits>("history");
  expect_round_trip<model::ModelErrorTraits>("model");
  expect_round_trip<mcp::McpErrorTraits>("mcp");
  expect_round_trip<recording::RecordingErrorTraits>("recording");
  expect_round_trip<ai_content::AiContentErrorTraits>("ai content");
  expect_round_trip<ai_content::ByokErrorTraits>("own-key providers");
}

}  // namespace
}  // namespace pmx
