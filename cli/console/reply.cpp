#include "cli/console/reply.h"

#include <utility>

#include "pkg/json/decode.h"
#include "pkg/json/writer.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::console {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

rpc::RPCError ReadErrorObject(json::RawValue obj) {
  rpc::RPCError e;
  if (auto code = obj.FindFold("code"); code && !code->IsNull()) {
    e.Code = json::NumberToInt64(code->NumberText()).Value;
  }
  if (auto msg = obj.FindFold("message"); msg && !msg->IsNull()) {
    e.Message = msg->StringValue();
  }
  if (auto data = obj.FindFold("data")) {
    e.Data = json::RawMessage(std::string(data->Text())).Compact();
  }
  return e;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  auto [v, err] = json::ParseRaw(text);
  if (err) return std::nullopt;
  std::optional<json::RawValue> member = v.Find(name);
  if (!member) return std::nullopt;
  return member->Text();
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

Result<Reply> ReadReply(json::RawValue v) {
  if (Error err = rpc::ReadResponseID(v).Err) return {Reply(), err};
  Reply r;
  std::optional<json::RawValue> id = v.FindFold("id");
  if (!id || id->IsNull()) {
    r.ID = 0;
  } else if (id->GetKind() == json::Value::Kind::kNumber) {
    r.ID = json::NumberToUint64(id->NumberText()).Value;
  }
  if (auto e = v.FindFold("error"); e && !e->IsNull()) r.Error = ReadErrorObject(*e);
  r.Result = "null";
  if (auto res = v.FindFold("result")) r.Result = StripSpace(res->Text());
  return {std::move(r), Error()};
}

}  // namespace opsagent::console
