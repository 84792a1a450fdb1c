// The control socket's file: made owner-only (or for one group of
// operators), never over a server that still runs, and removed on the way
// out only while it is still the one made.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>

#include "pkg/errors/error.h"

namespace opsagent::server {

// A listening local stream socket and the file it is bound to.
struct ControlSocket {
  int FD = -1;
  // What tells the file apart from one put in its place later.
  dev_t Dev = 0;
  ino_t Ino = 0;
  timespec Changed{};
};

// Listens at `path`, created mode 0600, or 0660 and owned by `group` when
// one is given (with chown only when the process's group is another one, so
// that a server started in that group makes no privileged call). A socket
// file on which nobody accepts is replaced. Fails, with errors that begin
// "control socket PATH: ", when a server accepts on it ("in use by another
// server"), when the path is something else than a socket, or when the
// socket cannot be made. Changes the process's umask for a moment: call it
// before starting threads that create files.
Result<ControlSocket> ListenControlSocket(const std::string& path, std::optional<gid_t> group);

// True when a server accepts connections on the socket at `path`.
bool SocketInUse(const std::string& path);

// Removes `path` when it is still the file of `s`: the same socket file, not
// one made since (even on a reused inode).
void RemoveControlSocket(const std::string& path, const ControlSocket& s);

// Whether the server of `path` is free to bind: no file, or a stale socket.
// Fails as ListenControlSocket does for a socket in use or a file that is
// not a socket. Changes nothing.
Error CheckControlPath(const std::string& path);

}  // namespace opsagent::server
