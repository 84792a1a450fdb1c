// The JSON reader on arbitrary text. Properties:
//   - the raw reader judges every text as the tree reader does (the same
//     error text, the same end of the value);
//   - what the writer writes reads back to the same value: writing the tree
//     again gives the same text;
//   - a raw value reads as its tree: kinds, numbers, decoded strings,
//     elements in order, members by name (the last of a repeated name);
//   - a message's compact form is what the writer makes of its tree.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/json/raw.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"

namespace {

using namespace opsagent;
using fuzz::Check;

std::string Write(const json::Value& v) {
  json::Writer w;
  json::Encode(w, v);
  return w.Take();
}

// Deeper than this, subtrees are compared by their compact texts, which
// keeps this check off the call stack's limits.
constexpr int kCompareDepth = 64;

void CheckSame(json::RawValue raw, const json::Value& tree, int depth) {
  Check(raw.GetKind() == tree.GetKind(), "a raw value has its tree's kind");
  if (depth > kCompareDepth) {
    Check(json::RawMessage(std::string(raw.Text())).Compact() == Write(tree),
          "a deep raw value writes as its tree");
    return;
  }
  switch (tree.GetKind()) {
    case json::Value::Kind::kNull:
      return;
    case json::Value::Kind::kBool:
      Check(raw.BoolValue() == tree.BoolValue(), "booleans agree");
      return;
    case json::Value::Kind::kNumber:
      Check(raw.NumberText() == tree.NumberText(), "numbers keep their digits");
      return;
    case json::Value::Kind::kString:
      Check(raw.StringValue() == tree.StringValue(), "strings decode alike");
      return;
    case json::Value::Kind::kArray: {
      json::RawItems items(raw);
      json::RawValue e;
      for (const json::Value& want : tree.AsArray()) {
        Check(items.Next(e), "an array has its tree's elements");
        CheckSame(e, want, depth + 1);
      }
      Check(!items.Next(e), "an array has no more elements than its tree");
      return;
    }
    case json::Value::Kind::kObject: {
      // Each name by its last value, as the tree keeps it.
      std::map<std::string, json::RawValue> members;
      json::RawItems items(raw);
      std::string_view name;
      json::RawValue v;
      while (items.Next(name, v)) members.insert_or_assign(json::DecodeString(name), v);
      Check(members.size() == tree.AsObject().size(), "an object has its tree's names");
      auto it = members.begin();
      for (const auto& [key, want] : tree.AsObject()) {
        Check(it->first == key, "member names agree");
        CheckSame(it->second, want, depth + 1);
        ++it;
      }
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t treeEnd = 0, rawEnd = 0;
  auto tree = json::Parse(text, &treeEnd);
  auto raw = json::ParseRaw(text, &rawEnd);
  Check(raw.Err.Message() == tree.Err.Message(), "both readers give the same error");
  Check(raw.Err.Is(json::ErrUnexpectedEnd()) == tree.Err.Is(json::ErrUnexpectedEnd()),
        "both readers see the same end of input");
  if (tree.Err) return 0;
  Check(rawEnd == treeEnd, "both readers end the value at the same byte");

  std::string written = Write(tree.Value);
  auto again = json::ParseAll(written);
  Check(!again.Err, "what the writer writes reads back");
  Check(Write(again.Value) == written, "the value read back writes the same text");

  CheckSame(raw.Value, tree.Value, 0);
  Check(json::RawMessage(std::string(raw.Value.Text())).Compact() == written,
        "a message's compact form is the written tree");
  return 0;
}
