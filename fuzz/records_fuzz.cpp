// Decoding scan params into records, on arbitrary text. Properties:
//   - the decoder reads what a straightforward decoder over the whole value
//     tree reads (the reference below, which follows the documented rules
//     member by member): both accept or both reject, with the same record;
//   - what the writer (the server's, which leaves empty keys out) writes of
//     a decoded record decodes to the same record;
//   - every failure is the reader's own description of the fault.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/strutil/strutil.h"

namespace {

using namespace opsagent;
using fuzz::Check;
using protocol::ProcessRule;
using protocol::ScanRequest;
using protocol::ScanRule;

// --- The reference: decoding over the tree. ---

using Decoder = std::function<bool(const json::Value&)>;

// Members matched to keys exactly or, failing that, by EqualFold, visited in
// the tree's order (byte order of names, the last of a repeated name).
bool RefObject(const json::Value& v, std::vector<std::pair<std::string_view, Decoder>> fields) {
  if (v.IsNull()) return true;
  if (v.GetKind() != json::Value::Kind::kObject) return false;
  for (const auto& [name, member] : v.AsObject()) {
    const Decoder* match = nullptr;
    for (const auto& [key, decode] : fields) {
      if (key == name) match = &decode;
    }
    for (const auto& [key, decode] : fields) {
      if (match == nullptr && strutil::EqualFold(name, key)) match = &decode;
    }
    if (match != nullptr && !(*match)(member)) return false;
  }
  return true;
}

bool RefString(const json::Value& v, std::string& out) {
  if (v.IsNull()) return true;
  if (v.GetKind() != json::Value::Kind::kString) return false;
  out = v.StringValue();
  return true;
}

bool RefInt32(const json::Value& v, int32_t& out) {
  if (v.IsNull()) return true;
  if (v.GetKind() != json::Value::Kind::kNumber) return false;
  auto [n, err] = json::NumberToInt64(v.NumberText());
  if (err || n < INT32_MIN || n > INT32_MAX) return false;
  out = static_cast<int32_t>(n);
  return true;
}

template <typename T>
bool RefList(const json::Value& v, std::vector<T>& out,
             const std::function<bool(const json::Value&, T&)>& decodeOne) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (v.GetKind() != json::Value::Kind::kArray) return false;
  std::vector<T> items;
  for (const json::Value& e : v.AsArray()) {
    T item{};
    if (!decodeOne(e, item)) return false;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

bool RefRule(const json::Value& v, ProcessRule& out) {
  return RefObject(
      v, {{"process_name", [&](const json::Value& m) { return RefString(m, out.ProcessName); }},
          {"arg_keyword", [&](const json::Value& m) { return RefString(m, out.ArgKeyword); }}});
}

bool RefScanRule(const json::Value& v, ScanRule& out) {
  return RefObject(
      v, {{"pids", [&](const json::Value& m) { return RefList<int32_t>(m, out.PIDs, RefInt32); }},
          {"cmd_line_rules",
           [&](const json::Value& m) { return RefList<ProcessRule>(m, out.Processes, RefRule); }}});
}

bool RefScanRequest(const json::Value& v, ScanRequest& out) {
  return RefObject(v, {{"rule", [&](const json::Value& m) { return RefScanRule(m, out.Rule); }}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [req, err] = protocol::ParseScanRequest(text);
  auto tree = json::ParseAll(text);
  if (tree.err) {
    Check(err && err.Message() == tree.err.Message(), "a text that does not read fails alike");
    return 0;
  }
  ScanRequest want;
  bool ok = RefScanRequest(tree.value, want);
  Check(ok == !err, "the decoder accepts what the reference accepts");
  if (err) {
    Check(err.Message().rfind("json: cannot decode ", 0) == 0, "a failure describes the fault");
    return 0;
  }
  Check(req == want, "the decoder reads the reference's record");

  // The server's writer leaves empty lists and texts out; reading them back
  // leaves the fields empty all the same.
  auto [written, werr] = json::Marshal(req);
  Check(!werr, "a decoded record can be written");
  auto [again, aerr] = protocol::ParseScanRequest(written);
  Check(!aerr, "a written record decodes");
  Check(again == req, "a written record decodes to itself");
  return 0;
}
