/*
 * Lists a process file system's processes as RealProcess objects, and defines the replaceable
 * function values the handlers call, by default that listing over procfs::FS::Default() and
 * utils::GetLocalIP.
 */
#include "cli/client/handler/handler.h"

#include "utils/ip/ip.h"

namespace opsagent::handler {

Result<ProcessList> ListProcesses(const procfs::FS& fs) {
  auto [handles, err] = procfs::ScanProcesses(fs);
  if (err) return {{}, err};
  ProcessList processes;
  processes.reserve(handles.size());
  for (procfs::ProcessHandle& handle : handles) {
    // Each handle is moved into its wrapper, so `handles` holds only moved-from values after the
    // loop.
    processes.push_back(std::make_unique<RealProcess>(std::move(handle)));
  }
  return {std::move(processes), Error()};
}

// Allocated once and never freed: see the header.
std::function<Result<ProcessList>()>& GetProcesses =
    *new std::function<Result<ProcessList>()>([] { return ListProcesses(procfs::FS::Default()); });

std::function<Result<std::string>()>& GetLocalIP =
    *new std::function<Result<std::string>()>(utils::GetLocalIP);

}  // namespace opsagent::handler
