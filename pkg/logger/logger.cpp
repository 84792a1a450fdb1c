#include "pkg/logger/logger.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <type_traits>

#include "pkg/json/writer.h"
#include "pkg/logger/log.h"

namespace opsagent::logger {
namespace {

// RFC 3339 local time with milliseconds: 2024-03-05T14:07:09.123+01:00.
std::string Rfc3339Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec / 1000), sign, off / 60, off % 60);
  return buf;
}

}  // namespace

// Handlers log through it on connections' detached reader threads, which may
// run while the process exits: it holds nothing to destroy.
const StructuredLogger global_logger;
static_assert(std::is_trivially_destructible_v<StructuredLogger>);

void StructuredLogger::Error(std::string_view message, const opsagent::Error& attached) const {
  std::string line = "{\"time\":\"" + Rfc3339Now() + "\",\"level\":\"ERROR\",\"msg\":";
  json::AppendQuoted(line, message);
  if (attached) {
    line += ",\"error\":";
    json::AppendQuoted(line, attached.Message());
  }
  line += "}\n";
  WriteLine(line);
}

}  // namespace opsagent::logger
