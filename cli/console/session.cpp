#include "cli/console/session.h"

#include <string>

#include "cli/console/text.h"
#include "cli/console/view.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/frame.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console {
namespace {

using Clock = std::chrono::steady_clock;

// How long watch waits for events before it looks at its interrupt again.
constexpr std::chrono::milliseconds kWatchPoll{100};

void Print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

Error Session::Run(const Command& c, std::FILE* out) {
  switch (c.Kind) {
    case CommandKind::kAgents: {
      // Waiting, when asked to, for the first agent so that there is one to list.
      if (settings.Wait.count() > 0) (void)target("");
      std::vector<AgentInfo> list = agents->List();
      Print(out, c.JSON ? AgentsJSON(list) : AgentsTable(list, WallClock::now(), settings.Width()));
      return Error();
    }
    case CommandKind::kPing:
      return ping(c, out);
    case CommandKind::kOSInfo:
      return osinfo(c, out);
    case CommandKind::kScan:
      return scan(c, out);
    case CommandKind::kWatch:
      return watch(out);
    case CommandKind::kHelp:
    case CommandKind::kQuit:
      break;
  }
  return Error();
}

Result<Target> Session::target(const std::string& name) {
  if (settings.Wait.count() <= 0) return agents->Find(name);
  return agents->WaitFor(name, Clock::now() + settings.Wait, settings.Wait, settings.Interrupted);
}

Result<std::string> Session::call(const Target& t, const char* method, const json::Any& params) {
  auto [reply, err] =
      t.Conn->CallAndWait(method, params, Clock::now() + settings.Timeout, settings.Interrupted);
  std::string who = AgentLabel(t.Info);
  if (err.Is(ErrInterrupted())) return {std::string(), err};
  if (err.Is(ErrNoAnswer())) {
    return {std::string(), Error::New(who + " did not answer within " +
                                      timeutil::FormatDuration(settings.Timeout))};
  }
  if (err) {
    std::string why = err.Is(rpc::ErrEndOfStream()) ? "" : ": " + Printable(err.Message());
    return {std::string(), Error::New(who + " disconnected before answering" + why)};
  }
  if (reply.Error) {
    return {std::string(),
            Error::New(who + " answered with error " + std::to_string(reply.Error->Code) + ": " +
                       Printable(reply.Error->Message))};
  }
  return {std::move(reply.Result), Error()};
}

Error Session::ask(const Command& c, const char* method, const json::Any& params,
                   const Render& render, std::FILE* out) {
  auto [t, err] = target(c.Target);
  if (err) return err;
  auto start = Clock::now();
  auto [result, cerr] = call(t, method, params);
  if (cerr) return cerr;
  if (c.JSON) {
    Print(out, result + "\n");
    return Error();
  }
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  auto [text, rerr] = render(t, result, took);
  if (rerr) {
    return Error::New(AgentLabel(t.Info) +
                      " sent an unreadable result: " + Printable(rerr.Message()));
  }
  Print(out, text);
  return Error();
}

Error Session::ping(const Command& c, std::FILE* out) {
  return ask(
      c, "ping", json::Any(),
      [](const Target& t, const std::string& result, std::chrono::microseconds took) {
        std::string text =
            result == "\"pong\""
                ? "pong from " + AgentLabel(t.Info) + " in " + timeutil::FormatDuration(took)
                : AgentLabel(t.Info) + " answered " + Printable(result);
        return Result<std::string>{text + "\n", Error()};
      },
      out);
}

Error Session::osinfo(const Command& c, std::FILE* out) {
  return ask(
      c, "system.os_info", json::Any(),
      [](const Target&, const std::string& result, std::chrono::microseconds) {
        auto [os, err] = protocol::ParseOSInfoResponse(result);
        return Result<std::string>{err ? "" : OSInfoText(os), err};
      },
      out);
}

Error Session::scan(const Command& c, std::FILE* out) {
  protocol::ScanRequest req;
  req.Rule = c.Rule;
  size_t width = settings.Width();
  return ask(
      c, "process.scan", req,
      [&](const Target&, const std::string& result, std::chrono::microseconds) {
        auto [scan, err] = protocol::ParseScanResponse(result);
        if (err) return Result<std::string>{"", err};
        return Result<std::string>{c.Sockets ? SocketsTable(scan, width) : ScanTable(scan, width),
                                   Error()};
      },
      out);
}

Error Session::watch(std::FILE* out) {
  uint64_t seq = agents->LastSeq();
  Print(out, "watching " + std::to_string(agents->List().size()) +
                 " connected agent(s); Ctrl-C stops\n");
  while (!settings.Interrupted()) {
    for (const AgentEvent& e : agents->EventsAfter(seq, Clock::now() + kWatchPoll)) {
      Print(out, EventLine(e));
      seq = e.Seq;
    }
  }
  return Error();
}

}  // namespace opsagent::console
