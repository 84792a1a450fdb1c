// The fuzz targets' assertion: a property that does not hold is a crash
// that libFuzzer reports, with the property named on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace opsagent::fuzz {

inline void Check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property does not hold: %s\n", property);
  std::abort();
}

}  // namespace opsagent::fuzz
