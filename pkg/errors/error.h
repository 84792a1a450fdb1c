// Error values: operations that can fail return their value together with an
// Error, which is absent on success.
//
//   auto [name, err] = proc.Name();
//   if (err) return {"", err};
//
// An Error is immutable and cheap to copy; it may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace opsagent {

class [[nodiscard]] Error {
 public:
  // What an error carries. Subclass it for errors that callers must recognise
  // by type (for example the JSON-RPC error object); plain errors use New().
  class Detail {
   public:
    virtual ~Detail() = default;
    virtual std::string Message() const = 0;
    // The error this one wraps, or an absent Error.
    virtual const Error* Cause() const { return nullptr; }
    // The errno value behind this error, or 0.
    virtual int Errno() const { return 0; }
  };

  // The absent error.
  Error() = default;
  explicit Error(std::shared_ptr<const Detail> d) : detail(std::move(d)) {}

  // A plain error with the given text. A sentinel error (a function that
  // returns the same const Error& each time, compared with Is) is kept in a
  // static that is never destroyed, `static const Error& err = *new
  // Error(New(...))`: detached threads may still use it while the process
  // exits.
  static Error New(std::string message);

  // True when an error is present.
  explicit operator bool() const { return detail != nullptr; }

  // The error's text; "" for the absent error.
  std::string Message() const { return detail ? detail->Message() : std::string(); }

  // The detail when this error itself (not one it wraps) is a T, else nullptr.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(detail.get());
  }

  // True when this error, or one that it wraps, is the very error `target`
  // (identity, not equal text): used for sentinel errors.
  bool Is(const Error& target) const;

  // The first errno value found along the wrap chain, or 0.
  int Errno() const;

 private:
  std::shared_ptr<const Detail> detail;
};

// A value together with the error of the operation that produced it. On
// failure the value is the operation's documented fallback.
//
// A caller that takes the fallback as its answer and drops the error on
// purpose says so with ValueOrFallback:
//
//   info.CPUPercent = p.CPUPercent().ValueOrFallback();  // 0 when unreadable
//
// so that `.Value` read straight off a call, which gets past [[nodiscard]]
// too, stands out as an error dropped by mistake.
template <typename T>
struct [[nodiscard]] Result {
  T Value;
  Error Err;

  // The value, whatever the error: on failure the operation's fallback.
  T ValueOrFallback() && { return std::move(Value); }
  const T& ValueOrFallback() const& { return Value; }
};

// An error whose text is prefix + cause's text, and which Is() the cause.
Error Wrap(std::string prefix, Error cause);

// "op: <system description>" for an errno value, e.g.
// "open /proc/12/stat: no such file or directory".
Error SyscallError(std::string_view op, int errnum);

// The system's description of an errno value, first letter in lower case
// ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace opsagent
