#include "pkg/rpc/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/rpc/message.h"

namespace opsagent::rpc {
namespace {

// What reading a stream to its end gives: the bodies and the error that
// stopped the reader ("EOF" for the end of the stream).
struct ReadOutcome {
  std::vector<std::string> Bodies;
  std::string Stop;
  bool operator==(const ReadOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadOutcome& r) {
  os << "{";
  for (const std::string& b : r.Bodies) os << "[" << b << "] ";
  return os << "stop: " << r.Stop << "}";
}

ReadOutcome ReadAll(std::string_view input, size_t maxRead) {
  StringSource source(input, maxRead);
  FrameReader reader(&source);
  ReadOutcome out;
  for (;;) {
    auto [body, err] = reader.ReadFrame();
    if (err) {
      out.Stop = err.Is(ErrEndOfStream()) ? "EOF" : err.Message();
      return out;
    }
    out.Bodies.push_back(body);
  }
}

struct FrameCase {
  const char* Name;
  std::string Input;
  ReadOutcome Want;
};

const std::string kPad(kMaxHeaderLine - 3, 'x');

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
    for (size_t maxRead : {size_t{1}, size_t{3}, size_t{17}, kBufferSize}) {
      EXPECT_EQ(ReadAll(c.Input, maxRead), c.Want) << c.Name << ", reads of " << maxRead;
    }
  }
}

TEST(FrameReaderTest, ReadsLargeBodyOverManyBufferFills) {
  std::string body(3 * kBufferSize + 5, 'b');
  std::string input = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(ReadAll(input, kBufferSize), (ReadOutcome{{body}, "EOF"}));
}

class FailingSource final : public ByteSource {
 public:
  Result<size_t> Read(char*, size_t) override { return {0, SyscallError("read", ECONNRESET)}; }
};

TEST(FrameReaderTest, PassesOnTheSourceError) {
  FailingSource source;
  FrameReader reader(&source);
  auto [body, err] = reader.ReadFrame();
  EXPECT_EQ(err.Message(), "read: connection reset by peer");
  EXPECT_FALSE(IsEndOfInput(err));
}

// Records each write; fails every write from `failFrom` on.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(size_t failAt = SIZE_MAX) : failFrom(failAt) {}
  Error Write(std::string_view data) override {
    if (Writes.size() >= failFrom) {
      Failed++;
      return SyscallError("write", EPIPE);
    }
    Writes.emplace_back(data);
    return Error();
  }
  std::string All() const {
    std::string all;
    for (const std::string& w : Writes) all += w;
    return all;
  }
  std::vector<std::string> Writes;
  int Failed = 0;

 private:
  size_t failFrom;
};

TEST(FrameWriterTest, FlushesASmallFrameInOneWrite) {
  RecordingSink sink;
  FrameWriter writer(&sink);
  EXPECT_FALSE(writer.WriteFrame("{\"a\":1}"));
  EXPECT_FALSE(writer.WriteFrame("[]"));
  EXPECT_EQ(sink.Writes, (std::vector<std::string>{"Content-Length: 7\r\n\r\n{\"a\":1}",
                                                   "Content-Length: 2\r\n\r\n[]"}));
}

TEST(FrameWriterTest, WritesLargeFramesWhole) {
  for (size_t size : {kBufferSize - 21, kBufferSize, 3 * kBufferSize + 7}) {
    RecordingSink sink;
    FrameWriter writer(&sink);
    std::string body(size, 'z');
    EXPECT_FALSE(writer.WriteFrame(body));
    EXPECT_EQ(sink.All(), "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body) << size;
    for (const std::string& w : sink.Writes) EXPECT_FALSE(w.empty());
  }
}

TEST(FrameWriterTest, KeepsTheFirstWriteError) {
  RecordingSink sink(/*failFrom=*/1);
  FrameWriter writer(&sink);
  EXPECT_FALSE(writer.WriteFrame("1"));
  Error first = writer.WriteFrame("2");
  EXPECT_EQ(first.Message(), "write: broken pipe");
  Error second = writer.WriteFrame("3");
  EXPECT_TRUE(second.Is(first));
  EXPECT_EQ(sink.Failed, 1);
  EXPECT_EQ(sink.All(), "Content-Length: 1\r\n\r\n1");
}

}  // namespace
}  // namespace opsagent::rpc
