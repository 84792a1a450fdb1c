// The threads of a process as the kernel sees them, for tests that must know
// that a thread has blocked before they act on it: a sleep "so that the
// thread blocks" passes without testing the blocked path when the thread was
// slow.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "pkg/testing/wait.h"

namespace opsagent::testing {

// The ids of the threads of process `pid` (0: this process), in no order.
std::vector<pid_t> ThreadIds(pid_t pid = 0);

// True when thread `tid` of process `pid` (0: this process) sleeps in the
// kernel (state S in /proc/PID/task/TID/stat): blocked on a lock, a condition
// variable, a timer or a socket. False while it runs or waits to run, and
// once it has ended.
bool Sleeping(pid_t pid, pid_t tid);

// Waits, up to `timeout`, until the thread whose id `tid` holds (0 until the
// thread has written it, with gettid(), as its first act) sleeps in the
// kernel. For a thread with one place to block between writing its id and
// the wait under test, this says that it waits there. Under user-mode
// emulation the emulator's own locks may hold the thread for a moment on its
// way, so there it only says that the thread came close.
bool AwaitSleeping(const std::atomic<pid_t>& tid, std::chrono::milliseconds timeout = kWait);

// Waits, up to `timeout`, until every thread of process `pid` sleeps in the
// kernel at one look.
bool AwaitAllSleeping(pid_t pid, std::chrono::milliseconds timeout = kWait);

}  // namespace opsagent::testing
