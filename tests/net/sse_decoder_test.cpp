/*
 * Feeds an incremental server-sent-events decoder the same text whole, split in two and byte by
 * byte, and expects the same events each time. decode() runs one stream through a fresh decoder
 * and gathers its events, its first error and its final in_event state; datas() flattens the
 * events into a string that a case can compare. The remaining tests cover malformed UTF-8, the
 * size bound and a callback that ends the feed early.
 */
#include "net/sse_decoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pmx::net {
namespace {

struct Decoded {
  std::vector<SseEvent> events;
  std::optional<SseError> error;
  bool in_event = false;
};

// Feeds `stream` cut at the given offsets.
Decoded decode(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t bound = 1 << 20) {
  SseDecoder decoder(bound);
  Decoded out;
  std::size_t from = 0;
  // Cuts must ascend and lie within the stream. The stream's end is appended as the last cut, so
  // an empty list feeds everything in one call.
  auto pieces = cuts;
  pieces.push_back(stream.size());
  for (const std::size_t to : pieces) {
    auto fed = decoder.feed(stream.substr(from, to - from), [&](const SseEvent& e) {
      out.events.push_back(e);
      return true;
    });
    // Stops at the first error; events gathered before it are kept, and in_event stays false
    // because the decoder is not asked.
    if (!fed) {
      out.error = fed.error();
      return out;
    }
    from = to;
  }
  out.in_event = decoder.in_event();
  return out;
}

std::string datas(const Decoded& d) {
  std::string out;
  for (const auto& e : d.events) out += "[" + e.type + "|" + e.data + "|" + e.id + "]";
  return out;
}

TEST(SseDecoder, EventsAreTheSameWhereverTheStreamIsCut) {
  struct Case {
    std::string stream;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"data: a\n\ndata: b\n\n", "[message|a|][message|b|]"},
      {"data: a\r\n\r\ndata: b\r\n\r\n", "[message|a|][message|b|]"},
      {"data: a\r\rdata: b\r\r", "[message|a|][message|b|]"},
      {"data: one\ndata:two\ndata:  three\n\n", "[message|one\ntwo\n three|]"},
      {": keep-alive\n\nevent: delta\nid: 7\ndata: {\"x\":1}\n\n", "[delta|{\"x\":1}|7]"},
      {"event: ping\n\ndata\n\n", "[message||]"},
      {"\xEF\xBB\xBF" "data: bom\n\n", "[message|bom|]"},
      {"data: 你好，世界\n\nretry: 10\nfoo: bar\ndata: [DONE]\n\n", "[message|你好，世界|][message|[DONE]|]"},
      {"data: tail without blank line\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(datas(decode(c.stream, {})), c.expected);
    // Some cuts fall between CR and LF, inside the byte order mark or inside a Chinese character,
    // and none of them may add, drop or change an event.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) EXPECT_EQ(datas(decode(c.stream, {cut})), c.expected) << cut;
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i < c.stream.size(); ++i) bytewise.push_back(i);
    EXPECT_EQ(datas(decode(c.stream, bytewise)), c.expected);
  }
  EXPECT_TRUE(decode("data: unfinished\n", {}).in_event);
  EXPECT_FALSE(decode("data: done\n\n", {}).in_event);
}

TEST(SseDecoder, BadTextAndHugeEventsAreErrors) {
  EXPECT_EQ(decode("data: \xFF\n\n", {}).error, SseError::InvalidUtf8);
  EXPECT_EQ(decode("data: \xED\xA0\x80\n\n", {}).error, SseError::InvalidUtf8);  // a surrogate
  EXPECT_EQ(decode("data: \xE4\xBD\n\n", {}).error, SseError::InvalidUtf8);      // cut short
  // The character starts at byte 6, so a cut at 8 leaves its third byte for the next feed.
  EXPECT_FALSE(decode("data: \xE4\xBD\xA0\n\n", {8}).error);                      // split inside is fine

  // One such line is 107 bytes: it fits a bound of 150 alone, but two in one event make 214.
  const std::string big = "data: " + std::string(100, 'x') + "\n";
  EXPECT_EQ(decode(big + big + "\n", {}, 150).error, SseError::EventTooLarge);
  EXPECT_EQ(decode(big + big + "\n", {50, 120}, 150).error, SseError::EventTooLarge);
  EXPECT_EQ(decode(std::string(200, 'x'), {}, 150).error, SseError::EventTooLarge);  // no line end at all
  // Besides its 100 data bytes, each event prints as "[message|" and "|]", 9 + 2 = 11 characters.
  EXPECT_EQ(datas(decode(big + "\n" + big + "\n", {}, 150)).size(), 2 * (100 + 11));  // the bound is per event
}

TEST(SseDecoder, TheSinkCanStopTheStream) {
  SseDecoder decoder;
  int seen = 0;
  auto fed = decoder.feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) {
    ++seen;
    return false;
  });
  ASSERT_TRUE(fed);
  // A stop asked for by the callback is a successful feed holding false, not an error.
  EXPECT_FALSE(*fed);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace pmx::net
