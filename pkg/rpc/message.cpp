#include "pkg/rpc/message.h"

#include "pkg/json/decode.h"
#include "pkg/json/value.h"
#include "pkg/rpc/frame.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::rpc {
namespace {

const char kUnknownType[] = "unable to determine message type (request or response)";
// What a message must be, in the JSON reader's type messages.
const char kMessageType[] = "message";

// The member `name`, spelled exactly or, failing that, in any letter case.
// The exact spelling wins over other spellings of the same name.
const json::Value* FindFold(const json::Value& obj, std::string_view name) {
  if (const json::Value* exact = obj.Find(name)) return exact;
  for (const auto& [key, value] : obj.object()) {
    if (strutil::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// Classifies one object; fails when it is neither or both, or when its
// "method" is neither null nor a string.
Result<MessageType> ClassifyObject(const json::Value& v) {
  const json::Value* method = FindFold(v, "method");
  const json::Value* result = FindFold(v, "result");
  const json::Value* error = FindFold(v, "error");
  if (method != nullptr && !method->is_null() && method->kind() != json::Value::Kind::kString) {
    return {MessageType::kRequest, json::TypeError(*method, json::Path{"method"}, "string")};
  }
  bool hasMethod = method != nullptr && !method->is_null();
  bool hasResult = result != nullptr;
  bool hasError = error != nullptr && !error->is_null();
  if (hasMethod && !hasResult && !hasError) return {MessageType::kRequest, Error()};
  if (!hasMethod && (hasResult || hasError)) return {MessageType::kResponse, Error()};
  return {MessageType::kRequest, Error::New(kUnknownType)};
}

// Batches are not served; this finds the reason to give.
Error RejectBatch(const json::Value& v) {
  const json::Value::Array& items = v.array();
  if (items.empty()) return Error::New("invalid empty batch");
  std::optional<MessageType> first;
  for (const json::Value& item : items) {
    if (item.kind() != json::Value::Kind::kObject) return Error::New(kUnknownType);
    auto [type, err] = ClassifyObject(item);
    if (err) return err;
    if (first && *first != type) {
      return Error::New("batch message type mismatch (must be all requests or all responses)");
    }
    first = type;
  }
  return json::TypeError(v, json::Path{}, kMessageType);
}

std::string CompactJSON(const json::Value& v) {
  json::Writer w;
  json::Encode(w, v);
  return w.Take();
}

// Request or response, by the members "method", "result" and "error" matched
// without regard to letter case. Batches (arrays) always fail.
Result<MessageType> Classify(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kObject:
      return ClassifyObject(v);
    case json::Value::Kind::kArray:
      return {MessageType::kRequest, RejectBatch(v)};
    case json::Value::Kind::kNull:
      return {MessageType::kRequest, Error::New(kUnknownType)};
    default:
      return {MessageType::kRequest, json::TypeError(v, json::Path{}, kMessageType)};
  }
}

// Reads a message classified as a request, by exact member names.
Result<RPCRequest> ReadRequest(const json::Value& v) {
  RPCRequest req;
  const json::Value* method = v.Find("method");
  if (method == nullptr || method->kind() != json::Value::Kind::kString) {
    return {RPCRequest(), Error::New("missing method field")};
  }
  req.Method = method->string_value();
  if (const json::Value* params = v.Find("params")) req.Params = CompactJSON(*params);
  const json::Value* id = v.Find("id");
  if (id == nullptr || id->is_null()) {
    req.IsNotification = true;
    return {std::move(req), Error()};
  }
  switch (id->kind()) {
    case json::Value::Kind::kNumber: {
      auto [n, err] = json::NumberToInt64(id->number_text());
      if (err) return {RPCRequest(), Wrap("failed to unmarshal ID: ", err)};
      req.ID = RPCID::Number(n);
      break;
    }
    case json::Value::Kind::kString:
      req.ID = RPCID::String(id->string_value());
      break;
    default:
      return {RPCRequest(),
              Error::New("unexpected ID type: " + std::string(json::KindName(id->kind())))};
  }
  return {std::move(req), Error()};
}

// Checks a message classified as a response (members matched like the
// classifier matches them) and returns its id as logged.
Result<std::string> ReadResponseID(const json::Value& v) {
  if (const json::Value* error = FindFold(v, "error"); error != nullptr && !error->is_null()) {
    if (error->kind() != json::Value::Kind::kObject) {
      return {std::string(), json::TypeError(*error, json::Path{"error"}, "object")};
    }
    const json::Value* code = FindFold(*error, "code");
    if (code != nullptr && !code->is_null()) {
      if (code->kind() != json::Value::Kind::kNumber) {
        return {std::string(), json::TypeError(*code, json::Path{"error.code"}, "int64")};
      }
      if (Error err = json::NumberToInt64(code->number_text()).err) {
        return {std::string(), Wrap("failed to unmarshal error code: ", err)};
      }
    }
    const json::Value* message = FindFold(*error, "message");
    if (message != nullptr && !message->is_null() &&
        message->kind() != json::Value::Kind::kString) {
      return {std::string(), json::TypeError(*message, json::Path{"error.message"}, "string")};
    }
  }
  const json::Value* id = FindFold(v, "id");
  if (id == nullptr || id->is_null()) return {"0", Error()};
  switch (id->kind()) {
    case json::Value::Kind::kNumber: {
      auto [n, err] = json::NumberToUint64(id->number_text());
      if (err) return {std::string(), Wrap("failed to unmarshal ID: ", err)};
      return {std::to_string(n), Error()};
    }
    case json::Value::Kind::kString:
      return {strutil::Quote(id->string_value()), Error()};
    default:
      return {std::string(),
              Error::New("unexpected ID type: " + std::string(json::KindName(id->kind())))};
  }
}

}  // namespace

bool IsEndOfInput(const Error& err) {
  return err.Is(ErrEndOfStream()) || err.Is(json::ErrUnexpectedEnd());
}

Result<Message> ReadMessage(std::string_view body) {
  auto [value, err] = json::Parse(body);
  if (err) return {Message(), err};
  auto [type, cerr] = Classify(value);
  if (cerr) return {Message(), cerr};
  Message msg;
  msg.type = type;
  if (type == MessageType::kRequest) {
    auto [req, rerr] = ReadRequest(value);
    if (rerr) return {Message(), rerr};
    msg.request = std::move(req);
  } else {
    auto [id, rerr] = ReadResponseID(value);
    if (rerr) return {Message(), rerr};
    msg.responseID = std::move(id);
  }
  return {std::move(msg), Error()};
}

void Encode(json::Writer& w, const RPCID& id) {
  if (id.is_string()) {
    w.String(id.str());
  } else {
    w.Int(id.number());
  }
}

void Encode(json::Writer& w, const RPCError& e) {
  w.BeginObject();
  w.Key("code");
  w.Int(e.Code);
  w.Key("message");
  w.String(e.Message);
  if (e.Data) {
    w.Key("data");
    w.Raw(*e.Data);
  }
  w.EndObject();
}

namespace {

class RPCErrorDetail final : public Error::Detail {
 public:
  explicit RPCErrorDetail(RPCError e) : error(std::move(e)) {}
  std::string Message() const override { return error.Message; }
  const RPCError error;
};

Result<std::string> Finish(json::Writer& w) {
  if (w.err()) return {std::string(), w.err()};
  return {w.Take(), Error()};
}

}  // namespace

Error MakeError(RPCError e) { return Error(std::make_shared<RPCErrorDetail>(std::move(e))); }

const RPCError* AsRPCError(const Error& err) {
  const RPCErrorDetail* d = err.As<RPCErrorDetail>();
  return d != nullptr ? &d->error : nullptr;
}

Result<std::string> EncodeNotification(std::string_view method, const json::Any& params) {
  // The envelope is a mapping, so its members stand in byte order of their names.
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  if (params.has_value()) {
    w.Key("params");
    params.EncodeTo(w);
  }
  w.EndObject();
  return Finish(w);
}

Result<std::string> EncodeResult(const RPCID& id, const json::Any& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  Encode(w, id);
  w.Key("result");
  result.EncodeTo(w);
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  return Finish(w);
}

Result<std::string> EncodeError(const RPCID& id, const RPCError& err) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  Encode(w, id);
  w.Key("error");
  Encode(w, err);
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  return Finish(w);
}

}  // namespace opsagent::rpc
