/*
 * Turns an agents.call into a checked Request, and each agent's reply into a control::Answer.
 * PrepareRequest refuses unknown methods, filters on the wrong method or out of range, and scan
 * params that do not decode, and it writes scan params again from their decoded form. MakeAnswer
 * passes on a transport failure or an agent error as it came. Any other result goes through
 * Reencode, which parses it strictly for its method, filters scan processes with ApplyFilter and
 * writes it again. ParseRemote, Listens and TalksTo do the filter's matching, and remote addresses
 * are compared in CanonicalIP's form on both sides.
 */
#include "server/core/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "pkg/json/raw.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/strutil/strutil.h"
#include "server/core/labels.h"

namespace opsagent::server {
namespace {

// The code MakeAnswer gives when a result does not have its method's shape.
constexpr int64_t kInternalError = -32603;
constexpr std::string_view kPing = "ping";
constexpr std::string_view kOSInfo = "system.os_info";
constexpr std::string_view kScan = "process.scan";

// An address in its canonical text form; `ip` itself when it is none.
std::string CanonicalIP(const std::string& ip) {
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  // Any colon picks IPv6, so "0:0::1" goes through AF_INET6 and comes back as "::1"; text that
  // parses as neither family is returned unchanged and compared as written.
  int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, ip.c_str(), buf) != 1) return ip;
  return ::inet_ntop(family, buf, out, sizeof out) != nullptr ? std::string(out) : ip;
}

struct Remote {
  std::string IP;  // canonical
  // When empty, any remote port matches; when set, even to 0, it must equal the connection's port.
  std::optional<uint32_t> Port;
};

// "ADDR", "ADDR:PORT", "[V6]" or "[V6]:PORT"; an address with several
// colons and no brackets is an IPv6 address without a port.
Result<Remote> ParseRemote(std::string_view text) {
  auto bad = [&](const char* why) {
    return Result<Remote>{Remote(),
                          Error::New("filter remote " + strutil::Quote(text) + ": " + why)};
  };
  // port stays empty unless a colon splits it off, so a bare address or an unbracketed IPv6
  // address gives no port. For "[::1]:6379" the host is "::1", rest is ":6379" and port is "6379".
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == text.npos) return bad("missing ']'");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad("text after ']'");
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return bad("missing port");
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return bad("missing port");
  }
  if (host.empty()) return bad("missing address");
  Remote r{CanonicalIP(std::string(host)), std::nullopt};
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      // n is checked after each digit, so it never gets past 655359 before failing; "99999" fails
      // at its fifth digit, because 99999 > 65535.
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
        return bad("invalid port");
      }
    }
    r.Port = n;
  }
  return {std::move(r), Error()};
}

// Only sockets in LISTEN state count, matched on their local port; a process with no connection
// list never matches.
bool Listens(const protocol::ProcessInfo& p, uint32_t port) {
  if (!p.Connections) return false;
  return std::any_of(p.Connections->begin(), p.Connections->end(), [port](const auto& c) {
    return c.Status == "LISTEN" && c.Laddr.Port == port;
  });
}

bool TalksTo(const protocol::ProcessInfo& p, const Remote& r) {
  if (!p.Connections) return false;
  return std::any_of(p.Connections->begin(), p.Connections->end(), [&r](const auto& c) {
    // The connection's address is canonicalized as well, so "0:0::1" in the filter matches a peer
    // reported as "::1".
    return CanonicalIP(c.Raddr.IP) == r.IP && (!r.Port || c.Raddr.Port == *r.Port);
  });
}

// `record` written; `expected`, the size of the text it was read from, is
// room reserved up front (the text lives only until it is wrapped for the
// caller, so a filtered record's unused room goes with it).
template <typename T>
Result<std::string> Written(const T& record, size_t expected = 0) {
  json::Writer w;
  w.Reserve(expected);
  Encode(w, record);
  if (w.Err()) return {std::string(), w.Err()};
  return {w.Take(), Error()};
}

// Longest part of an odd result quoted in the error answer.
constexpr size_t kQuotedResult = 64;

