// Whether the tests run under user-mode emulation: a cross build whose
// programs run through qemu on this machine. The kernel then sees the
// emulator's process (its name, executable and memory), and a program that
// executes another target program must start it through the emulator.
#pragma once

#include <gtest/gtest.h>

namespace opsagent::emulation {

#ifdef OPSAGENT_EMULATOR
// The emulator's command line, words separated by blanks.
inline constexpr const char* kEmulator = OPSAGENT_EMULATOR;
inline constexpr bool kEmulated = true;
#else
inline constexpr const char* kEmulator = "";
inline constexpr bool kEmulated = false;
#endif

}  // namespace opsagent::emulation

// Skips the current test under emulation, printing why it cannot run there.
#define OPSAGENT_SKIP_IF_EMULATED(why) \
  if (::opsagent::emulation::kEmulated) GTEST_SKIP() << "under user-mode emulation: " << why
