// The host's own IPv4 address.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "utils/ip/netlink.h"

namespace opsagent::utils {

// The first address, in the kernel's order of all configured interface
// addresses, that is not loopback and has an IPv4 form, in dotted-decimal
// form; "127.0.0.1" when there is none. When the listing fails: "" and an
// error beginning "route ip+net: ". Lists afresh on every call; safe to call
// from any thread.
Result<std::string> GetLocalIP();

// The choice GetLocalIP makes from a listing. A failed listing gives "" and
// its error. Otherwise entries are taken in order, skipping those without a
// mask and loopback addresses (IPv4 127.0.0.0/8, also in IPv4-mapped form,
// and ::1); the first with an IPv4 form (4 bytes, or 16 bytes of the form
// ::ffff:a.b.c.d) is returned as "a.b.c.d". "127.0.0.1" when none qualifies.
Result<std::string> PickLocalIP(const Result<std::vector<IfAddr>>& listing);

}  // namespace opsagent::utils
