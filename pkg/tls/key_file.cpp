#include "pkg/tls/key_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace opsagent::tls {

Error CheckKeyFilePermissions(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Wrap(path + ": ", SyscallError("stat", errno));
  const bool readable = (st.st_mode & S_IROTH) != 0;
  const bool writable = (st.st_mode & S_IWOTH) != 0;
  if (!readable && !writable) return Error();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const char* what = readable && writable ? "read and write" : readable ? "read" : "write";
  return Error::New(path + ": other users may " + what + " this private key (mode " + mode +
                    "): chmod 600 " + path);
}

}  // namespace opsagent::tls
