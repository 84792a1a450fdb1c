#include "cli/client/handler/process/answer.h"

#include <algorithm>
#include <cmath>

namespace opsagent::handler::process {

void ScanAnswer::Add(const protocol::ProcessInfo& info) {
  ++count;
  json::Writer w;
  w.Reserve(kRecordSize);
  protocol::Encode(w, info);
  if (w.Err()) {
    if (!unencodable) {
      unencodable = std::isfinite(info.CPUPercent) ? double(info.MemoryPercent) : info.CPUPercent;
    }
    return;
  }
  const std::string& text = w.Text();
  if (blocks.empty() || blocks.back().size() + 1 + text.size() > kBlockSize) {
    blocks.emplace_back().reserve(std::max(kBlockSize, text.size()));
  } else {
    blocks.back() += ',';
    ++size;
  }
  blocks.back() += text;
  size += text.size();
}

void Encode(json::Writer& w, const ScanAnswer& answer) {
  // Room for the records, their separators and the message around them.
  w.Reserve(answer.size + answer.blocks.size() + 4096);
  w.BeginObject();
  w.Key("processes");
  if (answer.count == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& block : answer.blocks) w.Raw(block);  // the writer adds the commas
    // Encoding the figure fails the writer as encoding its record would.
    if (answer.unencodable) w.Double(*answer.unencodable);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace opsagent::handler::process
