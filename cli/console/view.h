// What the console prints for people: tables and lines built from what the
// agents sent. Every agent-supplied text goes through Printable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/console/table.h"
#include "pkg/control/control.h"
#include "pkg/protocol/records.h"

namespace opsagent::console {

// One row per process: PID, NAME, CPU%, MEM%, STATUS, STARTED (local time),
// SOCKETS (their number); NAME narrows to fit `width` (0: no limit).
std::string ScanTable(const protocol::ScanResponse& r, size_t width);
// One row per socket: PID, NAME, FD, PROTO, LOCAL, REMOTE, STATE.
std::string SocketsTable(const protocol::ScanResponse& r, size_t width);
// The columns and rows of those tables, for a table of several agents'.
std::vector<Column> ScanColumns();
std::vector<std::vector<std::string>> ScanRows(const protocol::ScanResponse& r);
std::vector<Column> SocketColumns();
std::vector<std::vector<std::string>> SocketRows(const protocol::ScanResponse& r);

using WallTime = std::chrono::system_clock::time_point;

// "agent 2 (web1)", or "agent 2" while the host name is not known.
std::string AgentLabel(int64_t id, std::string_view host);

// One row per agent: ID, HOST, STATE (connected or stale), OS, CPUS,
// ADDRESS, CONNECTED, HEARTBEAT, and
// SUBJECT (its certificate's subject and names) when an agent showed one; a
// host name
// its certificate does not carry is marked " !".
std::string AgentsTable(const std::vector<control::AgentRecord>& agents, WallTime now,
                        size_t width);
// One JSON text per agent, one per line.
std::string AgentsJSON(const std::vector<control::AgentRecord>& agents);

// One row per host known: HOST, STATE, LAST SEEN (local time), ID ("-"
// when not connected), OS (its distribution and version), KERNEL, AGENT
// (the agent's version); what it never said is "-". A host whose machine
// id another connected agent shares is marked " =".
std::string HostsTable(const std::vector<control::HostRecord>& hosts, size_t width);
// One JSON text per host, one per line.
std::string HostsJSON(const std::vector<control::HostRecord>& hosts);

// "hostname  vm" and so on, one line per field.
std::string OSInfoText(const protocol::OSInfoResponse& os);

// One line of `watch`: local time, the agent, what happened.
std::string EventLine(const control::Event& e);

// A process start time in milliseconds since the epoch as local
// "YYYY/MM/DD HH:MM:SS"; "-" for 0 or a value out of range.
std::string StartedText(int64_t createTimeMs);

// "tcp", "tcp6", "udp", "udp6" or "unix" for a socket's family and type;
// the two numbers otherwise ("family 17 type 3").
std::string ProtocolName(uint32_t family, uint32_t type);

}  // namespace opsagent::console
