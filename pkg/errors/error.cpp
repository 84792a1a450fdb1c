#include "pkg/errors/error.h"

#include <cstring>

#include "pkg/strutil/strutil.h"

namespace opsagent {
namespace {

class TextDetail final : public Error::Detail {
 public:
  explicit TextDetail(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapDetail final : public Error::Detail {
 public:
  WrapDetail(std::string prefix, Error cause)
      : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Message() const override { return prefix_ + cause_.Message(); }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

class ErrnoDetail final : public Error::Detail {
 public:
  ErrnoDetail(std::string op, int errnum) : op_(std::move(op)), errnum_(errnum) {}
  std::string Message() const override { return op_ + ": " + ErrnoText(errnum_); }
  int Errno() const override { return errnum_; }

 private:
  std::string op_;
  int errnum_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<TextDetail>(std::move(message)));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr && e->detail_ != nullptr; e = e->detail_->Cause()) {
    if (e->detail_ == target.detail_) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr && e->detail_ != nullptr; e = e->detail_->Cause()) {
    if (int n = e->detail_->Errno(); n != 0) return n;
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
  if (!text.empty()) text[0] = strutil::LowerASCII(text[0]);
  return text;
}

}  // namespace opsagent
