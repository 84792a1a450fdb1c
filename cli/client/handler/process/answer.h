// The answer of process.scan, written as JSON text record by record while
// the scan runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"

namespace opsagent::handler::process {

// Holds the records of a ScanResponse already encoded, in blocks of about
// 64 KiB, so that a scan keeps no list of records and the answer grows
// without copies; encoding it copies the text once into the message.
// Immutable once built; one thread at a time while it is built.
class ScanAnswer {
 public:
  // Appends one process's record.
  void Add(const protocol::ProcessInfo& info);

  // Writes exactly what encoding a ScanResponse holding the same records
  // writes: {"processes":[...]}, or {"processes":null} with no record. A
  // record with a figure that is not finite puts the writer in the same
  // error.
  friend void Encode(json::Writer& w, const ScanAnswer& answer);

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  // Room for a typical record with a few sockets, made at once.
  static constexpr size_t kRecordSize = 2048;

  // Records separated by commas; a block never starts or ends with one.
  std::vector<std::string> blocks;
  size_t size = 0;  // bytes in `blocks`
  size_t count = 0;
  // The first figure, in encoding order, that is not finite.
  std::optional<double> unencodable;
};

}  // namespace opsagent::handler::process
