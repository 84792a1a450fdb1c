// The server in a test: on a fake clock, listening on loopback and on a
// control socket in a scratch folder, with fake agents and control clients
// played by the test over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/json/value.h"
#include "pkg/testing/fake_clock.h"
#include "pkg/testing/log_capture.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"
#include "pkg/testing/wait.h"
#include "server/transport/server.h"

namespace opsagent::server {

// The request a fake agent or client received: its id and method.
struct Received {
  int64_t ID = 0;
  std::string Method;
  std::string Params;  // compact JSON, "" when absent
};

inline Received ReadRequest(const std::string& body) {
  Received r;
  auto [v, err] = json::Parse(body);
  EXPECT_FALSE(err) << body;
  if (const json::Value* id = v.Find("id"); id != nullptr && !id->IsNull()) {
    r.ID = json::NumberToInt64(id->NumberText()).Value;
  }
  if (const json::Value* m = v.Find("method")) r.Method = m->StringValue();
  if (const json::Value* p = v.Find("params")) {
    json::Writer w;
    json::Encode(w, *p);
    r.Params = w.Take();
  }
  return r;
}

// A process.scan result as an agent writes it: one process, named `name`.
inline std::string ScanResult(const std::string& name) {
  return R"({"processes":[{"pid":1,"name":")" + name +
         R"(","cmdline":"","cpu_percent":0,"memory_percent":0,"status":"sleep",)"
         R"("create_time":0,"connections":null}]})";
}

class ServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kOSInfoRequest =
      R"({"jsonrpc":"2.0","id":1,"method":"system.os_info"})";

  void TearDown() override {
    if (server) server->Stop();
  }

  // Starts the server with `o` (listen, control path, clock and version set
  // here).
  void StartServer(Options o = Options()) {
    o.Listen = "127.0.0.1:0";
    o.ControlPath = dir.Path() + "/ctl.sock";
    o.Clock = clock;
    o.Version = "test";
    auto [s, err] = Server::Start(std::move(o));
    ASSERT_FALSE(err) << err.Message();
    server = std::move(s);
    port = static_cast<uint16_t>(std::stoi(server->ListenAddr().substr(10)));
  }

  // A TCP connection to the server, as an agent makes it.
  std::unique_ptr<testing::Peer> Dial(int receiveBuffer = 0) {
    return testing::DialLoopback(port, receiveBuffer);
  }

  // A fake agent that has said it is `host` and been registered.
  std::unique_ptr<testing::Peer> Agent(const std::string& host, int receiveBuffer = 0) {
    size_t before = server->Snapshot().Agents;
    auto peer = Dial(receiveBuffer);
    EXPECT_EQ(peer->ReadBody(), kOSInfoRequest);
    peer->WriteFrame(R"({"id":1,"result":{"hostname":")" + host +
                     R"(","os":"linux","arch":"arm64","cpus":4},"jsonrpc":"2.0"})");
    EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents > before; }));
    return peer;
  }

  // A client of the control socket.
  std::unique_ptr<testing::Peer> Control() { return testing::DialUnix(server->ControlPath()); }

  // Sends request `id` with `params` (JSON, "" for none) on a control
  // connection.
  static void Request(testing::Peer& c, int id, const std::string& method,
                      const std::string& params = "") {
    c.WriteFrame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                 "\"" + (params.empty() ? "" : ",\"params\":" + params) + "}");
  }

  // Sends a request and returns the next body that arrives.
  static std::string Ask(testing::Peer& c, int id, const std::string& method,
                         const std::string& params = "") {
    Request(c, id, method, params);
    return c.ReadBody().value_or("(nothing)");
  }

  // Answers the agent's request `id` with `result` (JSON).
  static void Answer(testing::Peer& agent, int64_t id, const std::string& result) {
    agent.WriteFrame(R"({"id":)" + std::to_string(id) + R"(,"result":)" + result +
                     R"(,"jsonrpc":"2.0"})");
  }

  // Moves the fake time and lets the loop act on it.
  void Advance(std::chrono::nanoseconds d) {
    clock->Advance(d);
    server->Poke();
    server->Sync();
  }

  testing::TempDir dir;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  testing::LogCapture log;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

}  // namespace opsagent::server
