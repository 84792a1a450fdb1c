/*
 * Runs the console's commands against the server. Each call dials its own connection, sets its
 * deadline, and turns timeouts and JSON-RPC errors into one-line messages. Run picks the work by
 * command kind. List commands parse the reply and print a table or JSON. Agent commands go through
 * ask, which builds the agents.call parameters, may first fetch the agent list to size the HOST
 * column, and passes each streamed answer to an AnswerPrinter before the final summary. watch
 * keeps one connection with no deadline and prints events until it is interrupted.
 */
#include "cli/console/session.h"

#include <algorithm>
#include <map>
#include <string>

#include "cli/console/answer_printer.h"
#include "cli/console/text.h"
#include "cli/console/view.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console {
namespace {

// Flushes after every write, so each event line of a watch is visible before the next event
// arrives.
void Print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The widest the HOST column of several agents' answers starts.
constexpr size_t kHostCells = 32;

// Milliseconds for the server, rounded up: a deadline is never earlier than
// asked.
int64_t CeilMillis(std::chrono::nanoseconds d) {
  // Rounds up to whole milliseconds with a floor of 1: 1.2 ms gives 2, 5 s gives 5000, and zero or
  // a negative duration gives 1.
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

client::TimePoint After(const client::ClientOptions& o, std::chrono::nanoseconds d) {
  client::TimePoint now = o.Clock->Now();
  // Saturates at TimePoint::max() instead of overflowing, so a very long duration means no
  // deadline.
  return d >= client::TimePoint::max() - now ? client::TimePoint::max() : now + d;
}

// A message from what the server sent that cannot be read.
Error Unreadable(std::string_view what, const Error& err) {
  return Error::New("the server sent an unreadable " + std::string(what) + ": " +
                    Printable(err.Message()));
}

}  // namespace

Result<std::unique_ptr<client::Client>> Session::Dial(client::Interrupt* cancel) {
  client::ClientOptions options = settings.Client;
  options.Cancel = cancel;
  // The connection must be made within settings.Timeout; the copied options differ from the
  // session's only in which interrupt ends their waits.
  return client::Client::Dial(settings.Control, options, After(options, settings.Timeout));
}

Result<std::string> Session::call(std::string_view method, const std::optional<std::string>& params,
                                  const client::NotificationFunc& onNotification,
                                  std::optional<std::chrono::nanoseconds> timeout) {
  // A fresh connection for every call; it closes when client goes out of scope on return.
  auto [client, err] = Dial(settings.Client.Cancel);
  if (err) return {std::string(), err};
  std::chrono::nanoseconds limit = timeout.value_or(settings.Timeout);
  auto [result, cerr] = client->Call(method, params, After(settings.Client, limit), onNotification);
  // A timeout is reworded to name the socket and the limit actually used. With ask's limit of
  // Timeout plus kServerGrace, 5 s + 5 s reads "did not answer within 10s".
  if (cerr.Is(client::ErrTimedOut())) {
    cerr = Error::New("the server at " + client->Path() + " did not answer within " +
                      timeutil::FormatDuration(limit));
  } else if (const rpc::RPCError* e = rpc::AsRPCError(cerr)) {
    // Only the server's message is kept, passed through Printable, so control characters in it are
    // printed escaped.
    cerr = Error::New(Printable(e->Message));
  }
  return {std::move(result), cerr};
}

Result<std::vector<control::AgentRecord>> Session::Agents() {
  auto [result, err] = call(control::kAgentsList, std::nullopt);
  if (err) return {{}, err};
  auto [agents, perr] = control::ParseAgentList(result);
  if (perr) return {{}, Unreadable("list of agents", perr)};
  return {std::move(agents), Error()};
}

Result<control::ServerInfo> Session::Info() {
  auto [result, err] = call(control::kServerInfo, std::nullopt);
  if (err) return {control::ServerInfo(), err};
  auto [info, perr] = control::ParseServerInfo(result);
  if (perr) return {control::ServerInfo(), Unreadable("description of itself", perr)};
  return {std::move(info), Error()};
}

Error Session::Run(const Command& c, std::FILE* out) {
  switch (c.Kind) {
    case CommandKind::kAgents: {
      auto [agents, err] = Agents();
      if (err) return err;
      // Without JSON, an empty list becomes a remark and standard output stays empty. In JSON mode
      // the list is printed even when empty.
      if (agents.empty() && !c.JSON) {
        settings.Remark("no agent is connected");
        return Error();
      }
      Print(out, c.JSON ? AgentsJSON(agents)
                        : AgentsTable(agents, settings.Client.Clock->WallNow(), settings.Width()));
      return Error();
    }
    case CommandKind::kHosts: {
      control::HostsParams params;
      params.State = c.State;
      auto [result, err] = call(control::kHostsList, control::ToJSON(params));
      if (err) return err;
      auto [hosts, perr] = control::ParseHostList(result);
      if (perr) return Unreadable("list of hosts", perr);
      Print(out, c.JSON ? HostsJSON(hosts) : HostsTable(hosts, settings.Width()));
      return Error();
    }
    case CommandKind::kForget: {
      control::ForgetParams params;
      params.Hosts = c.Names;
      auto [result, err] = call(control::kHostsForget, control::ToJSON(params));
      if (err) return err;
      auto [forgotten, perr] = control::ParseForgotten(result);
      if (perr) return Unreadable("list of hosts forgotten", perr);
      std::string text;
      // One line per name the server reports as forgotten; if none were forgotten, nothing is
      // written.
      for (const std::string& h : forgotten) text += "forgot " + Printable(h) + "\n";
      Print(out, text);
      return Error();
    }
    case CommandKind::kPing:
      return ask(c, "ping", std::nullopt, out);
    case CommandKind::kOSInfo:
      return ask(c, "system.os_info", std::nullopt, out);
    case CommandKind::kScan: {
      protocol::ScanRequest req;
      req.Rule = c.Rule;
      json::Writer w;
      protocol::Encode(w, req);
      return ask(c, "process.scan", w.Take(), out);
    }
    case CommandKind::kWatch:
      return watch(out);
    case CommandKind::kHelp:
    case CommandKind::kQuit:
      break;
  }
  return Error();
}

Error Session::ask(const Command& c, const char* method, std::optional<std::string> params,
                   std::FILE* out) {
  control::CallParams p;
  p.Targets = c.Targets;
  p.Method = method;
  p.Params = std::move(params);
  // The agents' deadline is sent to the server in whole milliseconds, rounded up.
  p.TimeoutMs = CeilMillis(settings.Timeout);
  p.Filter = c.Filter;
  AnswerFormat format;
  format.Kind = c.Kind;
  format.JSON = c.JSON;
  format.Sockets = c.Sockets;
  format.Timeout = settings.Timeout;
  format.Width = settings.Width();
  // JSON has one shape whatever the targets: a line per agent, then the
  // summary, for one agent as for many.
  format.Several = NamesSeveral(c.Targets) || c.JSON;
  // JSON rows carry no HOST column, so the agent list is fetched only for several agents printed
  // as text.
  if (format.Several && !c.JSON) {
    // Which names several agents share, and how wide they are, before the
    // first row is laid out.
    auto [agents, err] = Agents();
    if (err) return err;
    std::map<std::string, int> names;
    for (const control::AgentRecord& a : agents) {
      // Names are compared in lower case and recorded on their second sighting, so "web-1" and
      // "WEB-1" both get their id appended; a name seen three times is recorded once.
      if (++names[LowerASCII(a.Hostname)] == 2) format.SharedNames.insert(LowerASCII(a.Hostname));
    }
    for (const control::AgentRecord& a : agents) {
      bool shared = format.SharedNames.count(LowerASCII(a.Hostname)) != 0;
      std::string cell = Printable(a.Hostname) + (shared ? " (" + std::to_string(a.ID) + ")" : "");
      // The width covers every listed agent, including ones that never answer; "WEB-1 (3)" alone
      // makes it 9.
      format.HostWidth = std::max(format.HostWidth, DisplayWidth(cell));
    }
    // Capped at kHostCells, 32 cells.
    format.HostWidth = std::min(format.HostWidth, kHostCells);
  }
  AnswerPrinter printer(std::move(format),
                        {out, settings.Problem, settings.Summary, settings.Remark});
  sync::Clock& clock = *settings.Client.Clock;
  // Taken after any agent-list lookup, so each answer's time counts from just before the call is
  // dialled.
  client::TimePoint start = clock.Now();
  auto onAnswer = [&](std::string_view m, std::string_view text) {
    // Other notifications on the call are ignored.
    if (m != control::kAnswerNotification) return Error();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock.Now() - start);
    // An answer that cannot be read is its agent's failure; the others
    // are shown all the same.
    auto [a, err] = control::ParseAnswer(text);
    if (err) {
      // ParseAnswerAgent still tries to find which agent sent the answer, so the failure can be
      // charged to that agent.
      printer.AddUnreadable(control::ParseAnswerAgent(text), err, took);
    } else {
      printer.Add(std::move(a), took);
    }
    return Error();
  };
  auto [result, err] =
      call(control::kAgentsCall, control::ToJSON(p), onAnswer, settings.Timeout + kServerGrace);
  if (err) return err;
  auto [summary, serr] = control::ParseSummary(result);
  if (serr) return Unreadable("summary", serr);
  // Finish checks the answers against the summary's counts and returns the command's error.
  return printer.Finish(summary);
}

