// The values of the wire and their JSON: request ids, incoming requests,
// error objects, how a frame body is classified and read, and the exact JSON
// of every message the agent sends. Nothing here knows of connections or
// threads; the connection (conn.h) is built on top.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/raw.h"
#include "pkg/json/writer.h"

namespace opsagent::rpc {

// A request id: a signed 64-bit number or a string; the kind is remembered.
class RPCID {
 public:
  RPCID() = default;  // the number 0
  static RPCID Number(int64_t n) { return RPCID(n, std::string(), false); }
  static RPCID String(std::string s) { return RPCID(0, std::move(s), true); }

  bool IsString() const { return isString; }
  int64_t Number() const { return num; }
  const std::string& Str() const { return str; }

  friend bool operator==(const RPCID&, const RPCID&) = default;

 private:
  RPCID(int64_t n, std::string s, bool text) : num(n), str(std::move(s)), isString(text) {}
  int64_t num = 0;
  std::string str;
  bool isString = false;
};

// Writes the id as a JSON number or string.
void Encode(json::Writer& w, const RPCID& id);

// One incoming request or notification as handlers see it.
struct RPCRequest {
  std::string Method;
  // Absent only when the message has no "params" member; otherwise the
  // member's value as it was written (the text null for a null), which
  // shares the body of the message. Its Compact() form has no white space,
  // object members in ascending byte order and the last value of a repeated
  // name; handlers read it by its JSON meaning only.
  std::optional<json::RawMessage> Params;
  RPCID ID;  // the number 0 for a notification
  bool IsNotification = false;
};

// A JSON-RPC error object. MakeError turns it into an Error whose text is
// Message, so that handlers can return it as their failure.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;  // compact JSON text; written only when present
};

Error MakeError(RPCError e);
// The error object when `err` itself (not an error wrapping it) is one.
const RPCError* AsRPCError(const Error& err);
void Encode(json::Writer& w, const RPCError& e);

enum class MessageType { kRequest, kResponse };

// One message read from a frame body.
struct Message {
  MessageType Type = MessageType::kRequest;
  RPCRequest Request;      // for a request or notification
  std::string ResponseID;  // for a response: its id as logged, 12 or "a7" (quoted)
};

// Checks one JSON value at the start of `body` (bytes after it are
// dropped), classifies it as a request or a response by the members
// "method", "result" and "error" (matched without regard to letter case), and
// reads it: a request by exact member names, a response only for its id.
// Nothing is decoded but the members that decide: the params stay as written
// inside the body, which the request keeps (and frees with its last copy).
// Fails with an error that IsEndOfInput() when the body ends before the
// value is complete; with the JSON reader's message for malformed JSON; and
// with the reason for a batch, an unclassifiable message, a bad id or a bad
// "method".
Result<Message> ReadMessage(std::string body);

// The steps of ReadMessage, for a peer that serves responses too. `v` is
// the value read from the start of `body` (json::ParseRaw).
// Request or response, by the members "method", "result" and "error" matched
// without regard to letter case. Batches (arrays) always fail.
Result<MessageType> Classify(json::RawValue v);
// Reads a message classified as a request, by exact member names; its params
// keep `body` alive.
Result<RPCRequest> ReadRequest(json::RawValue v, const std::shared_ptr<const std::string>& body);
// Checks a message classified as a response (members matched like the
// classifier matches them) and returns its id as logged.
Result<std::string> ReadResponseID(json::RawValue v);

// A response as the side that sends requests reads it.
struct Reply {
  // The id the response carries: requests from this side are numbered, so
  // a string id matches none and is kept as absent; a missing or null id
  // is 0.
  std::optional<uint64_t> ID;
  // The "result" member's JSON text as received, with the white space
  // between tokens removed; "null" when the member is absent.
  std::string Result;
  // The error object, when the peer answered with one.
  std::optional<RPCError> Error;
};

// Reads a message classified as a response. It fails where ReadResponseID
// fails, for the same reasons: an id that is neither a whole number from 0
// to 2^64-1 nor a string, an "error" that is not an object, a "code" that is
// not an integer or a "message" that is not a string.
Result<Reply> ReadReply(json::RawValue v);

// True for the causes that end a connection without a log line: the end of
// the stream while reading a frame (ErrEndOfStream of frame.h) and a body
// whose declared length ended before its JSON value was complete.
bool IsEndOfInput(const Error& err);

// Bodies of the messages the agent sends, compact JSON without a line feed.
// Each fails, with the writer's error, when a value cannot be encoded.
Result<std::string> EncodeNotification(std::string_view method, const json::Any& params);
// A request with a numeric id, as the server side sends it.
Result<std::string> EncodeRequest(uint64_t id, std::string_view method, const json::Any& params);
// The text EncodeRequest writes before the params' text (up to and with
// `"params":`), and the text after it: for a sender that writes the params
// from where they already are, EncodeRequest's exact bytes.
std::string EncodeRequestBeforeParams(uint64_t id, std::string_view method);
inline constexpr std::string_view kRequestAfterParams = "}";
Result<std::string> EncodeResult(const RPCID& id, const json::Any& result);
Result<std::string> EncodeError(const RPCID& id, const RPCError& err);

}  // namespace opsagent::rpc
