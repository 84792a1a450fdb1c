// The structured logger: failure records as one JSON object per line on
// standard error,
//   {"time":"2024-03-05T14:07:09.123+01:00","level":"ERROR","msg":"Failed to reply success:
//   ","error":"connection is closed"}
#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::logger {

class StructuredLogger {
 public:
  // One record at error level. `attached`, when present, is written under
  // "error". Safe to call from any thread.
  void Error(std::string_view message, const opsagent::Error& attached = opsagent::Error()) const;
};

// The process's structured logger.
extern const StructuredLogger global_logger;

}  // namespace opsagent::logger
