/*
 * Implements three kinds of error detail: plain text, a prefix over a wrapped cause, and an
 * operation with an errno. Is and Errno walk the wrap chain through Cause. Details are shared
 * pointers, so Is compares pointers, and two errors made separately with the same text never
 * match.
 */
#include "pkg/errors/error.h"

#include <cstring>

#include "pkg/strutil/strutil.h"

namespace opsagent {
namespace {

class TextDetail final : public Error::Detail {
 public:
  explicit TextDetail(std::string text) : message(std::move(text)) {}
  std::string Message() const override { return message; }

 private:
  std::string message;
};

class WrapDetail final : public Error::Detail {
 public:
  WrapDetail(std::string head, Error wrapped)
      : prefix(std::move(head)), cause(std::move(wrapped)) {}
  std::string Message() const override { return prefix + cause.Message(); }
  const Error* Cause() const override { return &cause; }

 private:
  std::string prefix;
  Error cause;
};

class ErrnoDetail final : public Error::Detail {
 public:
  ErrnoDetail(std::string operation, int code) : op(std::move(operation)), errnum(code) {}
  std::string Message() const override { return op + ": " + ErrnoText(errnum); }
  int Errno() const override { return errnum; }

 private:
  std::string op;
  int errnum;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<TextDetail>(std::move(message)));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr && e->detail != nullptr; e = e->detail->Cause()) {
    // An absent target has a null detail, which never equals a present one here, so it matches
    // nothing.
    if (e->detail == target.detail) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr && e->detail != nullptr; e = e->detail->Cause()) {
    // Returns the errno closest to the outermost error; wrappers report 0 and are passed over.
    if (int n = e->detail->Errno(); n != 0) return n;
  }
  return 0;
}

Error Wrap(std::string prefix, Error cause) {
  return Error(std::make_shared<WrapDetail>(std::move(prefix), std::move(cause)));
}

Error SyscallError(std::string_view op, int errnum) {
  return Error(std::make_shared<ErrnoDetail>(std::string(op), errnum));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Makes the system's capitalised text match the lower case of the surrounding messages.
  if (!text.empty()) text[0] = strutil::LowerASCII(text[0]);
  return text;
}

}  // namespace opsagent
