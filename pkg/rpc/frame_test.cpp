/*
 * Tests the frame reader, the push parser and the frame writer. ReadAll drives a FrameReader over
 * a StringSource to the end, and ParseInPieces feeds a FrameParser the same input in chosen
 * pieces. Both reduce a stream to a ReadOutcome, so the parser's result can be compared with the
 * reader's on every table case, under cuts at chosen offsets and under random ones. The writer
 * tests go through a RecordingSink, which keeps each Write call and can start failing after a set
 * number of them.
 */
#include "pkg/rpc/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/rpc/message.h"

namespace opsagent::rpc {
namespace {

// What reading a stream to its end gives: the bodies and the error that
// stopped the reader ("EOF" for the end of the stream).
struct ReadOutcome {
  std::vector<std::string> bodies;
  std::string stop;
  // The defaulted comparison checks the bodies in order and then the stop text, so two outcomes
  // are equal only if they agree frame by frame.
  bool operator==(const ReadOutcome&) const = default;
};

// Lets gtest print both outcomes when an EXPECT_EQ on them fails; each body is shown in brackets.
std::ostream& operator<<(std::ostream& os, const ReadOutcome& r) {
  os << "{";
  for (const std::string& b : r.bodies) os << "[" << b << "] ";
  return os << "stop: " << r.stop << "}";
}

// Calls ReadFrame until its first error, keeping each body returned before it. The end of the
// stream is reported the same way whether it falls between frames or inside one, so an input cut
// off mid-frame also stops with "EOF" and gives no partial body.
ReadOutcome ReadAll(std::string_view input, size_t maxRead, const FrameLimits& limits = {}) {
  StringSource source(input, maxRead);
  FrameReader reader(&source, limits);
  ReadOutcome out;
  for (;;) {
    auto [body, err] = reader.ReadFrame();
    if (err) {
      // The end of the stream becomes "EOF"; every other error is kept by its message text, so a
      // table can state the exact reason.
      out.stop = err.Is(ErrEndOfStream()) ? "EOF" : err.Message();
      return out;
    }
    out.bodies.push_back(body);
  }
}

struct FrameCase {
  const char* name;
  std::string input;
  ReadOutcome want;
};

// "X: " plus this pad is 3 + 65533 = 65536 bytes, exactly kMaxHeaderLine. One more 'y' makes
// 65537, which is the first length rejected.
const std::string kPad(kMaxHeaderLine - 3, 'x');

// Cases whose outcome is easy to misread: "at the body limit" accepts a length of 67108864 but
// supplies only 2 bytes, so it stops with EOF. A zero length fails with the same message as a
// missing header. In "extra CR LF after a body", the trailing "\r\n" is read as a second, empty
// header block.
const FrameCase kFrameCases[] = {
    {"one frame", "Content-Length: 2\r\n\r\n{}", {{"{}"}, "EOF"}},
    {"frames back to back",
     "Content-Length: 1\r\n\r\n1Content-Length: 3\r\n\r\n[2]",
     {{"1", "[2]"}, "EOF"}},
    {"other lines ignored",
     "Content-Type: application/json\r\nContent-Length: 2\r\nfree text: \x01\xff\r\n\r\nab",
     {{"ab"}, "EOF"}},
    {"last length line counts",
     "Content-Length: 9\r\nContent-Length: 2\r\n\r\nab",
     {{"ab"}, "EOF"}},
    {"blanks around the number", "Content-Length:   \t2 \t \r\n\r\nab", {{"ab"}, "EOF"}},
    {"leading zeros", "Content-Length: 0002\r\n\r\nab", {{"ab"}, "EOF"}},
    {"body holds CR LF", "Content-Length: 4\r\n\r\n\r\n\r\n", {{"\r\n\r\n"}, "EOF"}},
    {"plus sign",
     "Content-Length: +2\r\n\r\nab",
     {{}, "invalid Content-Length \"+2\": not a decimal number"}},
    {"minus sign",
     "Content-Length: -5\r\n\r\nab",
     {{}, "invalid Content-Length \"-5\": not a decimal number"}},
    {"empty number",
     "Content-Length:  \r\n\r\n",
     {{}, "invalid Content-Length \"\": not a decimal number"}},
    {"inner blank",
     "Content-Length: 1 2\r\n\r\n",
     {{}, "invalid Content-Length \"1 2\": not a decimal number"}},
    {"above 32 bits",
     "Content-Length: 4294967296\r\n\r\n",
     {{}, "invalid Content-Length \"4294967296\": out of range"}},
    {"far above 32 bits",
     "Content-Length: 99999999999999999999999\r\n\r\n",
     {{}, "invalid Content-Length \"99999999999999999999999\": out of range"}},
    {"32-bit maximum is over the body limit",
     "Content-Length: 4294967295\r\n\r\n",
     {{}, "Content-Length 4294967295 exceeds the limit of 67108864 bytes"}},
    {"just over the body limit",
     "Content-Length: 67108865\r\n\r\n",
     {{}, "Content-Length 67108865 exceeds the limit of 67108864 bytes"}},
    {"at the body limit the stream ends first", "Content-Length: 67108864\r\n\r\n{}", {{}, "EOF"}},
    {"lower-case length line alone",
     "content-length: 2\r\n\r\n{}",
     {{}, "no Content-Length header found"}},
    {"zero length", "Content-Length: 0\r\n\r\n", {{}, "no Content-Length header found"}},
    {"empty header block", "\r\n", {{}, "no Content-Length header found"}},
    {"CR without LF", "Content-Length: 2\rX\n\r\n{}", {{}, "line endings must be \\r\\n"}},
    {"LF-only lines run on to the next CR",
     "Content-Type: a\nContent-Length: 2\r\n\r\n{}",
     {{}, "no Content-Length header found"}},
    {"extra CR LF after a body",
     "Content-Length: 2\r\n\r\n{}\r\n",
     {{"{}"}, "no Content-Length header found"}},
    {"stream ends in a header line", "Content-Len", {{}, "EOF"}},
    {"stream ends after a CR", "Content-Length: 2\r", {{}, "EOF"}},
    {"stream ends before the blank line", "Content-Length: 2\r\n", {{}, "EOF"}},
    {"stream ends in a body", "Content-Length: 5\r\n\r\n{}", {{}, "EOF"}},
    {"empty stream", "", {{}, "EOF"}},
    {"longest header line", "X: " + kPad + "\r\nContent-Length: 1\r\n\r\n7", {{"7"}, "EOF"}},
    {"header line over the limit",
     "X: " + kPad + "y\r\n",
     {{}, "header line longer than 65536 bytes"}},
    {"header line over the limit without CR",
     "X: " + kPad + "yyyy",
     {{}, "header line longer than 65536 bytes"}},
};

// However the stream is cut into reads, the frames come out the same.
TEST(FrameReaderTest, ReadsFramesWhateverTheReadSizes) {
  for (const FrameCase& c : kFrameCases) {
    // A read size of 1 hands the reader one byte at a time. A size of 17 makes reads end at
    // offsets that do not line up with line breaks. kBufferSize fills the whole buffer at once.
    for (size_t maxRead : {size_t{1}, size_t{3}, size_t{17}, kBufferSize}) {
      EXPECT_EQ(ReadAll(c.input, maxRead), c.want) << c.name << ", reads of " << maxRead;
    }
  }
}

TEST(FrameReaderTest, ReadsLargeBodyOverManyBufferFills) {
  // The body is 3 * 4096 + 5 = 12293 bytes, so even with reads of kBufferSize it must be gathered
  // over several fills of the buffer.
  std::string body(3 * kBufferSize + 5, 'b');
  std::string input = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(ReadAll(input, kBufferSize), (ReadOutcome{{body}, "EOF"}));
}

class FailingSource final : public ByteSource {
 public:
  // Fails every read with ECONNRESET, so the reader gets the error on its very first fill.
  Result<size_t> Read(char*, size_t) override { return {0, SyscallError("read", ECONNRESET)}; }
};

TEST(FrameReaderTest, PassesOnTheSourceError) {
  FailingSource source;
  FrameReader reader(&source);
  auto [body, err] = reader.ReadFrame();
  EXPECT_EQ(err.Message(), "read: connection reset by peer");
  // A reset connection must not look like the peer closing the stream: IsEndOfInput is true only
  // for ErrEndOfStream and the JSON reader's unexpected end.
  EXPECT_FALSE(IsEndOfInput(err));
}

// --- The push parser, on the same inputs as the reader. ---

struct LimitCase {
  const char* name;
  std::string input;
  FrameLimits limits;
  ReadOutcome want;
};

// Each limit is tried at its bound and one step past it. "Content-Length: 1" is 17 bytes, so a
// line bound of 17 accepts it and 16 rejects it. With MaxHeaderLines = 1, the error comes as soon
// as the complete line "B: 2" is counted, before the stream runs out inside "Content-Len".
const LimitCase kLimitCases[] = {
    {"header lines at their bound",
     "A: 1\r\nB: 2\r\nContent-Length: 1\r\n\r\nx",
     {.MaxHeaderLines = 3},
     {{"x"}, "EOF"}},
    {"one header line over the bound",
     "A: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 1\r\n\r\nx",
     {.MaxHeaderLines = 3},
     {{}, "more than 3 header lines"}},
    {"the line bound is per header block",
     "A: 1\r\nContent-Length: 1\r\n\r\nxA: 1\r\nContent-Length: 2\r\n\r\nyz",
     {.MaxHeaderLines = 2},
     {{"x", "yz"}, "EOF"}},
    {"over the line bound before the length line is complete",
     "A: 1\r\nB: 2\r\nContent-Len",
     {.MaxHeaderLines = 1},
     {{}, "more than 1 header lines"}},
    {"no bound on header lines",
     [] {
       std::string s;
       // 300 extra lines before the length line; the default MaxHeaderLines of 0 sets no bound, so
       // all of them pass.
       for (int i = 0; i < 300; i++) s += "X-" + std::to_string(i) + ": y\r\n";
       return s + "Content-Length: 1\r\n\r\n1";
     }(),
     {},
     {{"1"}, "EOF"}},
    {"line at a shorter line bound",
     "Content-Length: 1\r\n\r\nx",
     {.MaxHeaderLine = 17},
     {{"x"}, "EOF"}},
    {"line over a shorter line bound",
     "Content-Length: 1\r\n\r\nx",
     {.MaxHeaderLine = 16},
     {{}, "header line longer than 16 bytes"}},
    {"body at a smaller body bound",
     "Content-Length: 4\r\n\r\nabcd",
     {.MaxBody = 4},
     {{"abcd"}, "EOF"}},
    {"body over a smaller body bound",
     "Content-Length: 5\r\n\r\nabcde",
     {.MaxBody = 4},
     {{}, "Content-Length 5 exceeds the limit of 4 bytes"}},
};

// Feeds `input` to a parser in pieces that end at the offsets `cuts`
// (ascending) and at the end, checks what each event promises, and returns
// what reading it gives ("EOF" when the input is used up).
ReadOutcome ParseInPieces(std::string_view input, const FrameLimits& limits,
                          const std::vector<size_t>& cuts) {
  FrameParser parser(limits);
  ReadOutcome out;
  size_t from = 0;
  // The loop runs one step past the last cut, so that the final piece reaches from the last cut to
  // the end of the input.
  for (size_t i = 0; i <= cuts.size(); i++) {
    size_t to = i < cuts.size() ? cuts[i] : input.size();
    // A cut at 0, at the input's end or at the previous cut gives an empty piece, and the loop
    // still feeds it.
    std::string_view in = input.substr(from, to - from);
    for (;;) {
      auto [event, err] = parser.Feed(&in);
      // The absolute offset of the next unconsumed byte. For example, a piece covering [10, 20)
      // with 4 bytes left after Feed gives taken = 16.
      size_t taken = to - in.size();
      if (err) {
        out.stop = err.Message();
        // A failed parser stays failed and takes nothing more.
        std::string_view rest = in;
        EXPECT_EQ(parser.Feed(&rest).err.Message(), err.Message());
        EXPECT_EQ(rest.size(), in.size());
        return out;
      }
      if (event == FrameParser::Event::kNeedMore) {
        // kNeedMore is only valid once the piece is used up; bytes left over would never be fed
        // again.
        EXPECT_TRUE(in.empty());
        break;
      }
      if (event == FrameParser::Event::kHeader) {
        // Nothing of the body is taken or held yet.
        EXPECT_TRUE(input.substr(0, taken).ends_with("\r\n\r\n"));
        EXPECT_TRUE(parser.InBody());
        // A length of 0 is rejected as a missing header, so a block that reaches kHeader always
        // announces at least one body byte.
        EXPECT_GT(parser.BodyLength(), 0u);
        EXPECT_EQ(parser.Buffered(), 0u);
        EXPECT_FALSE(parser.Idle());
        continue;
      }
      // TakeFrame must return the parser to its between-frames state, holding nothing.
      out.bodies.push_back(parser.TakeFrame());
      EXPECT_TRUE(parser.Idle());
      EXPECT_FALSE(parser.InBody());
      EXPECT_EQ(parser.BodyLength(), 0u);
      EXPECT_EQ(parser.Buffered(), 0u);
    }
    from = to;
  }
  // Input used up with no error counts as "EOF", which matches what ReadAll reports when the
  // stream ends, whether that is between frames or inside one.
  out.stop = "EOF";
  return out;
}

// Runs `check` on every case of both tables.
template <typename F>
void ForEachCase(F check) {
  // Frame cases run with default limits; limit cases run with their own.
  for (const FrameCase& c : kFrameCases) check(c.name, c.input, FrameLimits{}, c.want);
  for (const LimitCase& c : kLimitCases) check(c.name, c.input, c.limits, c.want);
}

TEST(FrameParserTest, ReaderReadsTheLimitCases) {
  for (const LimitCase& c : kLimitCases) {
    // Confirms the reader itself gives the outcomes listed in the limit table, at a range of read
    // sizes, before the parser is compared with it.
    for (size_t maxRead : {size_t{1}, size_t{5}, kBufferSize}) {
      EXPECT_EQ(ReadAll(c.input, maxRead, c.limits), c.want) << c.name << ", reads of " << maxRead;
    }
  }
}

// Where to cut an input in two: at every offset of a short input; in a
// long one (a header line at its bound), at every offset near either end or
// a line break, and every 101st between.
std::vector<size_t> CutPoints(std::string_view input) {
  constexpr size_t kNear = 2048;
  auto isBreak = [&](size_t i) { return input[i] == '\r' || input[i] == '\n'; };
  std::vector<size_t> cuts;
  for (size_t i = 0; i <= input.size(); i++) {
    // When the input is shorter than 4096 bytes, every offset is within kNear of one end or the
    // other, so every offset is tried. Only the long header-line cases are thinned out.
    bool nearEnd = i < kNear || input.size() - i < kNear;
    // Keeps the offsets just before and just after each CR or LF, including the cut between "\r"
    // and "\n" that leaves the parser waiting for the line feed.
    bool nearBreak = (i < input.size() && isBreak(i)) || (i > 0 && isBreak(i - 1));
    if (nearEnd || nearBreak || i % 101 == 0) cuts.push_back(i);
  }
  return cuts;
}

// One cut at every offset that matters, and every byte on its own.
TEST(FrameParserTest, AgreesWithTheReaderWhereverTheInputIsCut) {
  ForEachCase([](const char* name, const std::string& input, const FrameLimits& limits,
                 const ReadOutcome& want) {
    // The reader with full-buffer reads serves as the reference, after it is checked against the
    // table.
    ReadOutcome reader = ReadAll(input, kBufferSize, limits);
    EXPECT_EQ(reader, want) << name;
    for (size_t cut : CutPoints(input)) {
      ReadOutcome got = ParseInPieces(input, limits, {cut});
      // Stops at the first failing cut for a case, so one fault does not report a failure for
      // every offset.
      if (got != reader) {
        ADD_FAILURE() << name << ", cut at " << cut << ": " << got << " != " << reader;
        break;
      }
    }
    // Cuts at 0 through size - 1: the first piece is empty and each later piece is a single byte.
    std::vector<size_t> everyByte(input.size());
    for (size_t i = 0; i < everyByte.size(); i++) everyByte[i] = i;
    EXPECT_EQ(ParseInPieces(input, limits, everyByte), reader) << name << ", byte by byte";
  });
}

TEST(FrameParserTest, AgreesWithTheReaderInRandomPieces) {
  // A fixed seed makes every run cut the inputs the same way, so a failure can be reproduced.
  std::mt19937 rng(19);
  ForEachCase([&rng](const char* name, const std::string& input, const FrameLimits& limits,
                     const ReadOutcome& want) {
    ReadOutcome reader = ReadAll(input, kBufferSize, limits);
    EXPECT_EQ(reader, want) << name;
    // Inputs longer than 8192 bytes get 5 rounds, and all others get 20.
    int rounds = input.size() > 2 * kBufferSize ? 5 : 20;
    for (int round = 0; round < rounds; round++) {
      // Mostly small pieces, now and then a large one.
      std::uniform_int_distribution<size_t> size(1, round % 5 == 4 ? 2 * kBufferSize : 24);
      std::vector<size_t> cuts;
      // Each piece is at least 1 byte long. Cuts stop once they reach the input's end, and the
      // final piece covers whatever is left.
      for (size_t at = size(rng); at < input.size(); at += size(rng)) cuts.push_back(at);
      ReadOutcome got = ParseInPieces(input, limits, cuts);
      if (got != reader) {
        ADD_FAILURE() << name << ", round " << round << ": " << got << " != " << reader;
        break;
      }
    }
  });
}

// A caller that sees kHeader can refuse the body before taking any of it.
TEST(FrameParserTest, StopsAtTheHeaderWithTheBodyUntouched) {
  FrameParser parser;
  EXPECT_TRUE(parser.Idle());
  std::string_view in = "Content-Length: 5\r\n\r\nhelloContent-Length: 1\r\n\r\n!";
  // The first Feed stops right after the blank line, leaving all of "hello" and the next frame in
  // `in`.
  auto [event, err] = parser.Feed(&in);
  ASSERT_FALSE(err);
  EXPECT_EQ(event, FrameParser::Event::kHeader);
  EXPECT_EQ(parser.BodyLength(), 5u);
  EXPECT_EQ(in, "helloContent-Length: 1\r\n\r\n!");

  // The second Feed takes exactly the 5 body bytes and stops, leaving the next header block
  // untaken.
  auto [frame, ferr] = parser.Feed(&in);
  ASSERT_FALSE(ferr);
  EXPECT_EQ(frame, FrameParser::Event::kFrame);
  EXPECT_EQ(parser.Buffered(), 5u);  // the body, until it is taken
  EXPECT_EQ(parser.TakeFrame(), "hello");
  EXPECT_EQ(in, "Content-Length: 1\r\n\r\n!");

  in = in.substr(0, 3);
  EXPECT_EQ(parser.Feed(&in).value, FrameParser::Event::kNeedMore);
  EXPECT_FALSE(parser.Idle());
  EXPECT_EQ(parser.Buffered(), 3u);
}

// Records each write; fails every write from `failFrom` on.
class RecordingSink final : public ByteSink {
 public:
  // With SIZE_MAX, the sink never fails.
  explicit RecordingSink(size_t failFrom = SIZE_MAX) : failFrom(failFrom) {}
  Error Write(std::string_view data) override {
    // Only successful writes are recorded, so every call from index failFrom onward fails and is
    // only counted in `failed`.
    if (writes.size() >= failFrom) {
      failed++;
      return SyscallError("write", EPIPE);
    }
    writes.emplace_back(data);
    return Error();
  }
  std::string All() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
  int failed = 0;

