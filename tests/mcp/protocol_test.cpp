/*
 * Checks the protocol layer without a socket: which bodies count as requests, how initialize
 * settles the protocol version, and what the tool catalogue publishes. Protocol::dispatch takes a
 * body through read_request and handle_json_rpc and waits for the callback. Answers are mostly
 * compared as whole strings, so key order and spacing are part of what is pinned. The Catalogue
 * tests need no fixture and call the functions directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/manager.hpp"
#include "mcp/result_text.hpp"
#include "mcp/texts.hpp"
#include "tests/mcp/fixture.hpp"

namespace pmx::mcp {
namespace {

using test::ToolFixture;

class Protocol : public ToolFixture {
 protected:
  // Parses a body as the server does and dispatches it; "<parse>" when it is
  // not a request, "<none>" for a notification.
  std::string dispatch(std::string_view body) {
    // Json::parse throws on malformed text, so a body here must be valid JSON. "<parse>" therefore
    // means valid JSON of the wrong shape.
    auto request = read_request(Json::parse(body));
    if (!request) return "<parse>";
    std::promise<std::string> answered;
    auto future = answered.get_future();
    // Capturing the promise by reference works because dispatch does not return before
    // future.get() has the answer. A callback that never came would hang the test.
    handle_json_rpc(state(), std::move(*request), [&](std::optional<JsonRpcResponse> r) {
      answered.set_value(r ? r->text() : "<none>");
    });
    return future.get();
  }
};

// A missing or null id makes a notification, which gets no answer even when the call itself is
// wrong, such as a bad jsonrpc value or tools/call without params. Method and tool names are
// matched with their case, so "PING" and "Get_Transcript" are unknown.
TEST_F(Protocol, Framing) {
  struct Case {
    std::string_view body, answer;
  };
  // The positional form needs the version, id and method and may leave out params: three elements
  // work, while two or five are refused. An object id comes back with its keys in the order sent,
  // "k" before "a". A tool name that is absent or not a string is reported as an empty name.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", "<none>"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"jsonrpc must be 2.0"}})"},
      {R"({"jsonrpc":"1.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":7,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":1,"method":"ping"})", "<parse>"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", "<parse>"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "<parse>"},
      {R"(["2.0",1])", "<parse>"},
      {R"(["2.0",1,"ping",{},5])", "<parse>"},
      {R"("ping")", "<parse>"},
      {R"(["2.0",1,"ping"])", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1,2],"a":0},"method":"ping","extra":1})",
       R"({"jsonrpc":"2.0","id":{"k":[1,2],"a":0},"result":{}})"},
      // The last of two equal keys counts.
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"nope","method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Missing params"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Missing params"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Get_Transcript"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: Get_Transcript"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: "}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.body), c.answer) << c.body;
}

// A supported version string is sent back as it came. Anything else, whether an unknown date, a
// number, missing or null params or an array, gets 2025-11-25 instead of an error.
TEST_F(Protocol, InitializeEchoesOnlySupportedVersions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"}, {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"}, {R"({"protocolVersion":"2026-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20241105})", "2025-11-25"},     {R"({})", "2025-11-25"},
      {R"(null)", "2025-11-25"},                             {R"([1])", "2025-11-25"},
  };
  for (const auto& [params, version] : cases) {
    // params is spliced in as raw JSON, which lets the cases hold null or an array as well as
    // objects.
    const auto body = std::string(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)") +
                      std::string(params) + "}";
    // The instructions are pasted in without escaping, so this comparison holds only while the
    // text has no quote, backslash or line break.
    const std::string expected = R"({"jsonrpc":"2.0","id":"i","result":{"capabilities":{"tools":{}},"instructions":")" +
                                 std::string(texts::kInstructions) + R"(","protocolVersion":")" +
                                 std::string(version) +
                                 R"(","serverInfo":{"name":"pelmarotix","version":"0.5.1"}}})";
    EXPECT_EQ(dispatch(body), expected) << params;
  }
}

// The handshake names the version of the program that runs, also after an update.
TEST(Catalogue, InitializeNamesTheRunningVersion) {
  // The version is passed in and must come out unchanged, including a pre-release suffix such as
  // "-rc.1".
  for (const std::string_view version : {"0.5.2", "1.0.0-rc.1"}) {
    const auto answer = handle_initialize(Json(1), std::nullopt, version);
    ASSERT_TRUE(answer.result);
    EXPECT_EQ((*answer.result)["serverInfo"]["version"], version);
  }
  // The default has to match the version in the handshake expected above, so both literals change
  // together.
  EXPECT_EQ(McpServerOptions{}.version, "0.5.1");
}

TEST(Catalogue, TextsKeepTheirLengths) {
  // size() counts bytes, so a character outside ASCII adds more than one. Rewording a text means
  // updating its length here and the golden file.
  EXPECT_EQ(texts::kInstructions.size(), 623u);
  const std::pair<std::string_view, std::size_t> lengths[] = {
      {texts::kFilePaths, 39},        {texts::kSpeakerDiarization, 111}, {texts::kLanguage, 199},
      {texts::kWaitSeconds, 67},      {texts::kOutputPath, 117},         {texts::kQuery, 84},
      {texts::kOffset, 62},           {texts::kTranscribeFiles, 493},    {texts::kGetTranscript, 667},
      {texts::kSaveTranscript, 422},  {texts::kListTranscripts, 507},    {texts::kCancelTranscription, 129},
  };
  for (const auto& [text, length] : lengths) EXPECT_EQ(text.size(), length) << text;
}

// The golden file is written from the published texts and tables, apart from
// this program; the agent end-to-end test compares the wire with it too.
TEST(Catalogue, EqualsTheGoldenCatalogue) {
  // The build supplies PMX_SOURCE_DIR as a string literal that joins the rest at compile time, so
  // the file is found whatever the working directory is.
  const auto golden = pmx::fs::read_file(PMX_SOURCE_DIR "/tests/e2e/golden/agent_tools.json");
  ASSERT_TRUE(golden);
  // Compared byte for byte: reformatting the golden file or ending it with a line break makes this
  // fail.
  EXPECT_EQ(compact(tool_catalogue()), *golden);
}

TEST(Catalogue, ToolsAndSchemas) {
  const auto catalogue = tool_catalogue();
  const auto& tools = catalogue.at("tools");
  // ASSERT rather than EXPECT, because the lines below index up to tools[4].
  ASSERT_EQ(tools.size(), 5u);
  const char* names[] = {"transcribe_files", "get_transcript", "save_transcript", "list_transcripts",
                         "cancel_transcription"};
  // The order of the tools is pinned too, and each must have exactly these four keys in this
  // order.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tools[i].at("name"), names[i]);
    std::vector<std::string> keys;
    for (const auto& [key, _] : tools[i].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
  }
  const auto& language = tools[0].at("inputSchema").at("properties").at("language");
  ASSERT_EQ(language.at("enum").size(), 31u);
  // With the size fixed at 31, the entries at 0 and 30 pin both ends of the list.
  EXPECT_EQ(language.at("enum")[0], "auto");
  EXPECT_EQ(language.at("enum")[30], "mk");
  // list_transcripts can be called without arguments; the key is left out rather than given as an
  // empty array.
  EXPECT_FALSE(tools[3].at("inputSchema").contains("required"));
  EXPECT_EQ(tools[2].at("inputSchema").at("required"), nlohmann::json::parse(R"(["task_id","output_path"])"));
  EXPECT_EQ(compact(tools[1].at("inputSchema").at("properties").at("wait_seconds")),
            R"({"default":50,"description":"Longest time to wait for an unfinished task. 0 returns immediately.",)"
            R"("maximum":50,"minimum":0,"type":"integer"})");
  EXPECT_EQ(compact(tools[4].at("annotations")),
            R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false})");
  // A read-only tool leaves out the destructive and idempotent hints, which mean something only
  // for tools that change state.
  EXPECT_EQ(compact(tools[1].at("annotations")), R"({"openWorldHint":false,"readOnlyHint":true})");
}

}  // namespace
}  // namespace pmx::mcp
