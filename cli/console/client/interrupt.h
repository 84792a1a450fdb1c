// Ending blocking waits from outside: Ctrl-C, or a thread that stops another.
#pragma once

namespace opsagent::console::client {

// A raised-or-not state that blocking waits watch through a descriptor (a
// pipe holding a byte while raised), so that raising it ends every such wait
// at once. Raise is async-signal-safe, for a signal handler; every method is
// safe to call from any thread.
class Interrupt {
 public:
  // Makes the pipe; throws std::system_error when the process has no
  // descriptor left for it.
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Raises it; raising it again changes nothing.
  void Raise();
  bool Raised() const;
  // Lowers it.
  void Clear();
  // Readable while raised; for poll(2).
  int Fd() const { return readFd; }

 private:
  // Constant after construction; both non-blocking.
  int readFd = -1;
  int writeFd = -1;
};

}  // namespace opsagent::console::client
