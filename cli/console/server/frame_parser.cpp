/*
 * Reads Content-Length framed messages that are pushed in pieces of any size. Feed runs readHeader
 * until a blank line, then startBody checks the declared length, then readBody collects exactly
 * that many bytes. Between pieces the parser keeps just enough state to resume: the partial line,
 * a pending "\r" and the length. Any error is stored and returned by every later Feed.
 */
#include "cli/console/server/frame_parser.h"

#include <algorithm>
#include <cstring>

#include "pkg/strutil/strutil.h"

namespace opsagent::console::server {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
constexpr uint64_t kMaxLengthField = 4294967295u;
// A header line buffer grown past this is released once its frame is read.
constexpr size_t kKeptLineCapacity = 256;

// Accepts only ASCII digits after trimming spaces, so a sign or an empty value is refused.
// Checking after each digit keeps n at or below kMaxLengthField, so n * 10 + 9 never overflows.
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

Result<FrameParser::Event> FrameParser::Feed(std::string_view* in) {
  // Errors are returned together with kNeedMore, so callers must look at the error first.
  if (failed) return {Event::kNeedMore, failed};
  if (!inBody) {
    bool ended = false;
    if (Error err = readHeader(in, &ended)) {
      failed = err;
      return {Event::kNeedMore, err};
    }
    if (!ended) return {Event::kNeedMore, Error()};
    if (Error err = startBody()) {
      failed = err;
      return {Event::kNeedMore, err};
    }
    // Returned before any body byte is taken, so the caller can refuse the length; the body's
    // bytes stay in *in.
    return {Event::kHeader, Error()};
  }
  return {readBody(in) ? Event::kFrame : Event::kNeedMore, Error()};
}

Error FrameParser::readHeader(std::string_view* in, bool* ended) {
  while (!in->empty()) {
    started = true;
    // A "\r" may end one piece and its "\n" begin the next. Any other byte after "\r" is refused.
    if (sawCR) {
      if (in->front() != '\n') return Error::New("line endings must be \\r\\n");
      in->remove_prefix(1);
      sawCR = false;
      if (Error err = endLine(ended)) return err;
      if (*ended) return Error();
      continue;
    }
    // Takes everything up to the next "\r" in one append; when there is no "\r", the whole piece
    // joins the line.
    const void* cr = std::memchr(in->data(), '\r', in->size());
    size_t n =
        cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - in->data()) : in->size();
    // Checked before appending, so the line never holds more than MaxHeaderLine bytes. For
    // example, 25 bytes with no "\r" fail against a limit of 24.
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
  if (limits.MaxHeaderLines != 0 && ++lines > limits.MaxHeaderLines) {
    return Error::New("more than " + std::to_string(limits.MaxHeaderLines) + " header lines");
  }
  // The name and its one space must match exactly, case included. Other headers are ignored, and a
  // later Content-Length replaces an earlier one.
  if (std::string_view(line).starts_with(kLengthPrefix)) {
    auto [n, err] = ParseContentLength(std::string_view(line).substr(kLengthPrefix.size()));
    if (err) return err;
    length = n;
  }
  line.clear();
  return Error();
}

Error FrameParser::startBody() {
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  lines = 0;
  // A declared 0 is refused the same way as a missing header, since 0 is also the value length
  // holds when no header set it.
  if (length == 0) return Error::New("no Content-Length header found");
  if (length > limits.MaxBody) {
    return Error::New("Content-Length " + std::to_string(length) + " exceeds the limit of " +
                      std::to_string(limits.MaxBody) + " bytes");
  }
  inBody = true;
  return Error();
}

bool FrameParser::readBody(std::string_view* in) {
  if (in->empty()) return false;
  // Room for the whole body once its first bytes are in hand: pages are only
  // resident once written, so a large declared length costs address space
  // until the bytes arrive.
  if (body.capacity() < length) body.reserve(length);
  size_t n = std::min(in->size(), static_cast<size_t>(length - body.size()));
  body.append(in->data(), n);
  in->remove_prefix(n);
  if (body.size() < length) return false;
  // The body stays held until TakeFrame moves it out.
  inBody = false;
  started = false;
  length = 0;
  return true;
}

std::string FrameParser::TakeFrame() { return std::move(body); }

}  // namespace opsagent::console::server
