/*
 * Tests how a model list body is parsed and how the HTTP exchange that fetches it maps failures to
 * codes. Parsing runs on literal bodies. The exchange runs against a loopback server whose handler
 * returns one shared reply variable, so each case must set that variable before it calls
 * list_models.
 */
#include "ai_content/model_listing.hpp"

#include <gtest/gtest.h>

#include "support/net/loopback_server.hpp"

namespace pmx::ai_content {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using Reply = net::testing::ScriptedReply;

std::string ids(const std::vector<ModelConfig>& models) {
  std::string out;
  for (const auto& m : models) {
    EXPECT_EQ(m.id, m.name);
    out += m.id + ";";
  }
  return out;
}

TEST(ModelListing, RepliesAreTrimmedDeduplicatedAndSortedOrRefusedWhole) {
  // The second value is either the joined ids or an error code. In the first case " a " and "a"
  // become one entry after trimming and "" is dropped, which leaves a;ab;b. One entry with a
  // missing or non-string id refuses the whole list, and so does a repeated "data" key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":[{"id":"b"},{"id":" a "},{"id":"a"},{"id":""},{"id":"ab","owned_by":"x"}],"object":"list"})",
       "a;ab;b;"},
      {R"({"data":[]})", ""},
      {R"({"data":[{"id":"  "}]})", ""},
      {R"({"models":[{"id":"a"}]})", "417011"},
      {R"([{"id":"a"}])", "417011"},
      {R"({"data":[{"id":"a"},{"name":"no id"}]})", "417011"},
      {R"({"data":[{"id":42}]})", "417011"},
      {R"({"data":[{"id":"a"}],"data":[]})", "417011"},
      {"not json", "417011"},
  };
  for (const auto& [body, expected] : cases) {
    auto parsed = model_listing::parse_response(body);
    EXPECT_EQ(parsed ? ids(*parsed) : std::string(parsed.error().code()), expected) << body;
  }
}

TEST(ModelListing, TheExchangeSendsTheKeyAndMapsStatuses) {
  std::optional<RecordedRequest> seen;
  Reply reply = Reply::json(200, R"({"data":[{"id":"m2"},{"id":"m1"}]})");
  // Both variables are captured by reference, so assigning to reply later changes the answer
  // without a new server.
  LoopbackServer server([&](const RecordedRequest& r) {
    seen = r;
    return reply;
  });
  auto listed = model_listing::list_models(server.base_url() + "/v1", "sk-list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), "m1;m2;");
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/v1/models");
  EXPECT_EQ(seen->header("authorization"), "Bearer sk-list");

  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{
           {301, "417011"}, {302, "417011"}, {401, "417006"}, {403, "417007"}, {429, "417008"}, {502, "417009"}}) {
    reply = Reply::json(status, "{}");
    // The Location header makes the 301 and 302 cases complete redirects; they end as 417011, like
    // an unreadable body.
    reply.headers = {{"Location", server.base_url() + "/elsewhere"}};
    EXPECT_EQ(model_listing::list_models(server.base_url(), "k").error().code(), code) << status;
  }
  reply = Reply::json(200, "{}");
  // The head is held back far longer than the 300 ms the client is given, so the call must end by
  // timeout.
  reply.delay_before_head = 5s;
  EXPECT_EQ(model_listing::list_models(server.base_url(), "k", {}, 300ms).error().code(), "417010");
  EXPECT_EQ(model_listing::list_models("http://127.0.0.1:" + std::to_string(net::testing::closed_port()), "k")
                .error()
                .code(),
            "417009");
}

}  // namespace
}  // namespace pmx::ai_content
