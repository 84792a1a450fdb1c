#include "cli/client/handler/process/answer.h"

#include <algorithm>
#include <cmath>

namespace opsagent::handler::process {

void ScanAnswer::Add(const protocol::ProcessInfo& info) {
  ++count_;
  json::Writer w;
  w.Reserve(kRecordSize);
  protocol::Encode(w, info);
  if (w.Err()) {
    if (!unencodable_) {
      unencodable_ = std::isfinite(info.CPUPercent) ? double(info.MemoryPercent) : info.CPUPercent;
    }
    return;
  }
  const std::string& text = w.Text();
  if (blocks_.empty() || blocks_.back().size() + 1 + text.size() > kBlockSize) {
    blocks_.emplace_back().reserve(std::max(kBlockSize, text.size()));
  } else {
    blocks_.back() += ',';
    ++size_;
  }
  blocks_.back() += text;
  size_ += text.size();
}

void Encode(json::Writer& w, const ScanAnswer& answer) {
  // Room for the records, their separators and the message around them.
  w.Reserve(answer.size_ + answer.blocks_.size() + 4096);
  w.BeginObject();
  w.Key("processes");
  if (answer.count_ == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& block : answer.blocks_) w.Raw(block);  // the writer adds the commas
    // Encoding the figure fails the writer as encoding its record would.
    if (answer.unencodable_) w.Double(*answer.unencodable_);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace opsagent::handler::process
