/*
 * Runs the client's two detached threads. The connect thread dials, publishes the live connection
 * under mu, waits for it to end, clears it and pauses. The send thread pops queued notifications
 * and retries each one until it is sent, the token is cancelled, or the disconnection is older
 * than MsgDropThreshold. Stop cancels the shared token first and then closes any published
 * connection under the same lock. The threads stop only at their next check of the token.
 */
#include "cli/client/network/client.h"

#include <thread>

#include "cli/client/network/dial.h"
#include "pkg/logger/log.h"

namespace opsagent::network {

Client::Client(std::string addr, std::shared_ptr<rpc::RPCHandler> handler,
               std::shared_ptr<sync::Clock> time)
    : serverAddr(std::move(addr)),
      router(std::move(handler)),
      clock(std::move(time)),
      disconnectTime(this->clock->Now()),
      ctx(cancel.Token()) {}

std::shared_ptr<Client> NewClient(std::string serverAddr, std::shared_ptr<rpc::RPCHandler> router,
                                  std::shared_ptr<sync::Clock> clock) {
  return std::make_shared<Client>(std::move(serverAddr), std::move(router), std::move(clock));
}

void Client::Start() {
  // Each thread keeps the client alive for as long as it runs.
  std::thread([self = shared_from_this()] { self->connectLoop(); }).detach();
  std::thread([self = shared_from_this()] { self->sendLoop(); }).detach();
}

void Client::Stop() {
  // Cancelling before taking the lock pairs with connectLoop's check under the lock, so a new
  // connection is never left open after Stop.
  cancel.Cancel();
  sync::WriterLock lock(&mu);
  if (conn) (void)conn->Close();
}

bool Client::IsConnected() const {
  sync::ReaderLock lock(&mu);
  return connected;
}

Error Client::Notify(const sync::StopToken& stop, const std::string& method, json::Any params) {
  return msgChan.Push(BufferedMsg{method, std::move(params)}, stop);
}

void Client::connectLoop() {
  while (!ctx.Cancelled()) {
    logger::Print("Connecting to server at " + serverAddr + "...");
    auto [stream, err] = dial();
    if (err) {
      logger::Print("Failed to connect to server: " + err.Message() + ". Retrying in " +
                    timeutil::FormatDuration(RetryInterval) + "...");
      // This sleep is not cut short by Stop; the loop condition sees the cancel afterwards.
      clock->Sleep(RetryInterval);
      continue;
    }
    if (ctx.Cancelled()) {
      // The dial outlived Stop: nobody would ever close this connection
      // (the stream closes it as it goes).
      break;
    }
    logger::Print("Connected to server");
    std::shared_ptr<rpc::RPCConn> c = rpc::NewRPCConn(ctx, std::move(stream), router);
    bool stopped;
    {
      // Stop cancels before it takes the lock: either it finds this
      // connection here and closes it, or the test below sees the cancel.
      sync::WriterLock lock(&mu);
      stopped = ctx.Cancelled();
      if (!stopped) {
        conn = c;
        connected = true;
        // disconnectTime is unset while connected, so processMsg never drops a message while a
        // connection is live, even if sends fail.
        disconnectTime.reset();
      }
    }
    if (stopped) {
      (void)c->Close();
      break;
    }
    // Blocks until the connection ends, whether the peer closes it, a read fails or Stop closes
    // it.
    c->Disconnected().Wait();
    logger::Print("Disconnected from server");
    {
      sync::WriterLock lock(&mu);
      conn.reset();
      connected = false;
      disconnectTime = clock->Now();
    }
    c.reset();
    clock->Sleep(ReconnectPause);
  }
  // Fired only after the pause that follows a lost connection, since the loop ends only at its
  // next check of the token.
  connectEnded.Fire();
}

Result<std::unique_ptr<rpc::Stream>> Client::dial() {
  auto [fd, err] = DialTCP(serverAddr, UserTimeout);
  if (err) return {nullptr, err};
  // Secure takes over the descriptor; its failure is reported as a failed dial and retried.
  if (Secure) return Secure(fd);
  return {std::make_unique<rpc::FdStream>(fd), Error()};
}

void Client::sendLoop() {
  while (std::optional<BufferedMsg> msg = msgChan.Pop(ctx)) processMsg(*msg);
  sendEnded.Fire();
}

void Client::processMsg(const BufferedMsg& msg) {
  for (;;) {
    if (ctx.Cancelled()) return;
    std::shared_ptr<rpc::RPCConn> c;
    bool isConnected;
    std::optional<sync::Clock::TimePoint> since;
    {
      sync::ReaderLock lock(&mu);
      c = conn;
      isConnected = connected;
      since = disconnectTime;
    }
    if (isConnected && c) {
      Error err = c->SendNotification(sync::StopToken::Root(), msg.Method, msg.Params);
      if (!err) return;
      logger::Print("Failed to send message " + msg.Method + ": " + err.Message());
    }
    // The age must exceed the threshold. With a 400 ms threshold and 50 ms pauses, the attempt at
    // 400 ms waits and the one at 450 ms drops.
    if (since && clock->Now() - *since > MsgDropThreshold) {
      logger::Print("Dropping message " + msg.Method + " due to long disconnect");
      return;
    }
    clock->Sleep(SendRetryPause);
  }
}

}  // namespace opsagent::network
