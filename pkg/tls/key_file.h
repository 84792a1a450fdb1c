// The permissions a private key file must have before it is used.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace opsagent::tls {

// Refuses a private key file that users other than its owner and its group
// may read or write (mode bits o+r or o+w), as ssh and PostgreSQL do: the
// key would be known to, or replaceable by, every user of the host. A key
// that its group may read (root:ssl-cert 0640, a systemd credential) passes.
// The error is one line naming the file, its mode and the fix:
//   /etc/opsagent/key.pem: other users may read this private key (mode 0644):
//   chmod 600 /etc/opsagent/key.pem
// and "PATH: stat: <reason>" when the file cannot be examined.
Error CheckKeyFilePermissions(const std::string& path);

}  // namespace opsagent::tls
