// The parsers of the process file system's text files, on arbitrary text.
// The first byte chooses the file; the rest is its content:
//   0 PID/stat   1 PID/status   2 PID/statm   3 PID/cmdline   4 meminfo
//   5 PROC/stat  6 uptime       7 the container facts: PROC/1/environ,
//     PROC/self/cgroup and os-release, separated by 0x1E bytes; the
//     os-release part is also read as the host's facts read it, and as a
//     machine-id
// Beyond "no crash, no undefined behaviour, no quadratic time on large
// files", each checks a property its callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/procfs/container.h"
#include "pkg/procfs/machine_id.h"
#include "pkg/procfs/os_release.h"
#include "pkg/procfs/parse.h"
#include "pkg/strutil/strutil.h"

namespace {

using namespace opsagent;
using fuzz::Check;

// Every run of white space as one blank.
std::string SquashSpace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (strutil::IsSpace(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

void Stat(std::string_view text) {
  auto [fields, err] = procfs::ParseStat(text);
  // Only the words count, not the white space between them.
  auto [again, err2] = procfs::ParseStat(SquashSpace(text));
  Check(err.Message() == err2.Message(), "stat reads alike with white space squashed");
  Check(fields.Utime == again.Utime && fields.Stime == again.Stime &&
            fields.StartTime == again.StartTime && fields.BlkioDelay == again.BlkioDelay,
        "stat values do not depend on white space");
}

void Status(std::string_view text) {
  procfs::StatusFields fields = procfs::ParseStatus(text);
  if (fields.Name) {
    std::string_view name = *fields.Name;
    Check(name.empty() || (name.front() != ' ' && name.front() != '\t' && name.back() != ' ' &&
                           name.back() != '\t'),
          "the name has no blanks or tabs around it");
  }
  if (fields.State) {
    std::string_view word = procfs::StateWord(*fields.State);
    Check(word.empty() || word == "running" || word == "sleep" || word == "stop" ||
              word == "idle" || word == "zombie" || word == "wait" || word == "lock",
          "a state word is one of the table's");
  }
}

void Cmdline(std::string_view raw) {
  std::vector<std::string> args = procfs::CmdlineList(raw);
  Check(args.empty() == raw.empty(), "only an empty file has no arguments");
  std::string joined, text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += args[i];
    if (args[i].empty()) continue;
    if (!text.empty()) text += ' ';
    text += args[i];
  }
  if (!raw.empty() && raw.back() == '\0') joined += '\0';
  Check(joined == raw, "the argument list rebuilds the file");
  Check(procfs::CmdlineText(raw) == text, "the text form joins the non-empty arguments");
  std::string name = procfs::LongName("name-of-15-byte", args);
  Check(args.empty() ? name == "name-of-15-byte"
                     : name == args[0] || name == strutil::PathBase(args[0]),
        "a long name is the status name, the first argument or its last element");
}

void Meminfo(std::string_view text) {
  auto [total, err] = procfs::ParseMemTotal(text);
  Check(total % 1024 == 0, "total memory is whole kilobytes");
  Check(!err || total == 0, "a failed reading gives 0");
}

void Statm(std::string_view text) {
  auto [resident, err] = procfs::ParseStatmResident(text);
  Check(!err || resident == 0, "a failed reading gives 0");
}

void HostStat(std::string_view text) { (void)procfs::ParseBootTime(text); }

void Uptime(std::string_view text) {
  std::optional<int64_t> seconds = procfs::ParseUptime(text);
  Check(!seconds || text.find('\n') == text.size() - 1 || text.find('\n') == std::string::npos,
        "an uptime is read from one line only");
}

// `value` in double quotes, escaped so that the shell reads it back as it is.
std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

void ReleaseFacts(std::string_view text) {
  procfs::OSRelease release = procfs::ParseOSRelease(text);
  for (const std::string* value : {&release.ID, &release.VersionID, &release.PrettyName}) {
    Check(value->find('\n') == std::string::npos, "a value lies within its line");
    Check(value->size() <= text.size(), "unquoting never adds");
  }
  if (!procfs::OsReleaseID(text)) Check(release.ID.empty(), "without an ID line there is no ID");
  // What the parser read, written back in double quotes, reads the same.
  std::string again = "ID=" + DoubleQuoted(release.ID) +
                      "\nVERSION_ID=" + DoubleQuoted(release.VersionID) +
                      "\nPRETTY_NAME=" + DoubleQuoted(release.PrettyName) + "\n";
  Check(procfs::ParseOSRelease(again) == release, "quoted values read back as written");

  std::string id = procfs::ParseMachineID(text);
  Check(id.empty() ||
            (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos),
        "a machine id is empty or 32 small hexadecimal digits");
}

void Container(std::string_view text, bool lxcVersion) {
  procfs::ContainerFacts facts;
  std::string_view rest = text;
  facts.InitEnviron = std::string(strutil::NextPiece(rest, '\x1e'));
  facts.SelfCgroup = std::string(strutil::NextPiece(rest, '\x1e'));
  facts.OSRelease = std::string(rest);
  facts.LxcVersionExists = lxcVersion;
  bool guest = procfs::ContainerVerdict(facts);
  if (auto id = procfs::OsReleaseID(*facts.OSRelease)) {
    Check(id->data() >= facts.OSRelease->data() &&
              id->data() + id->size() <= facts.OSRelease->data() + facts.OSRelease->size(),
          "the ID lies within the os-release text");
    if (*id == "coreos") Check(!guest, "coreos is never a guest");
  }
  ReleaseFacts(*facts.OSRelease);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      Stat(text);
      break;
    case 1:
      Status(text);
      break;
    case 2:
      Statm(text);
      break;
    case 3:
      Cmdline(text);
      break;
    case 4:
      Meminfo(text);
      break;
    case 5:
      HostStat(text);
      break;
    case 6:
      Uptime(text);
      break;
    default:
      Container(text, (data[0] & 0x80) != 0);
      break;
  }
  return 0;
}
