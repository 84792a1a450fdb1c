/*
 * Turns a machine-id text into its normalised id, checking the first line's length and each
 * character while it builds the lower-case copy.
 */
#include "pkg/procfs/machine_id.h"

#include "pkg/strutil/strutil.h"

namespace opsagent::procfs {
namespace {

constexpr size_t kMachineIDDigits = 32;

}  // namespace

std::string ParseMachineID(std::string_view text) {
  std::string_view line = strutil::TrimSpace(strutil::NextLine(text));
  if (line.size() != kMachineIDDigits) return "";
  std::string id;
  id.reserve(kMachineIDDigits);
  for (char c : line) {
    if (strutil::HexDigit(c) < 0) return "";
    id += strutil::LowerASCII(c);
  }
  return id;
}

}  // namespace opsagent::procfs
