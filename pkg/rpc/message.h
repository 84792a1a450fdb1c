// The JSON side of the wire: how a frame body is classified and read, and the
// exact JSON of every message the agent sends.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/conn.h"

namespace opsagent::rpc {

enum class MessageType { kRequest, kResponse };

// One message read from a frame body.
struct Message {
  MessageType type = MessageType::kRequest;
  RPCRequest request;      // for a request or notification
  std::string responseID;  // for a response: its id as logged, 12 or "a7" (quoted)
};

// Decodes one JSON value from the start of `body` (bytes after it are
// dropped), classifies it and reads it. Fails with an error that
// IsEndOfInput() when the body ends before the value is complete; with the
// JSON reader's message for malformed JSON; and with the reason for a batch,
// an unclassifiable message, a bad id or a bad "method".
Result<Message> ReadMessage(std::string_view body);

// Request or response, by the members "method", "result" and "error" matched
// without regard to letter case. Batches (arrays) always fail.
Result<MessageType> Classify(const json::Value& v);

// Reads a message classified as a request, by exact member names.
Result<RPCRequest> ReadRequest(const json::Value& v);

// Checks a message classified as a response (members matched like the
// classifier matches them) and returns its id as logged.
Result<std::string> ReadResponseID(const json::Value& v);

// Bodies of the messages the agent sends, compact JSON without a line feed.
// Each fails, with the writer's error, when a value cannot be encoded.
Result<std::string> EncodeNotification(std::string_view method, const json::Any& params);
Result<std::string> EncodeResult(const RPCID& id, const json::Any& result);
Result<std::string> EncodeError(const RPCID& id, const RPCError& err);

}  // namespace opsagent::rpc
