/*
 * Exercises the streaming decoder stage by stage: SseParser turns arbitrarily split bytes into
 * finished data payloads, read_chunk turns one parsed payload into queued stream events, and
 * ToolCallAssembler joins tool call fragments by their index. Each test feeds its stage by hand,
 * so a failure points at one stage only.
 */
#include "core/llm/internal/sse.h"

#include <gtest/gtest.h>

namespace brevant::llm::detail {
namespace {

TEST(SseParser, EventsSurviveAnySplitOfTheBytes) {
  const std::string wire =
      ": keep-alive\r\n\r\n"
      "data: {\"a\":1}\r\n\r\n"
      "event: message\ndata: line one\ndata: line two\n\n"
      "data:{\"b\":2}\n\n"
      "data: [DONE]\n\n"
      "data: after done\n\n";
  // Step 1 splits every CRLF pair and every blank line that ends an event; step 1000 is longer
  // than the input and delivers it whole.
  for (std::size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    SseParser p;
    for (std::size_t i = 0; i < wire.size(); i += step) p.feed(std::string_view(wire).substr(i, step));
    p.finish();
    std::vector<std::string> got(p.events().begin(), p.events().end());
    // The colon-only line yields nothing, two data lines of one event join with a newline, and
    // [DONE] sets done() without becoming an event or letting later data through.
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "line one\nline two", "{\"b\":2}"}));
    EXPECT_TRUE(p.done());
  }
}

TEST(SseParser, LastEventWithoutClosingBlankLineIsKeptAtTheEnd) {
  SseParser p;
  p.feed("data: tail");
  EXPECT_TRUE(p.events().empty());
  p.finish();
  ASSERT_EQ(p.events().size(), 1u);
  EXPECT_EQ(p.events().front(), "tail");
  EXPECT_FALSE(p.done());
}

TEST(SseParser, OverlongLineIsAProtocolError) {
  SseParser p;
  // No newline ever arrives, so the pending line grows towards 9 MiB, and the error may come from
  // any of the nine feeds.
  std::string chunk(1 << 20, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 9; ++i) p.feed(chunk);
      },
      LLMProtocolError);
}

TEST(ReadChunk, OrderAndEmptyFieldsFollowTheChunk) {
  std::deque<ChatStreamEvent> out;
  ToolCallAssembler tools;
  read_chunk(json::parse(R"({"choices":[{"delta":{"content":"x","reasoning_content":"r","reasoning":"ignored"},
                            "finish_reason":"stop"}]})").value(), out, tools);
  read_chunk(json::parse(R"({"choices":[{"delta":{"content":"","reasoning":"r2"},"finish_reason":null}]})").value(),
             out, tools);
  read_chunk(json::parse(R"({"choices":[]})").value(), out, tools);
  read_chunk(json::parse(R"({"usage":{"total_tokens":3}})").value(), out, tools);
  // The first chunk gives three events, content before reasoning before finish. The second gives
  // only r2, since empty content and a null finish add nothing, and the last two give none.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].delta, "x");
  EXPECT_EQ(out[1].reasoning, "r");
  EXPECT_EQ(out[2].finish, "stop");
  EXPECT_EQ(out[3].reasoning, "r2");
  EXPECT_TRUE(tools.empty());
}

TEST(ToolCallAssembler, LaterIdsAndNamesReplaceEarlierOnesAndArgumentsAppend) {
  ToolCallAssembler tools;
  for (const char* piece : {R"({"index":0,"id":"a","function":{"name":"f","arguments":"{\"k\""}})",
                            R"({"index":0,"id":"","function":{"name":"","arguments":":1}"}})",
                            R"({"index":0,"id":"b","function":{"name":"g"}})",
                            R"({"index":3,"function":{"name":"h"}})"})
    tools.merge(json::parse(piece).value());
  // Index 0 joins {"k" and :1} and keeps "a" through the empty id until "b" arrives. Index 3
  // leaves a gap, yet becomes the second call, with an id built from its index and empty-object
  // arguments.
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "b");
  EXPECT_EQ(calls[0].name, "g");
  EXPECT_EQ(calls[0].arguments_json, R"({"k":1})");
  EXPECT_EQ(calls[1].id, "call_3");
  EXPECT_EQ(calls[1].arguments_json, "{}");
}

}  // namespace
}  // namespace brevant::llm::detail
