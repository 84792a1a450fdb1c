#include "pkg/rpc/message.h"

#include <memory>

#include "pkg/json/decode.h"
#include "pkg/json/raw.h"
#include "pkg/json/value.h"
#include "pkg/rpc/frame.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::rpc {
namespace {

const char kUnknownType[] = "unable to determine message type (request or response)";
// What a message must be, in the JSON reader's type messages.
const char kMessageType[] = "message";

// Classifies one object; fails when it is neither or both, or when its
// "method" is neither null nor a string.
Result<MessageType> ClassifyObject(json::RawValue v) {
  auto [method, result, error] = v.FindFoldEach({"method", "result", "error"});
  if (method && !method->IsNull() && method->GetKind() != json::Value::Kind::kString) {
    return {MessageType::kRequest, json::TypeError(*method, json::Path{"", "method"}, "string")};
  }
  bool hasMethod = method && !method->IsNull();
  bool hasResult = result.has_value();
  bool hasError = error && !error->IsNull();
  if (hasMethod && !hasResult && !hasError) return {MessageType::kRequest, Error()};
  if (!hasMethod && (hasResult || hasError)) return {MessageType::kResponse, Error()};
  return {MessageType::kRequest, Error::New(kUnknownType)};
}

// Batches are not served; this finds the reason to give.
Error RejectBatch(json::RawValue v) {
  json::RawItems items(v);
  json::RawValue item;
  if (!items.Next(item)) return Error::New("invalid empty batch");
  std::optional<MessageType> first;
  do {
    if (item.GetKind() != json::Value::Kind::kObject) return Error::New(kUnknownType);
    auto [type, err] = ClassifyObject(item);
    if (err) return err;
    if (first && *first != type) {
      return Error::New("batch message type mismatch (must be all requests or all responses)");
    }
    first = type;
  } while (items.Next(item));
  return json::TypeError(v, json::Path{}, kMessageType);
}

// Checks a response's error object (members matched like the classifier
// matches them).
Error CheckResponseError(json::RawValue error) {
  if (error.GetKind() != json::Value::Kind::kObject) {
    return json::TypeError(error, json::Path{"", "error"}, "object");
  }
  std::optional<json::RawValue> code = error.FindFold("code");
  if (code && !code->IsNull()) {
    if (code->GetKind() != json::Value::Kind::kNumber) {
      return json::TypeError(*code, json::Path{"error", "code"}, "int64");
    }
    if (Error err = json::NumberToInt64(code->NumberText()).Err) {
      return Wrap("failed to unmarshal error code: ", err);
    }
  }
  std::optional<json::RawValue> message = error.FindFold("message");
  if (message && !message->IsNull() && message->GetKind() != json::Value::Kind::kString) {
    return json::TypeError(*message, json::Path{"error", "message"}, "string");
  }
  return Error();
}

// The id of a response: a whole number (0 when missing or null) or a string.
struct ResponseID {
  uint64_t Number = 0;
  std::optional<std::string> Str;
};

// Checks a message classified as a response, by its members "error" and
// "id", and reads its id.
Result<ResponseID> CheckResponse(const std::optional<json::RawValue>& error,
                                 const std::optional<json::RawValue>& id) {
  if (error && !error->IsNull()) {
    if (Error err = CheckResponseError(*error)) return {ResponseID(), err};
  }
  ResponseID out;
  if (!id || id->IsNull()) return {out, Error()};
  switch (id->GetKind()) {
    case json::Value::Kind::kNumber: {
      auto [n, err] = json::NumberToUint64(id->NumberText());
      if (err) return {ResponseID(), Wrap("failed to unmarshal ID: ", err)};
      out.Number = n;
      return {out, Error()};
    }
    case json::Value::Kind::kString:
      out.Str = id->StringValue();
      return {std::move(out), Error()};
    default:
      return {ResponseID(),
              Error::New("unexpected ID type: " + std::string(json::KindName(id->GetKind())))};
  }
}

// Reads an error object that CheckResponseError accepted.
RPCError ReadErrorObject(json::RawValue obj) {
  RPCError e;
  if (auto code = obj.FindFold("code"); code && !code->IsNull()) {
    // CheckResponseError has read this number as a whole one: no fallback is used.
    e.Code = json::NumberToInt64(code->NumberText()).ValueOrFallback();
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

// Request or response, by the members "method", "result" and "error" matched
// without regard to letter case. Batches (arrays) always fail.
Result<MessageType> Classify(json::RawValue v) {
  switch (v.GetKind()) {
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

// Reads a message classified as a request, by exact member names. `v` lies
// inside `body`, which the params keep when they are most of it.
Result<RPCRequest> ReadRequest(json::RawValue v, const std::shared_ptr<const std::string>& body) {
  RPCRequest req;
  std::optional<json::RawValue> method = v.Find("method");
  if (!method || method->GetKind() != json::Value::Kind::kString) {
    return {RPCRequest(), Error::New("missing method field")};
  }
  req.Method = method->StringValue();
  if (std::optional<json::RawValue> params = v.Find("params")) {
    std::string_view text = params->Text();
    // Params that are most of the body stay inside it; smaller ones are
    // copied out, so that the body is freed as soon as the request is read
    // (an id as long as the body is then not held twice while it is echoed).
    if (text.size() > body->size() / 2) {
      req.Params =
          json::RawMessage(body, static_cast<size_t>(text.data() - body->data()), text.size());
    } else {
      req.Params = json::RawMessage(std::string(text));
    }
  }
  std::optional<json::RawValue> id = v.Find("id");
  if (!id || id->IsNull()) {
    req.IsNotification = true;
    return {std::move(req), Error()};
  }
  switch (id->GetKind()) {
    case json::Value::Kind::kNumber: {
      auto [n, err] = json::NumberToInt64(id->NumberText());
      if (err) return {RPCRequest(), Wrap("failed to unmarshal ID: ", err)};
      req.ID = RPCID::Number(n);
      break;
    }
    case json::Value::Kind::kString:
      req.ID = RPCID::String(id->StringValue());
      break;
    default:
      return {RPCRequest(),
              Error::New("unexpected ID type: " + std::string(json::KindName(id->GetKind())))};
  }
  return {std::move(req), Error()};
}

Result<std::string> ReadResponseID(json::RawValue v) {
  auto [error, idMember] = v.FindFoldEach({"error", "id"});
  auto [id, err] = CheckResponse(error, idMember);
  if (err) return {std::string(), err};
  return {id.Str ? strutil::Quote(*id.Str) : std::to_string(id.Number), Error()};
}

Result<Reply> ReadReply(json::RawValue v) {
  auto [error, idMember, result] = v.FindFoldEach({"error", "id", "result"});
  auto [id, err] = CheckResponse(error, idMember);
  if (err) return {Reply(), err};
  Reply r;
  if (!id.Str) r.ID = id.Number;
  if (error && !error->IsNull()) r.Error = ReadErrorObject(*error);
  r.Result = "null";
  if (result) r.Result = json::StripSpace(result->Text());
  return {std::move(r), Error()};
}

bool IsEndOfInput(const Error& err) {
  return err.Is(ErrEndOfStream()) || err.Is(json::ErrUnexpectedEnd());
}

Result<Message> ReadMessage(std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  auto [value, err] = json::ParseRaw(*shared);
  if (err) return {Message(), err};
  auto [type, cerr] = Classify(value);
  if (cerr) return {Message(), cerr};
  Message msg;
  msg.Type = type;
  if (type == MessageType::kRequest) {
    auto [req, rerr] = ReadRequest(value, shared);
    if (rerr) return {Message(), rerr};
    msg.Request = std::move(req);
  } else {
    auto [id, rerr] = ReadResponseID(value);
    if (rerr) return {Message(), rerr};
    msg.ResponseID = std::move(id);
  }
  return {std::move(msg), Error()};
}

void Encode(json::Writer& w, const RPCID& id) {
  if (id.IsString()) {
    w.String(id.Str());
  } else {
    w.Int(id.Number());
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
  explicit RPCErrorDetail(RPCError e) : Error(std::move(e)) {}
  std::string Message() const override { return Error.Message; }
  const RPCError Error;
};

Result<std::string> Finish(json::Writer& w) {
  if (w.Err()) return {std::string(), w.Err()};
  return {w.Take(), Error()};
}

}  // namespace

Error MakeError(RPCError e) { return Error(std::make_shared<RPCErrorDetail>(std::move(e))); }

const RPCError* AsRPCError(const Error& err) {
  const RPCErrorDetail* d = err.As<RPCErrorDetail>();
  return d != nullptr ? &d->Error : nullptr;
}

namespace {

// The members of a call before its params. A notification's envelope is a
// mapping, so its members stand in byte order of their names; a request
// (sent by the server side) carries its id after the version.
void BeginCall(json::Writer& w, std::optional<uint64_t> id, std::string_view method) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  if (id) {
    w.Key("id");
    w.Uint(*id);
  }
  w.Key("method");
  w.String(method);
}

Result<std::string> EncodeCall(std::optional<uint64_t> id, std::string_view method,
                               const json::Any& params) {
  json::Writer w;
  BeginCall(w, id, method);
  if (params.has_value()) {
    w.Key("params");
    params.EncodeTo(w);
  }
  w.EndObject();
  return Finish(w);
}

}  // namespace

Result<std::string> EncodeNotification(std::string_view method, const json::Any& params) {
  return EncodeCall(std::nullopt, method, params);
}

Result<std::string> EncodeRequest(uint64_t id, std::string_view method, const json::Any& params) {
  return EncodeCall(id, method, params);
}

std::string EncodeRequestBeforeParams(uint64_t id, std::string_view method) {
  json::Writer w;
  BeginCall(w, id, method);
  w.Key("params");
  return w.Take();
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