 private:
  size_t failFrom;
};

TEST(FrameWriterTest, FlushesASmallFrameInOneWrite) {
  RecordingSink sink;
  FrameWriter writer(&sink);
  // Each frame reaches the sink as a single write, with the header and body together.
  EXPECT_FALSE(writer.WriteFrame("{\"a\":1}"));
  EXPECT_FALSE(writer.WriteFrame("[]"));
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"Content-Length: 7\r\n\r\n{\"a\":1}",
                                                   "Content-Length: 2\r\n\r\n[]"}));
}

TEST(FrameWriterTest, WritesLargeFramesWhole) {
  // Body sizes just under, exactly at, and well past the buffer size. Concatenating the writes
  // checks the bytes and their order, whatever number of writes the writer used.
  for (size_t size : {kBufferSize - 21, kBufferSize, 3 * kBufferSize + 7}) {
    RecordingSink sink;
    FrameWriter writer(&sink);
    std::string body(size, 'z');
    EXPECT_FALSE(writer.WriteFrame(body));
    EXPECT_EQ(sink.All(), "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body) << size;
    for (const std::string& w : sink.writes) EXPECT_FALSE(w.empty());
  }
}

TEST(FrameWriterTest, KeepsTheFirstWriteError) {
  // The first frame fits in one write, which succeeds; the second frame's write is the first call
  // that fails.
  RecordingSink sink(/*failFrom=*/1);
  FrameWriter writer(&sink);
  EXPECT_FALSE(writer.WriteFrame("1"));
  Error first = writer.WriteFrame("2");
  EXPECT_EQ(first.Message(), "write: broken pipe");
  Error second = writer.WriteFrame("3");
  EXPECT_TRUE(second.Is(first));
  // The third WriteFrame returns the stored error without calling the sink again, so the sink sees
  // only one failed write.
  EXPECT_EQ(sink.failed, 1);
  EXPECT_EQ(sink.All(), "Content-Length: 1\r\n\r\n1");
}

}  // namespace
}  // namespace opsagent::rpc
