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
  explicit FdSource(int from) : fd(from) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const int fd;
};

// Yields the bytes of a string, at most `maxRead` per call, then the end of
// the stream. Drives the reader in tests and fuzzing.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string_view text, size_t most) : data(text), maxRead(most) {}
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
  explicit FdSink(int to) : fd(to) {}
  Error Write(std::string_view data) override;

 private:
  const int fd;
};

// Reads framed bodies through a buffer of kBufferSize bytes. Not thread-safe;
// one reader per stream.
class FrameReader {
 public:
  explicit FrameReader(ByteSource* from) : source(from) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads one header block and the body it announces. Lines end with "\r\n";
  // a "Content-Length: " line sets the length (the last one counts) and all
  // other lines are ignored. Fails with ErrEndOfStream when the stream ends,
  // with the source's error, or with the reason the header block is bad
  // ("line endings must be \r\n", "no Content-Length header found", a bad
  // number, a line or length over the limits).
  Result<std::string> ReadFrame();

 private:
  // Reads up to the next "\r\n" and returns the bytes before it.
  Error readLine(std::string* line);
  // Refills the empty buffer.
  Error fill();

  ByteSource* const source;
  char buf[kBufferSize];
  size_t pos = 0;  // next unread byte in `buf`
  size_t end = 0;  // end of the bytes in `buf`
};

// Writes frames through a buffer of kBufferSize bytes, flushing each frame
// whole. After a failed write every later call returns the same error. Not
// thread-safe; the caller serialises frames.
class FrameWriter {
 public:
  explicit FrameWriter(ByteSink* to) : sink(to) {}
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
