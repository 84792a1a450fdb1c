#include "pkg/rpc/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/strutil/strutil.h"

namespace opsagent::rpc {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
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
  static const Error err = Error::New("end of stream");
  return err;
}

Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<size_t>(got), Error()};
    if (errno != EINTR) return {0, SyscallError("read", errno)};
  }
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t count = std::min({n, maxRead_, data_.size()});
  std::memcpy(buf, data_.data(), count);
  data_.remove_prefix(count);
  return {count, Error()};
}

Error FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return Error();
}

Error FrameReader::fill() {
  auto [n, err] = source_->Read(buf_, sizeof buf_);
  if (err) return err;
  if (n == 0) return ErrEndOfStream();
  pos_ = 0;
  end_ = n;
  return Error();
}

Error FrameReader::readLine(std::string* line) {
  line->clear();
  // The peer may split a line over any number of reads.
  for (;;) {
    if (pos_ == end_) {
      if (Error err = fill()) return err;
    }
    const char* start = buf_ + pos_;
    const void* cr = std::memchr(start, '\r', end_ - pos_);
    size_t n =
        cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - start) : end_ - pos_;
    if (line->size() + n > kMaxHeaderLine) {
      return Error::New("header line longer than " + std::to_string(kMaxHeaderLine) + " bytes");
    }
    line->append(start, n);
    pos_ += n;
    if (cr != nullptr) {
      pos_++;
      break;
    }
  }
  if (pos_ == end_) {
    if (Error err = fill()) return err;
  }
  if (buf_[pos_] != '\n') return Error::New("line endings must be \\r\\n");
  pos_++;
  return Error();
}

Result<std::string> FrameReader::ReadFrame() {
  uint64_t length = 0;
  std::string line;
  for (;;) {
    if (Error err = readLine(&line)) return {std::string(), err};
    if (line.empty()) break;
    if (std::string_view(line).starts_with(kLengthPrefix)) {
      auto [n, err] = ParseContentLength(std::string_view(line).substr(kLengthPrefix.size()));
      if (err) return {std::string(), err};
      length = n;
    }
  }
  if (length == 0) return {std::string(), Error::New("no Content-Length header found")};
  if (length > kMaxBodyLength) {
    return {std::string(),
            Error::New("Content-Length " + std::to_string(length) + " exceeds the limit of " +
                       std::to_string(kMaxBodyLength) + " bytes")};
  }
  std::string body;
  while (body.size() < length) {
    if (pos_ == end_) {
      if (Error err = fill()) return {std::string(), err};
    }
    // Room for the whole body once its first bytes are in hand, so that it
    // is never copied while it grows. Pages are only resident once written,
    // so a large declared length costs address space, not memory, until the
    // bytes arrive.
    if (body.capacity() < length) body.reserve(length);
    size_t n = std::min(end_ - pos_, static_cast<size_t>(length - body.size()));
    body.append(buf_ + pos_, n);
    pos_ += n;
  }
  return {std::move(body), Error()};
}

Error FrameWriter::WriteFrame(std::string_view body) {
  std::string header = std::string(kLengthPrefix) + std::to_string(body.size()) + "\r\n\r\n";
  write(header);
  write(body);
  flush();
  return err_;
}

void FrameWriter::write(std::string_view data) {
  while (!data.empty() && !err_) {
    if (used_ == 0 && data.size() >= sizeof buf_) {
      // Nothing buffered and at least a buffer's worth: copying would gain nothing.
      err_ = sink_->Write(data);
      return;
    }
    size_t n = std::min(sizeof buf_ - used_, data.size());
    std::memcpy(buf_ + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (used_ == sizeof buf_) flush();
  }
}

void FrameWriter::flush() {
  if (err_ || used_ == 0) return;
  err_ = sink_->Write(std::string_view(buf_, used_));
  used_ = 0;
}

}  // namespace opsagent::rpc
