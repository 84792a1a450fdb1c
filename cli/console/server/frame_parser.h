// A push-style reader of framed messages ("Content-Length: N\r\n\r\n" and N
// bytes of body) for the event loop, which hands it whatever a socket had.
//
// Temporary: the shared one in pkg/rpc/frame.h (rpc::FrameParser and
// rpc::FrameLimits, the same interface) replaces this file once it is there;
// the server then names that one instead and nothing else changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::console::server {

// Bounds on what a peer may make a parser hold.
struct FrameLimits {
  size_t MaxHeaderLine = 64 * 1024;  // not counting its "\r\n"
  // Most lines in one header block, not counting the blank line; 0: none.
  size_t MaxHeaderLines = 0;
  uint64_t MaxBody = 64 * 1024 * 1024;
};

// Holds the header line being read and the body being read, nothing more.
// Not thread-safe; one parser per stream.
class FrameParser {
 public:
  explicit FrameParser(FrameLimits limits = {}) : limits(limits) {}
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  enum class Event {
    kNeedMore,  // all of the input was taken; feed more
    kHeader,    // a header block ended: BodyLength() is known, no body byte taken
    kFrame,     // a body is complete: TakeFrame() returns it
  };

  // Takes bytes from the front of *in, advancing it, and stops right after
  // the first event. Fails with "line endings must be \r\n", "no
  // Content-Length header found", a bad number, "header line longer than N
  // bytes", "more than N header lines" or "Content-Length N exceeds the
  // limit of M bytes"; once failed, every later call fails the same way.
  Result<Event> Feed(std::string_view* in);

  // The body that the last kFrame completed; called once per frame.
  std::string TakeFrame();

  // True between frames: no byte of the next header block has been taken.
  bool Idle() const { return !inBody && !started; }
  bool InBody() const { return inBody; }
  // The declared length of the body while InBody(), else 0.
  uint64_t BodyLength() const { return inBody ? length : 0; }
  // Bytes held: the header line being read and the body so far.
  size_t Buffered() const { return line.size() + body.size(); }

 private:
  Error readHeader(std::string_view* in, bool* ended);
  Error endLine(bool* ended);
  Error startBody();
  bool readBody(std::string_view* in);

  const FrameLimits limits;
  std::string line;      // the header line being read, up to its "\r"
  bool sawCR = false;    // the line's "\r" was taken, its "\n" not yet
  bool started = false;  // a byte of the current frame was taken
  size_t lines = 0;      // complete lines of the header block so far
  uint64_t length = 0;   // the last Content-Length; the body's once inBody
  bool inBody = false;
  std::string body;
  Error failed;  // sticky
};

}  // namespace opsagent::console::server
