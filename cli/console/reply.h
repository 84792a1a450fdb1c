// Reading the responses an agent sends to the console's requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/raw.h"
#include "pkg/rpc/message.h"

namespace opsagent::console {

// What an agent answered to one request.
struct Reply {
  // The id the response carries: the console numbers its requests, so a
  // string id (which it never sends) matches nothing and is kept as absent.
  std::optional<uint64_t> ID;
  // The "result" member's JSON text as received, with the white space
  // between tokens removed; "null" when the member is absent.
  std::string Result;
  // The error object, when the agent answered with one.
  std::optional<rpc::RPCError> Error;
};

// Reads a frame body already classified as a response (`v` is its value as
// json::ParseRaw read it). Fails like the agent's own reader fails on a bad
// response: an id that is neither a whole number from 0 to 2^64-1 nor a
// string, an "error" that is not an object, a "code" that is not an integer
// or a "message" that is not a string.
Result<Reply> ReadReply(json::RawValue v);

// The text of the member `name` of the JSON object at the start of `text`,
// which must be valid JSON (it was decoded before). Where the name repeats,
// the last occurrence counts, as it does for the decoded value. Absent when
// there is no such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

// `text` without the white space between tokens; strings stay as they are.
std::string StripSpace(std::string_view text);

}  // namespace opsagent::console