Error Session::watch(std::FILE* out) {
  // Both the info request and the watch go over this one connection.
  auto [client, err] = Dial(settings.Client.Cancel);
  if (err) return err;
  auto [infoText, ierr] =
      client->Call(control::kServerInfo, std::nullopt, After(settings.Client, settings.Timeout));
  // Ctrl-C while waiting for the info ends the watch without an error.
  if (ierr) return ierr.Is(client::ErrInterrupted()) ? Error() : ierr;
  auto [info, perr] = control::ParseServerInfo(infoText);
  if (perr) return Unreadable("description of itself", perr);
  settings.Remark("watching " + std::to_string(info.Agents) + " connected agent(s); Ctrl-C stops");
  control::WatchParams params;
  params.Heartbeats = true;
  auto [none, werr] =
      client->Call(control::kEventsWatch, control::ToJSON(params), client::TimePoint::max(),
                   [&](std::string_view m, std::string_view text) {
                     if (m == control::kEventNotification) {
                       auto [e, eerr] = control::ParseEvent(text);
                       if (eerr) return Unreadable("event", eerr);
                       Print(out, EventLine(e));
                     } else if (m == control::kDroppedNotification) {
                       auto [d, derr] = control::ParseDropped(text);
                       if (derr) return Unreadable("count of dropped events", derr);
                       settings.Remark(std::to_string(d.Count) + " events dropped");
                     }
                     return Error();
                   });
  if (werr.Is(client::ErrInterrupted())) return Error();
  // A refusal from the server is reduced to its message, as in call.
  if (const rpc::RPCError* e = rpc::AsRPCError(werr)) return Error::New(Printable(e->Message));
  // The watch has no end of its own while the server runs.
  return werr ? werr : Error::New("the server ended the watch");
}

}  // namespace opsagent::console
