/*
 * Reads and writes messages framed by a Content-Length header. FrameParser is a state machine fed
 * arbitrary chunks: it gathers header lines ended by \r\n, keeps the last Content-Length, and then
 * collects exactly that many body bytes. After its first error it returns that error on every
 * call. FrameReader fills a fixed buffer from a source, feeds it to the parser until a frame is
 * complete, and keeps unused bytes for the next call. FrameWriter prepends the header, batches
 * output through its buffer into a sink, and keeps the first write error in err, which skips all
 * later writes and is returned by each WriteFrame.
 */
#include "pkg/rpc/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/strutil/strutil.h"

namespace opsagent::rpc {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
// This is 2^32 - 1.
constexpr uint64_t kMaxLengthField = 4294967295u;

// Parses the value of a "Content-Length: " line (after the 16-byte prefix):
// white space around it is dropped, and the rest must be an unsigned decimal
// number no greater than 4294967295, leading zeros allowed.
Result<uint64_t> ParseContentLength(std::string_view text) {
  std::string_view digits = strutil::TrimSpace(text);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, Error::New("invalid Content-Length " + strutil::Quote(digits) +
                          ": not a decimal number")};
  }
  uint64_t n = 0;
  // Each digit is checked as it is added, so n stays at most 4294967295 before the next multiply
  // and cannot overflow uint64. "4294967296" fails on its last digit; leading zeros leave n at 0,
  // so "00040" gives 40.
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > kMaxLengthField) {
      return {0, Error::New("invalid Content-Length " + strutil::Quote(digits) + ": out of range")};
    }
  }
  return {n, Error()};
}

}  // namespace

const Error& ErrEndOfStream() {
  // Built on the heap and never destroyed, so every call returns the same object, and it stays
  // valid during static destruction.
  static const Error& err = *new Error(Error::New("end of stream"));
  return err;
}

Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    // A return of 0 is passed up as is; FrameReader::fill treats it as the end of the stream.
    if (got >= 0) return {static_cast<size_t>(got), Error()};
    if (errno != EINTR) return {0, SyscallError("read", errno)};
  }
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  // maxRead caps every call, so the data comes out over several reads.
  size_t count = std::min({n, maxRead, data.size()});
  std::memcpy(buf, data.data(), count);
  data.remove_prefix(count);
  return {count, Error()};
}

Error FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that stopped
    // reading into EPIPE instead of SIGPIPE.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return Error();
}

FrameParser::FrameParser(FrameLimits limits) : limits(limits) {}

Result<FrameParser::Event> FrameParser::Feed(std::string_view* in) {
  if (failed) return {Event::kNeedMore, failed};
  Error err;
  Event event = Event::kNeedMore;
  if (inBody) {
    // kHeader comes back on the call that ends the header, even if *in still holds body bytes; the
    // caller feeds again.
    if (readBody(in)) event = Event::kFrame;
  } else {
    bool ended = false;
    err = readHeader(in, &ended);
    if (!err && ended) {
      err = startBody();
      event = Event::kHeader;
    }
  }
  if (err) {
    failed = err;
    return {Event::kNeedMore, err};
  }
  return {event, Error()};
}

std::string FrameParser::TakeFrame() { return std::exchange(body, std::string()); }

Error FrameParser::readHeader(std::string_view* in, bool* ended) {
  while (!in->empty()) {
    started = true;
    // A "\r" at the end of one chunk is matched with the "\n" at the start of the next one.
    if (sawCR) {
      if ((*in)[0] != '\n') return Error::New("line endings must be \\r\\n");
      in->remove_prefix(1);
      sawCR = false;
      if (Error err = endLine(ended)) return err;
      if (*ended) return Error();
      continue;
    }
    // The peer may split a line over any number of reads.
    const void* cr = std::memchr(in->data(), '\r', in->size());
    size_t n =
        cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - in->data()) : in->size();
    // The check comes before the append, so a line never grows past MaxHeaderLine; the "\r\n"
    // itself is not counted.
    if (line.size() + n > limits.MaxHeaderLine) {
      return Error::New("header line longer than " + std::to_string(limits.MaxHeaderLine) +
                        " bytes");
    }
    line.append(in->data(), n);
    in->remove_prefix(n);
    if (cr != nullptr) {
      in->remove_prefix(1);
      sawCR = true;
    }
  }
  return Error();
}

