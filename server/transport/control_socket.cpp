/*
 * Creates, checks and removes the Unix-domain control socket. CheckControlPath refuses a path that
 * is empty, too long, not a socket, or already served. ListenControlSocket then removes any stale
 * socket, binds it owner-only, hands it to a group if one is given, and listens. The device, inode
 * and change time it returns let RemoveControlSocket unlink the path only while it is still this
 * socket.
 */
#include "server/transport/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace opsagent::server {
namespace {

constexpr int kBacklog = 64;

Error PathError(const std::string& path, const std::string& why) {
  return Error::New("control socket " + path + ": " + why);
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, which the zeroed struct supplies, so the path
  // must be shorter than the array.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    return {a, PathError(path, path.empty() ? "empty path" : "path too long")};
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return {a, Error()};
}

}  // namespace

bool SocketInUse(const std::string& path) {
  auto [addr, err] = Address(path);
  if (err) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A successful connect means a server accepts there; any failure, such as a refused connect on a
  // stale socket, counts as not in use.
  bool inUse = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return inUse;
}

Error CheckControlPath(const std::string& path) {
  if (Error err = Address(path).Err) return err;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is free to use.
    if (errno == ENOENT) return Error();
    return PathError(path, SyscallError("stat", errno).Message());
  }
  if (!S_ISSOCK(st.st_mode)) return PathError(path, "exists and is not a socket");
  if (SocketInUse(path)) return PathError(path, "in use by another server");
  return Error();
}

Result<ControlSocket> ListenControlSocket(const std::string& path, std::optional<gid_t> group) {
  if (Error err = CheckControlPath(path)) return {ControlSocket(), err};
  auto [addr, aerr] = Address(path);
  // A stale socket: nobody accepts on it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return {ControlSocket(), PathError(path, SyscallError("remove", errno).Message())};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {ControlSocket(), PathError(path, SyscallError("socket", errno).Message())};
  auto fail = [&](const char* op) {
    Error err = PathError(path, SyscallError(op, errno).Message());
    ::close(fd);
    return Result<ControlSocket>{ControlSocket(), err};
  };
  // Owner-only from the start: nobody else may connect before the mode is set.
  mode_t old = ::umask(0177);
  // With umask 0177 the socket is created with mode 0600, owner read and write only.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail("bind");
  // Gone again when the socket cannot be handed to the group or listen.
  auto undo = [&](const char* op) {
    // errno is saved across unlink, so the error reported is that of the failing step.
    int e = errno;
    ::unlink(path.c_str());
    errno = e;
    return fail(op);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return undo("stat");
  if (group) {
    // A file takes the process's group: a server that runs in the group
    // (a service's Group=) needs no chown, which a service's system call
    // filter commonly refuses.
    if (st.st_gid != *group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
      return undo("chown");
    }
    // Group members get read and write, like the owner.
    if (::chmod(path.c_str(), 0660) != 0) return undo("chmod");
    // Stat again so that the returned change time includes the chown and chmod.
    if (::stat(path.c_str(), &st) != 0) return undo("stat");
  }
  if (::listen(fd, kBacklog) != 0) return undo("listen");
  return {ControlSocket{fd, st.st_dev, st.st_ino, st.st_ctim}, Error()};
}

void RemoveControlSocket(const std::string& path, const ControlSocket& s) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  // Device, inode and change time must all match, so a socket that another server put at the same
  // path is left alone.
  if (st.st_dev == s.Dev && st.st_ino == s.Ino && st.st_ctim.tv_sec == s.Changed.tv_sec &&
      st.st_ctim.tv_nsec == s.Changed.tv_nsec) {
    ::unlink(path.c_str());
  }
}

}  // namespace opsagent::server
