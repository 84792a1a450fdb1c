// Header framing of messages: "Content-Length: N\r\n\r\n" followed by N bytes
// of body, read from a byte source and written to a byte sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::rpc {

// Size of the read buffer and of the write buffer.
inline constexpr size_t kBufferSize = 4096;
// Longest header line accepted, not counting its "\r\n"; a peer must never
// make the agent buffer an unbounded line.
inline constexpr size_t kMaxHeaderLine = 64 * 1024;
// Largest body accepted.
inline constexpr uint64_t kMaxBodyLength = 64 * 1024 * 1024;

// The error of a stream that ended because the peer closed it, anywhere
// within a frame.
const Error& ErrEndOfStream();

// Where the frame reader gets its bytes. Used by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `n` (> 0) bytes into `buf`. Returns the count read (> 0),
  // 0 with no error at the end of the stream, or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a file descriptor, retrying EINTR; errors read "read: <reason>".
// Does not own the descriptor.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const int fd;
};

// Yields the bytes of a string, at most `maxRead` per call, then the end of
// the stream. Drives the reader in tests and fuzzing.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string_view data, size_t maxRead) : data(data), maxRead(maxRead) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data;
  const size_t maxRead;
};

// Where the frame writer puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data`, or fails.
  virtual Error Write(std::string_view data) = 0;
};

// Writes to a socket with send(MSG_NOSIGNAL), so a vanished peer is an error
// and never a signal; loops over short writes and EINTR. Errors read
// "write: <reason>". Does not own the descriptor.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd(fd) {}
  Error Write(std::string_view data) override;

 private:
  const int fd;
};

// Bounds on what a peer may make a frame reader hold.
struct FrameLimits {
  // Longest header line, not counting its "\r\n".
  size_t MaxHeaderLine = kMaxHeaderLine;
  // Most lines in one header block, not counting the blank line that ends
  // it; 0 sets no bound.
  size_t MaxHeaderLines = 0;
  // Largest body.
  uint64_t MaxBody = kMaxBodyLength;
};

// Splits a byte stream into frame bodies as its bytes are handed in, for an
// event loop that reads whatever a socket has. It holds the header line being
// read and the body being read, nothing more: the memory of a body is
// reserved once its first bytes are in hand. Not thread-safe; one parser per
// stream.
class FrameParser {
 public:
  explicit FrameParser(FrameLimits limits = {});
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  enum class Event {
    kNeedMore,  // all of the input was taken; feed more
    kHeader,    // a header block ended: BodyLength() is known, no body byte taken
    kFrame,     // a body is complete: TakeFrame() returns it
  };

  // Takes bytes from the front of *in, advancing it, and stops right after
  // the first event. Fails with the reasons FrameReader gives ("line endings
  // must be \r\n", "no Content-Length header found", a bad number, a line
  // or length over the limits) or with "more than N header lines"; once
  // failed, every later call fails the same way and takes nothing.
  Result<Event> Feed(std::string_view* in);

  // The body that the last kFrame completed; called once per frame, before
  // the next header block ends.
  std::string TakeFrame();

  // True between frames: no byte of the next header block has been taken.
  bool Idle() const { return !inBody && !started; }
  // True from kHeader until the body is complete.
  bool InBody() const { return inBody; }
  // The declared length of the body while InBody(), else 0.
  uint64_t BodyLength() const { return inBody ? length : 0; }
  // Bytes held: the header line being read and the body so far (or the
  // completed body until it is taken).
  size_t Buffered() const { return line.size() + body.size(); }

 private:
  // Takes header bytes; sets *ended when the blank line ends the block.
  Error readHeader(std::string_view* in, bool* ended);
  // Acts on the complete line in `line`; sets *ended on the blank line.
  Error endLine(bool* ended);
  // Checks the header block that just ended and starts its body.
  Error startBody();
  // Takes body bytes; true when the body is complete.
  bool readBody(std::string_view* in);

  const FrameLimits limits;
  std::string line;      // the header line being read, up to its "\r"
  bool sawCR = false;    // the line's "\r" was taken, its "\n" not yet
  bool started = false;  // a byte of the current frame was taken
  size_t lines = 0;      // complete lines of the header block so far
  uint64_t length = 0;   // the last Content-Length; the body's once InBody()
  bool inBody = false;
  std::string body;
  Error failed;  // the first failure; sticky
};

// Reads framed bodies through a buffer of kBufferSize bytes, parsing them
// with a FrameParser. Not thread-safe; one reader per stream.
class FrameReader {
 public:
  explicit FrameReader(ByteSource* source, FrameLimits limits = {})
      : source(source), parser(limits) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads one header block and the body it announces. Lines end with "\r\n";
  // a "Content-Length: " line sets the length (the last one counts) and all
  // other lines are ignored. Fails with ErrEndOfStream when the stream ends,
  // with the source's error, or with the reason the header block is bad
  // ("line endings must be \r\n", "no Content-Length header found", a bad
  // number, a line, line count or length over the limits). The source is read
  // only when every byte read before has been parsed.
  Result<std::string> ReadFrame();

 private:
  // Refills the empty buffer.
  Error fill();

  ByteSource* const source;
  FrameParser parser;
  char buf[kBufferSize];
  size_t pos = 0;  // next unparsed byte in `buf`
  size_t end = 0;  // end of the bytes in `buf`
};

// Writes frames through a buffer of kBufferSize bytes, flushing each frame
// whole. After a failed write every later call returns the same error. Not
// thread-safe; the caller serialises frames.
class FrameWriter {
 public:
  explicit FrameWriter(ByteSink* sink) : sink(sink) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Writes "Content-Length: N\r\n\r\n" and `body`, and flushes.
  Error WriteFrame(std::string_view body);

 private:
  void write(std::string_view data);
  void flush();

  ByteSink* const sink;
  char buf[kBufferSize];
  size_t used = 0;
  Error err;  // the first write error; sticky
};

}  // namespace opsagent::rpc
