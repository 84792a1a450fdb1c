// A whole process file system read through the scan. The input is unpacked
// into a fresh folder (PROC is its proc/, ETC its etc/), then every process
// in it is scanned and the answer written as JSON.
//
// The input is a sequence of entries (fuzz/seeds.py --pack packs a folder so):
//   kind (1 byte)  name length (1 byte)  name  size (3 bytes, little-endian)  content
// kind % 3 is 0 for a file, 1 for a folder, 2 for a symbolic link whose
// target is the content; links are made only where the process file system
// has them and the scan only reads them as links (an entry named exe, one
// inside a folder named fd, ns/net), so that no file read by the scan can
// lead out of the folder. The name is a path below
// the folder; one holding an empty, "." or ".." part is passed over, and so
// is whatever cannot be made. A size beyond the input's end is cut to it.
//
// Properties: the scan succeeds; its answer is written and reads back as
// JSON, and writing it record by record as the handler does (ScanAnswer)
// gives the same text; its processes come in ascending PID order (a PID may
// come twice: entries "1" and "01" both read as process 1, as the listing
// rules say).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/client/handler/handler.h"
#include "cli/client/handler/process/answer.h"
#include "cli/client/handler/process/process.h"
#include "fuzz/check.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/procfs/proc_fs.h"
#include "pkg/protocol/records.h"

namespace {

using namespace opsagent;
using fuzz::Check;

std::string* root;  // the folder the trees are unpacked into

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

void RemoveTree(const std::string& dir) {
  ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// Makes the folders above `path` (below the root).
void MakeParents(const std::string& path) {
  for (size_t at = root->size() + 1; (at = path.find('/', at)) != std::string::npos; ++at) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

void WriteFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) break;
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void Unpack(std::string_view in) {
  while (in.size() >= 2) {
    unsigned kind = static_cast<unsigned char>(in[0]) % 3;
    size_t nameLen = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    std::string_view name = in.substr(0, nameLen);
    in.remove_prefix(name.size());
    size_t size = 0;
    for (size_t i = 0; i < 3 && i < in.size(); ++i) {
      size |= size_t{static_cast<unsigned char>(in[i])} << (8 * i);
    }
    in.remove_prefix(std::min<size_t>(3, in.size()));
    std::string_view content = in.substr(0, size);
    in.remove_prefix(content.size());
    if (!ValidName(name)) continue;
    std::string path = *root + "/" + std::string(name);
    MakeParents(path);
    if (kind == 0) {
      WriteFile(path, content);
    } else if (kind == 1) {
      ::mkdir(path.c_str(), 0755);
    } else {
      size_t slash = name.rfind('/');
      std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
      std::string_view parent = slash == std::string_view::npos ? "" : name.substr(0, slash);
      bool linkPlace = base == "exe" || parent == "fd" || parent.ends_with("/fd") ||
                       (base == "net" && parent.ends_with("/ns"));
      std::string target(content);
      if (linkPlace && target.find('\0') == std::string::npos) {
        (void)::symlink(target.c_str(), path.c_str());
      }
    }
  }
}

protocol::ScanRequest EveryProcess() {
  protocol::ScanRequest req;
  req.Rule.PIDs = {1};
  // The name rule comes first, so that every name is lowered and searched.
  req.Rule.Processes = {protocol::ProcessRule{"\xC3\x89t", ""}, protocol::ProcessRule{"", "-"},
                        protocol::ProcessRule{}};
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string dir = std::string(base) + "/opsagent-scan-fuzz-XXXXXX";
  Check(::mkdtemp(dir.data()) != nullptr, "a scratch folder can be made");
  root = new std::string(dir);
  std::atexit([] { RemoveTree(*root); });
  handler::GetLocalIP = [] { return Result<std::string>{"192.0.2.1", Error()}; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RemoveTree(*root);
  ::mkdir(root->c_str(), 0755);
  ::mkdir((*root + "/proc").c_str(), 0755);
  Unpack(std::string_view(reinterpret_cast<const char*>(data), size));

  procfs::Config config;
  config.ProcRoot = *root + "/proc";
  config.EtcRoot = *root + "/etc";
  config.LxcVersionPath = *root + "/lxc-version";
  config.PageSize = 4096;
  procfs::FS fs(config);
  handler::GetProcesses = [&fs] { return handler::ListProcesses(fs); };

  auto [resp, err] = handler::process::Scan(EveryProcess());
  Check(!err, "the scan succeeds");
  auto [text, merr] = json::Marshal(resp);
  Check(!merr, "the answer can be written");
  Check(!json::ParseAll(text).Err, "the answer reads back as JSON");
  handler::process::ScanAnswer answer;
  if (resp.Processes) {
    for (const protocol::ProcessInfo& info : *resp.Processes) answer.Add(info);
  }
  Check(json::Marshal(answer).Value == text, "the answer written record by record is the same");
  if (resp.Processes) {
    for (size_t i = 1; i < resp.Processes->size(); ++i) {
      Check((*resp.Processes)[i - 1].PID <= (*resp.Processes)[i].PID,
            "processes come in ascending PID order");
    }
  }
  handler::GetProcesses = nullptr;
  return 0;
}