// The result, checked for its method's shape and written anew from its
// decoded values.
Result<std::string> Reencode(const Request& req, const std::string& result) {
  if (req.Method == kOSInfo) {
    auto [os, err] = ReadOSInfo(result);
    if (err) return {std::string(), err};
    return Written(os);
  }
  if (req.Method == kScan) {
    // The filter runs on the decoded processes before writing, so the processes it drops never
    // reach the caller.
    auto [scan, err] = protocol::ParseScanResponseStrict(result);
    if (err) return {std::string(), err};
    ApplyFilter(req.Filter, scan);
    return Written(scan, result.size());
  }
  // ParseRawAll takes the whole text, so surrounding whitespace, as in ' "pong" ', passes. Any
  // other value is quoted back, clipped to kQuotedResult characters.
  auto [value, err] = json::ParseRawAll(result);
  if (err) return {std::string(), err};
  if (value.GetKind() != json::Value::Kind::kString || value.StringValue() != "pong") {
    return {std::string(), Error::New(Clip(value.Text(), kQuotedResult) + ", not \"pong\"")};
  }
  // The answer is this fixed literal, not the agent's bytes.
  return {"\"pong\"", Error()};
}

}  // namespace

Result<protocol::OSInfoResponse> ReadOSInfo(std::string_view result) {
  auto [os, err] = protocol::ParseOSInfoResponseStrict(result);
  if (err) return {protocol::OSInfoResponse(), err};
  // A count of zero or below fails even after the strict parse has succeeded.
  if (os.CPUs < 1) {
    return {protocol::OSInfoResponse(),
            Error::New("cpus is " + std::to_string(os.CPUs) + " (an agent has 1 CPU or more)")};
  }
  return {std::move(os), Error()};
}

Result<Request> PrepareRequest(const control::CallParams& p) {
  auto fail = [](std::string why) { return Result<Request>{Request(), Error::New(why)}; };
  Request req{p.Method, p.Params, p.Filter};
  // The method is checked first, so an unknown method that also has a filter is reported for its
  // method.
  if (p.Method != kPing && p.Method != kOSInfo && p.Method != kScan) {
    return fail("unknown method " + strutil::Quote(p.Method) +
                ": ping, system.os_info or process.scan");
  }
  bool filtered = p.Filter.ListeningPort || !p.Filter.Remote.empty();
  if (filtered && p.Method != kScan) return fail("a filter applies to process.scan only");
  // A port of 0 or above 65535 fails here, so Listens is only asked about ports in range.
  if (p.Filter.ListeningPort && (*p.Filter.ListeningPort == 0 || *p.Filter.ListeningPort > 65535)) {
    return fail("filter listening " + std::to_string(*p.Filter.ListeningPort) +
                ": a port is from 1 to 65535");
  }
  if (!p.Filter.Remote.empty()) {
    // Only ParseRemote's error is used here; the Request keeps the filter text, and ApplyFilter
    // parses it again.
    if (Error err = ParseRemote(p.Filter.Remote).Err) return fail(err.Message());
  }
  if (p.Method == kScan && p.Params) {
    auto [scan, err] = protocol::ParseScanRequest(json::RawMessage(*p.Params));
    if (err) return fail("params: " + err.Message());
    // Keys the ScanRequest does not have drop out: {"rule":...,"x":1} reaches the agent without
    // "x". Params for ping and system.os_info stay as given.
    req.Params = Written(scan).Value;  // plain fields: it always encodes
  }
  return {std::move(req), Error()};
}

void ApplyFilter(const control::ScanFilter& filter, protocol::ScanResponse& scan) {
  // When there are no processes, or no filter is set, the scan is left untouched.
  if (!scan.Processes || (!filter.ListeningPort && filter.Remote.empty())) return;
  Remote remote;
  // The value is taken without its error; PrepareRequest is where a malformed remote is refused.
  if (!filter.Remote.empty()) remote = ParseRemote(filter.Remote).Value;
  std::erase_if(*scan.Processes, [&](const protocol::ProcessInfo& p) {
    // When both filters are set, a process must pass both; failing either one erases it.
    if (filter.ListeningPort && !Listens(p, *filter.ListeningPort)) return true;
    return !filter.Remote.empty() && !TalksTo(p, remote);
  });
}

control::Answer MakeAnswer(const Request& req, int64_t id, const std::string& host,
                           const Result<rpc::Reply>& r) {
  control::Answer a;
  a.ID = id;
  a.Host = host;
  // Precedence is disconnection, then the agent's own error passed on unchanged, and only then the
  // checked result.
  if (r.Err) {
    a.Disconnected = r.Err.Message();
    return a;
  }
  if (r.Value.Error) {
    a.ErrorCode = r.Value.Error->Code;
    a.ErrorMessage = r.Value.Error->Message;
    return a;
  }
  auto [text, err] = Reencode(req, r.Value.Result);
  if (err) {
    a.ErrorCode = kInternalError;
    a.ErrorMessage = "unexpected result: " + err.Message();
    return a;
  }
  a.Result = std::move(text);
  return a;
}

}  // namespace opsagent::server
