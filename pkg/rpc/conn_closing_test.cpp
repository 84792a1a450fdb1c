// Every way a stream can end the connection, one connection per row: whether
// it closes, the one log line or none, and that nothing is written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/rpc/conn_fixture.h"
#include "pkg/testing/row_name.h"

namespace opsagent::rpc {
namespace {

using testing::Frame;
using testing::kWait;

// One row per way a stream can end the connection.
struct ClosingCase {
  // Row label, printed by PrintTo in failure output.
  const char* Name;
  // Raw bytes written to the connection; rows about bodies wrap the body in valid framing with
  // Frame, so only the body is at fault.
  std::string Input;
  bool PeerCloses;   // the test shuts its writing side after the input
  std::string Line;  // the one log line, or "" for none
};

// Lets gtest print a failing row as its Name instead of dumping the struct, which for the long
// header row would be 70000 characters.
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.Name; }

// CloseWith skips the log line only for an end-of-input cause, so the rows without a line expect a
// body that stops inside its declared length, such as the ten bytes {"method": or two blanks, to
// be reported like a stream that ends. Every other row logs exactly one line, the reader's error
// after "protocol error: ". The limits in the messages, 67108864 bytes of body and 65536 of header
// line, are the ones the fixture's connection reads within.
const ClosingCase kClosingCases[] = {
    // The peer closes the connection, between messages or within one.
    {"peer closes between messages", "", true, ""},
    {"peer closes in a header", "Content-Len", true, ""},
    {"peer closes after a CR", "Content-Length: 9\r", true, ""},
    {"peer closes in a body", "Content-Length: 20\r\n\r\n{\"method\"", true, ""},
    // The declared length ends before the JSON value is complete.
    {"value longer than the length", "Content-Length: 10\r\n\r\n{\"method\":\"ping\"}", false, ""},
    {"blank body", "Content-Length: 2\r\n\r\n  ", false, ""},
    // Framing.
    {"CR without LF", "Content-Length: 2\rX", false, "protocol error: line endings must be \\r\\n"},
    {"no length line", "Content-Type: text/plain\r\n\r\n{}", false,
     "protocol error: no Content-Length header found"},
    {"zero length", "Content-Length: 0\r\n\r\n{}", false,
     "protocol error: no Content-Length header found"},
    {"lower-case length line alone", "content-length: 2\r\n\r\n{}", false,
     "protocol error: no Content-Length header found"},
    {"LF-only header lines", "Content-Type: a\nContent-Length: 2\r\n\r\n{}", false,
     "protocol error: no Content-Length header found"},
    {"negative length", "Content-Length: -5\r\n\r\n{}", false,
     "protocol error: invalid Content-Length \"-5\": not a decimal number"},
    {"signed length", "Content-Length: +2\r\n\r\n{}", false,
     "protocol error: invalid Content-Length \"+2\": not a decimal number"},
    {"length not a number", "Content-Length: abc\r\n\r\n{}", false,
     "protocol error: invalid Content-Length \"abc\": not a decimal number"},
    {"length above 32 bits", "Content-Length: 4294967296\r\n\r\n{}", false,
     "protocol error: invalid Content-Length \"4294967296\": out of range"},
    {"length above the body limit", "Content-Length: 70000000\r\n\r\n{}", false,
     "protocol error: Content-Length 70000000 exceeds the limit of 67108864 bytes"},
    {"header line above the limit", "X-Long: " + std::string(70000, 'x'), false,
     "protocol error: header line longer than 65536 bytes"},
    // Bodies.
    {"body not JSON", Frame("{x}"), false,
     "protocol error: json: invalid character 'x' looking for beginning of object key string at "
     "offset 1"},
    {"empty batch", Frame("[]"), false, "protocol error: invalid empty batch"},
    {"batch with a bare value", Frame(R"([{"method":"a"},1])"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"batch with an unclassifiable element", Frame(R"([{"id":1}])"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"mixed batch", Frame(R"([{"method":"a","id":1},{"id":1,"result":2}])"), false,
     "protocol error: batch message type mismatch (must be all requests or all responses)"},
    {"batch of requests", Frame(R"([{"method":"ping","id":1}])"), false,
     "protocol error: json: cannot decode array into value of type message"},
    {"batch of responses", Frame(R"([{"id":1,"result":2},{"id":2,"error":{}}])"), false,
     "protocol error: json: cannot decode array into value of type message"},
    {"method and result", Frame(R"({"method":"ping","id":1,"result":null})"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"method and error", Frame(R"({"method":"ping","id":1,"error":{"code":1}})"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"result in other case", Frame(R"({"method":"ping","id":1,"ReSuLt":0})"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"neither", Frame(R"({"id":1,"error":null})"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"null method only", Frame(R"({"method":null,"id":1})"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"empty object", Frame("{}"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"null", Frame("null"), false,
     "protocol error: unable to determine message type (request or response)"},
    {"number", Frame("42"), false,
     "protocol error: json: cannot decode number 42 into value of type message"},
    {"string", Frame(R"("ping")"), false,
     "protocol error: json: cannot decode string into value of type message"},
    {"true", Frame("true"), false,
     "protocol error: json: cannot decode bool into value of type message"},
    {"method a number", Frame(R"({"method":5,"id":1})"), false,
     "protocol error: json: cannot decode number 5 into field method of type string"},
    {"method in other case only", Frame(R"({"Method":"ping","id":1})"), false,
     "protocol error: missing method field"},
    // Request ids.
    {"id with a fraction", Frame(R"({"method":"ping","id":1.5})"), false,
     "protocol error: failed to unmarshal ID: json: number 1.5 is not an integer"},
    {"id with an exponent", Frame(R"({"method":"ping","id":1e3})"), false,
     "protocol error: failed to unmarshal ID: json: number 1e3 is not an integer"},
    {"id above int64", Frame(R"({"method":"ping","id":9223372036854775808})"), false,
     "protocol error: failed to unmarshal ID: json: number 9223372036854775808 is out of range for "
     "int64"},
    {"id below int64", Frame(R"({"method":"ping","id":-9223372036854775809})"), false,
     "protocol error: failed to unmarshal ID: json: number -9223372036854775809 is out of range "
     "for int64"},
    {"id true", Frame(R"({"method":"ping","id":true})"), false,
     "protocol error: unexpected ID type: bool"},
    {"id object", Frame(R"({"method":"ping","id":{}})"), false,
     "protocol error: unexpected ID type: object"},
    {"id array", Frame(R"({"method":"ping","id":[1]})"), false,
     "protocol error: unexpected ID type: array"},
    // Responses that cannot be read.
    {"response id negative", Frame(R"({"id":-1,"result":1})"), false,
     "protocol error: failed to unmarshal ID: json: number -1 is out of range for uint64"},
    {"response id fraction", Frame(R"({"id":0.5,"result":1})"), false,
     "protocol error: failed to unmarshal ID: json: number 0.5 is not an integer"},
    {"response id bool", Frame(R"({"id":false,"result":1})"), false,
     "protocol error: unexpected ID type: bool"},
    {"response error not an object", Frame(R"({"id":1,"error":"bad"})"), false,
     "protocol error: json: cannot decode string into field error of type object"},
    {"response error code not an integer", Frame(R"({"id":1,"error":{"code":"x","message":"m"}})"),
     false, "protocol error: json: cannot decode string into field error.code of type int64"},
    {"response error code a fraction", Frame(R"({"id":1,"error":{"code":1.5,"message":"m"}})"),
     false, "protocol error: failed to unmarshal error code: json: number 1.5 is not an integer"},
    {"response error message not a string", Frame(R"({"id":1,"error":{"code":1,"message":2}})"),
     false, "protocol error: json: cannot decode number 2 into field error.message of type string"},
};

// The ConnTest fixture supplies the peer end of the stream, the connection under test, its handler
// and the captured log; gtest builds a fresh fixture for each row, so each row gets its own
// connection.
class ClosingTest : public ConnTest, public ::testing::WithParamInterface<ClosingCase> {};

// A passing row closes the connection by itself, logs at most its one expected line, hands no
// message to the handler and writes nothing back.
TEST_P(ClosingTest, EndsTheConnection) {
  const ClosingCase& c = GetParam();
  peer.Write(c.Input);
  // Shutting only the writing side gives the reader end of input while the peer can still read
  // whatever the connection might send back; rows with PeerCloses false must close from their
  // bytes alone.
  if (c.PeerCloses) peer.ShutdownWrite();
  // Disconnected fires inside the closing sequence, before the stream is shut down; the ASSERT
  // stops the row if it never fires within kWait, so the checks below never run against a live
  // connection.
  ASSERT_TRUE(conn->Disconnected().WaitFor(kWait));
  // An empty result covers both failures the message names: bytes written back, such as an error
  // response to a row that carried an id, and a stream left open.
  EXPECT_EQ(peer.ReadToEnd(), "") << "the connection wrote or did not shut down";
  std::vector<std::string> want;
  // A row with Line "" wants no log lines at all, not one empty line.
  if (!c.Line.empty()) want.push_back(c.Line);
  EXPECT_EQ(log.Lines(), want);
  EXPECT_TRUE(log.Records().empty());
  // Even rows whose body holds a well-formed request with an id, like the batch of one ping, must
  // not reach Handle, because the reader closes on the message-reading error before any dispatch.
  EXPECT_TRUE(handler->Requests().empty());
  // The reader's CloseWith already set the closed flag, so this Close is a later call and returns
  // ErrConnectionClosed rather than the outcome of a shutdown.
  EXPECT_TRUE(conn->Close().Is(ErrConnectionClosed()));
}

// Each row becomes one instance of EndsTheConnection, named through testing::RowNames().
INSTANTIATE_TEST_SUITE_P(FailureTable, ClosingTest, ::testing::ValuesIn(kClosingCases),
                         testing::RowNames());

}  // namespace
}  // namespace opsagent::rpc
