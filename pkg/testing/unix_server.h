// A listener on a unix socket path that plays a local server in tests.
#pragma once

#include <chrono>
#include <string>

namespace opsagent::testing {

// Listens at a path (a file that it removes when it goes). Used by one
// thread.
class UnixServer {
 public:
  // Listens at `path` (which must not exist) with the given backlog.
  explicit UnixServer(std::string path, int backlog = 16);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  const std::string& Path() const { return path; }

  // Accepts one connection; -1 when none arrives in time.
  int Accept(std::chrono::milliseconds timeout);
  // Stops listening; the file stays, and connecting to it is refused.
  void CloseListener();

 private:
  const std::string path;
  int fd = -1;
};

}  // namespace opsagent::testing
