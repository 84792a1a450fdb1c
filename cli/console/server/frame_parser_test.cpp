/*
 * Tests the frame parser fed in pieces of several sizes, each bound and fault with the exact error
 * text it yields, that a failure sticks, and that a header is reported before any of its body is
 * taken.
 */
#include "cli/console/server/frame_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opsagent::console::server {
namespace {

// Feeds `input` in pieces of `step` bytes; the bodies read, and the error
// that ended the reading ("" when none).
std::pair<std::vector<std::string>, std::string> FeedAll(FrameParser& p, std::string_view input,
                                                         size_t step) {
  std::vector<std::string> bodies;
  for (size_t at = 0; at < input.size(); at += step) {
    std::string_view piece = input.substr(at, step);
    // Feed stops after each event, so one piece may need several calls.
    while (!piece.empty()) {
      auto [event, err] = p.Feed(&piece);
      if (err) return {bodies, err.Message()};
      if (event == FrameParser::Event::kFrame) bodies.push_back(p.TakeFrame());
    }
  }
  return {bodies, ""};
}

TEST(FrameParserTest, FramesSplitAnywhere) {
  std::string input =
      "Content-Type: x\r\nContent-Length: 2\r\n\r\n{}Content-Length:  3 \r\n\r\n[1]";
  // Steps of 1 and 2 split the input between "\r" and "\n" and inside the length. The second
  // header has extra spaces around 3, which are trimmed, and Content-Type is ignored.
  for (size_t step : {1, 2, 5, 100}) {
    FrameParser p;
    auto [bodies, err] = FeedAll(p, input, step);
    EXPECT_EQ(err, "") << step;
    EXPECT_EQ(bodies, (std::vector<std::string>{"{}", "[1]"})) << step;
    EXPECT_TRUE(p.Idle());
  }
}

TEST(FrameParserTest, BoundsAndFaults) {
  // Lines of at most 24 bytes, at most 3 lines per header block, and bodies of at most 100 bytes.
  FrameLimits limits{24, 3, 100};
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"Content-Length: 2\rx", "line endings must be \\r\\n"},
      {"\r\n", "no Content-Length header found"},
      {"Content-Length: 0\r\n\r\n", "no Content-Length header found"},
      {"Content-Length: -1\r\n\r\n", "invalid Content-Length \"-1\": not a decimal number"},
      {std::string(25, 'x'), "header line longer than 24 bytes"},
      {"a\r\nb\r\nc\r\nd\r\n", "more than 3 header lines"},
      {"Content-Length: 101\r\n\r\n", "Content-Length 101 exceeds the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    FrameParser p(limits);
    EXPECT_EQ(FeedAll(p, c.input, 1).second, c.error) << c.input;
    std::string_view more = "Content-Length: 1\r\n\r\n1";
    // A valid frame fed after the failure still yields the first error.
    EXPECT_EQ(p.Feed(&more).err.Message(), c.error);  // it stays failed
  }
}

TEST(FrameParserTest, TheHeaderIsReportedBeforeAnyBodyByte) {
  FrameParser p;
  std::string_view in = "Content-Length: 5\r\n\r\nhello";
  auto [event, err] = p.Feed(&in);
  EXPECT_EQ(event, FrameParser::Event::kHeader);
  EXPECT_EQ(p.BodyLength(), 5u);
  // kHeader leaves the body's bytes in the input, and the parser stays not idle until the frame is
  // read.
  EXPECT_EQ(in, "hello");
  EXPECT_FALSE(p.Idle());
  EXPECT_EQ(p.Feed(&in).value, FrameParser::Event::kFrame);
  EXPECT_EQ(p.TakeFrame(), "hello");
  EXPECT_TRUE(p.Idle());
}

}  // namespace
}  // namespace opsagent::console::server