Error FrameParser::endLine(bool* ended) {
  if (line.empty()) {
    *ended = true;
    return Error();
  }
  ++lines;
  // A MaxHeaderLines of 0 means no limit. Only non-empty lines are counted.
  if (limits.MaxHeaderLines != 0 && lines > limits.MaxHeaderLines) {
    return Error::New("more than " + std::to_string(limits.MaxHeaderLines) + " header lines");
  }
  // The match is case-sensitive and needs the single space. Other header lines are dropped, and
  // each Content-Length line replaces the length set by an earlier one.
  if (std::string_view(line).starts_with(kLengthPrefix)) {
    auto [n, err] = ParseContentLength(std::string_view(line).substr(kLengthPrefix.size()));
    if (err) return err;
    length = n;
  }
  line.clear();
  return Error();
}

Error FrameParser::startBody() {
  // A long line's room is not kept for the life of the stream.
  line = std::string();
  // A length of 0 stands both for no header and for an explicit "Content-Length: 0", so either one
  // fails.
  if (length == 0) return Error::New("no Content-Length header found");
  if (length > limits.MaxBody) {
    return Error::New("Content-Length " + std::to_string(length) + " exceeds the limit of " +
                      std::to_string(limits.MaxBody) + " bytes");
  }
  inBody = true;
  body = std::string();
  return Error();
}

bool FrameParser::readBody(std::string_view* in) {
  if (in->empty()) return false;
  // Room for the whole body once its first bytes are in hand, so that it is
  // never copied while it grows. Pages are only resident once written, so a
  // large declared length costs address space, not memory, until the bytes
  // arrive.
  if (body.capacity() < length) body.reserve(length);
  // Bytes past the declared length stay in *in for the next frame.
  size_t n = static_cast<size_t>(std::min<uint64_t>(in->size(), length - body.size()));
  body.append(in->data(), n);
  in->remove_prefix(n);
  if (body.size() < length) return false;
  // Per-frame state is reset so that the next header starts fresh.
  inBody = false;
  started = false;
  lines = 0;
  length = 0;
  return true;
}

Error FrameReader::fill() {
  auto [n, err] = source->Read(buf, sizeof buf);
  if (err) return err;
  if (n == 0) return ErrEndOfStream();
  pos = 0;
  end = n;
  return Error();
}

Result<std::string> FrameReader::ReadFrame() {
  for (;;) {
    std::string_view in(buf + pos, end - pos);
    auto [event, err] = parser.Feed(&in);
    // Only what the parser took is consumed, and the rest waits in buf for the next call.
    pos = end - in.size();
    if (err) return {std::string(), err};
    if (event == FrameParser::Event::kFrame) return {parser.TakeFrame(), Error()};
    // After kHeader the loop feeds again without reading, because body bytes may already be in
    // buf.
    if (event == FrameParser::Event::kNeedMore) {
      if (Error ferr = fill()) return {std::string(), ferr};
    }
  }
}

Error FrameWriter::WriteFrame(std::string_view body) {
  // For a 40-byte body this is "Content-Length: 40\r\n\r\n".
  std::string header = std::string(kLengthPrefix) + std::to_string(body.size()) + "\r\n\r\n";
  write(header);
  write(body);
  // Every frame is flushed in full, so nothing stays buffered between frames.
  flush();
  return err;
}

void FrameWriter::write(std::string_view data) {
  while (!data.empty() && !err) {
    if (used == 0 && data.size() >= sizeof buf) {
      // Nothing buffered and at least a buffer's worth: copying would gain nothing.
      err = sink->Write(data);
      return;
    }
    size_t n = std::min(sizeof buf - used, data.size());
    std::memcpy(buf + used, data.data(), n);
    used += n;
    data.remove_prefix(n);
    // A full buffer is written out before more is copied in.
    if (used == sizeof buf) flush();
  }
}

void FrameWriter::flush() {
  if (err || used == 0) return;
  err = sink->Write(std::string_view(buf, used));
  used = 0;
}

}  // namespace opsagent::rpc
