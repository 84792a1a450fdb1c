#include "cli/client/handler/process/process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string_view>

#include "cli/client/handler/handler.h"
#include "cli/client/handler/process/answer.h"
#include "cli/client/handler/process/text.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::handler::process {
namespace {

constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kInternalError = -32603;

Error RPCFailure(int64_t code, std::string message) {
  return rpc::MakeError(rpc::RPCError{code, std::move(message), std::nullopt});
}

// The name of a process whose system name is empty: the executable's last
// path element, else that of the command line's first field, else "".
std::string FallbackName(ProcessInterface& p, const std::string& cmdline) {
  auto [exe, err] = p.Exe();
  if (!err && !exe.empty()) return std::string(strutil::PathBase(exe));
  if (!cmdline.empty()) {
    std::vector<std::string_view> fields = Fields(cmdline);
    if (!fields.empty()) return std::string(strutil::PathBase(fields[0]));
  }
  return "";
}

// A rule's name is lowered once per scan, not once per process.
struct LoweredRule {
  std::string ProcessName;
  const std::string& ArgKeyword;
};

bool Selected(int32_t pid, const std::string& name, const std::string& cmdline,
              const protocol::ScanRule& rule, const std::vector<LoweredRule>& rules) {
  for (int32_t want : rule.PIDs) {
    if (want == pid) return true;
  }
  std::string lowerName;
  bool lowered = false;
  for (const LoweredRule& r : rules) {
    if (!r.ProcessName.empty()) {
      if (!lowered) {
        lowerName = ToLower(name);
        lowered = true;
      }
      if (lowerName.find(r.ProcessName) == std::string::npos) continue;
    }
    if (!r.ArgKeyword.empty() && cmdline.find(r.ArgKeyword) == std::string::npos) continue;
    return true;
  }
  return false;
}

protocol::ProcessInfo Describe(ProcessInterface& p, int32_t pid, std::string name,
                               std::string cmdline, const std::string& hostIP) {
  protocol::ProcessInfo info;
  info.PID = pid;
  info.Name = std::move(name);
  info.Cmdline = std::move(cmdline);
  // A figure that cannot be read is reported as its fallback, never as an
  // error of the scan.
  info.CPUPercent = p.CPUPercent().ValueOrFallback();
  info.MemoryPercent = p.MemoryPercent().ValueOrFallback();
  std::vector<std::string> status = p.Status().ValueOrFallback();
  info.CreateTime = p.CreateTime().ValueOrFallback();
  for (procfs::ProcessSocket& s : p.Connections().ValueOrFallback()) {
    if (!info.Connections) info.Connections.emplace();
    info.Connections->push_back(protocol::ConnectionInfo{
        s.Fd, s.Family, s.Type, protocol::Addr{hostIP, s.Laddr.Port},
        protocol::Addr{std::move(s.Raddr.IP), s.Raddr.Port}, std::move(s.Status)});
  }
  for (size_t i = 0; i < status.size(); ++i) {
    if (i > 0) info.Status += ',';
    info.Status += status[i];
  }
  return info;
}

// Steps 3 to 5 of a scan: looks the host address up, lists the processes and
// hands the record of each selected one to `add`, in list order.
// The request is taken whole: each name rule is lowered where it stands.
template <typename Add>
Error ScanInto(protocol::ScanRequest req, const Add& add) {
  auto [hostIP, ipErr] = GetLocalIP();
  if (ipErr) return RPCFailure(kInternalError, "failed to get local IP: " + ipErr.Message());
  auto [procs, listErr] = GetProcesses();
  if (listErr) return RPCFailure(kInternalError, "failed to get processes: " + listErr.Message());
  const protocol::ScanRule& rule = req.Rule;
  std::vector<LoweredRule> rules;
  rules.reserve(rule.Processes.size());
  for (protocol::ProcessRule& r : req.Rule.Processes) {
    LowerInPlace(r.ProcessName);
    rules.push_back(LoweredRule{std::move(r.ProcessName), r.ArgKeyword});
  }
  for (const std::unique_ptr<ProcessInterface>& p : procs) {
    int32_t pid = p->GetPid();
    // Texts that cannot be read are used as their fallbacks ("").
    std::string name = p->Name().ValueOrFallback();
    std::string cmdline = p->Cmdline().ValueOrFallback();
    if (name.empty()) name = FallbackName(*p, cmdline);
    if (!Selected(pid, name, cmdline, rule, rules)) continue;
    add(Describe(*p, pid, std::move(name), std::move(cmdline), hostIP));
  }
  return Error();
}

}  // namespace

Result<protocol::ScanResponse> Scan(const protocol::ScanRequest& req) {
  protocol::ScanResponse resp;
  Error err = ScanInto(req, [&resp](protocol::ProcessInfo&& info) {
    if (!resp.Processes) resp.Processes.emplace();
    resp.Processes->push_back(std::move(info));
  });
  if (err) return {protocol::ScanResponse(), err};
  return {std::move(resp), Error()};
}

Result<protocol::ScanRequest> DecodeScanParams(const std::optional<json::RawMessage>& params) {
  if (!params) return {protocol::ScanRequest(), RPCFailure(kInvalidParams, "params is required")};
  auto [req, err] = protocol::ParseScanRequest(*params);
  if (err) return {protocol::ScanRequest(), RPCFailure(kInvalidParams, err.Message())};
  return {std::move(req), Error()};
}

Result<json::Any> HandleScan(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest& req) {
  auto [scanReq, err] = DecodeScanParams(req.Params);
  if (err) return {json::Any(), err};
  // Each record is encoded as soon as it is made: no list of them is kept.
  ScanAnswer answer;
  Error scanErr =
      ScanInto(std::move(scanReq), [&answer](protocol::ProcessInfo&& info) { answer.Add(info); });
  if (scanErr) return {json::Any(), scanErr};
#if defined(__GLIBC__)
  // The scan's process list is gone: its pages go back to the system before
  // the answer is copied into its message.
  ::malloc_trim(0);
#endif
  return {json::Any(std::move(answer)), Error()};
}

}  // namespace opsagent::handler::process
