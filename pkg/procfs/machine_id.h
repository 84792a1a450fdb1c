// Reader of the machine-id file (machine-id(5)): the host's identity, 32
// hexadecimal digits on one line.
#pragma once

#include <string>
#include <string_view>

namespace opsagent::procfs {

// The machine id of a machine-id text: its first line without the white space
// around it, when that is exactly 32 hexadecimal digits, returned in small
// letters (the file's own form, so that one machine has one id whatever case
// wrote it); "" for anything else, such as an empty file or the word
// "uninitialized" that the system writes before the id is set.
std::string ParseMachineID(std::string_view text);

}  // namespace opsagent::procfs
