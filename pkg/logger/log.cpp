#include "pkg/logger/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "pkg/sync/mutex.h"

namespace opsagent::logger {
namespace {

// Guards the sink override. Lines for standard error are written outside it.
// Every thread that logs takes it, detached ones too, which may run while the
// process exits: it must have nothing to destroy (the C library's mutex
// needs no destruction), so that it stays usable after static destruction.
sync::Mutex sinkMu;
static_assert(std::is_trivially_destructible_v<sync::Mutex>);
Sink* overrideSink GUARDED_BY(sinkMu) = nullptr;

void WriteStderr(std::string_view line) {
  // One write per line keeps lines whole; loop only on a short write.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void WriteLine(std::string_view line) {
  {
    sync::MutexLock lock(&sinkMu);
    if (overrideSink != nullptr) {
      (*overrideSink)(line);
      return;
    }
  }
  WriteStderr(line);
}

void Print(std::string_view message) {
  std::string line = FormatLocalTime(std::time(nullptr));
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  WriteLine(line);
}

ScopedSink::ScopedSink(Sink sink) {
  sync::MutexLock lock(&sinkMu);
  overrideSink = new Sink(std::move(sink));
}

ScopedSink::~ScopedSink() {
  sync::MutexLock lock(&sinkMu);
  delete overrideSink;
  overrideSink = nullptr;
}

}  // namespace opsagent::logger
