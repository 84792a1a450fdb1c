#include "cli/console/reply.h"

#include <utility>

#include "pkg/json/decode.h"
#include "pkg/json/writer.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::console {
namespace {

using Member = std::pair<const std::string, json::Value>;

// The member `name`, spelled exactly or, failing that, in any letter case:
// the rule by which a message was classified as a response.
const Member* FindFold(const json::Value& obj, std::string_view name) {
  const json::Value::Object& members = obj.object();
  if (auto it = members.find(name); it != members.end()) return &*it;
  for (const Member& m : members) {
    if (strutil::EqualFold(m.first, name)) return &m;
  }
  return nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// `i` is at an opening quotation mark; returns the offset past the closing one.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` is at the first character of a value; returns the offset past it.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

rpc::RPCError ReadErrorObject(const json::Value& obj) {
  rpc::RPCError e;
  if (const Member* code = FindFold(obj, "code"); code != nullptr && !code->second.is_null()) {
    e.Code = json::NumberToInt64(code->second.number_text()).value;
  }
  if (const Member* msg = FindFold(obj, "message"); msg != nullptr && !msg->second.is_null()) {
    e.Message = msg->second.string_value();
  }
  if (const Member* data = FindFold(obj, "data"); data != nullptr) {
    json::Writer w;
    json::Encode(w, data->second);
    e.Data = w.Take();
  }
  return e;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = SkipString(text, i);
    // Keys may hold escapes; the decoder spells them out.
    auto [key, err] = json::Parse(text.substr(i, keyEnd - i));
    i = SkipSpace(text, keyEnd);
    if (err || i >= text.size() || text[i] != ':') break;
    size_t start = SkipSpace(text, i + 1);
    size_t end = SkipValue(text, start);
    if (key.string_value() == name) found = text.substr(start, end - start);
    i = SkipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = SkipSpace(text, i + 1);
  }
  return found;
}

std::string StripSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t end = SkipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!IsSpace(text[i])) out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

Result<Reply> ReadReply(const json::Value& v, std::string_view body) {
  if (Error err = rpc::ReadResponseID(v).err) return {Reply(), err};
  Reply r;
  const Member* id = FindFold(v, "id");
  if (id == nullptr || id->second.is_null()) {
    r.ID = 0;
  } else if (id->second.kind() == json::Value::Kind::kNumber) {
    r.ID = json::NumberToUint64(id->second.number_text()).value;
  }
  if (const Member* e = FindFold(v, "error"); e != nullptr && !e->second.is_null()) {
    r.Error = ReadErrorObject(e->second);
  }
  r.Result = "null";
  if (const Member* res = FindFold(v, "result"); res != nullptr) {
    if (auto raw = RawMember(body, res->first)) r.Result = StripSpace(*raw);
  }
  return {std::move(r), Error()};
}

}  // namespace opsagent::console
