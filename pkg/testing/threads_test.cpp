/*
 * Tests Sleeping and ThreadIds on threads of this process in known states (blocked on a condition
 * variable, spinning, ended) and AwaitAllSleeping on a forked child blocked in pause.
 */
#include "pkg/testing/threads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/testing/wait.h"

namespace opsagent::testing {
namespace {

bool Listed(pid_t tid) {
  std::vector<pid_t> ids = ThreadIds();
  return std::find(ids.begin(), ids.end(), tid) != ids.end();
}

TEST(ThreadsTest, TellsAThreadThatWaitsFromOneThatRunsAndOneThatEnded) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;  // guarded by mu
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    // The id is published before the lock is taken, so the only places it can sleep afterwards are
    // the mutex and the condition wait.
    waiting = ::gettid();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  std::atomic<bool> stop{false};
  std::atomic<pid_t> running{0};
  std::thread spinner([&] {
    running = ::gettid();
    while (!stop) {
    }
  });
  EXPECT_TRUE(AwaitSleeping(waiting));
  // The spinner may not have written its id yet, and Sleeping(0, 0) would read a file that does
  // not exist.
  ASSERT_TRUE(WaitUntil([&] { return running != 0; }));
  EXPECT_FALSE(Sleeping(0, running)) << "a thread that spins is running or runnable";
  EXPECT_TRUE(Listed(::gettid()));
  EXPECT_TRUE(Listed(waiting));
  EXPECT_TRUE(Listed(running));

  stop = true;
  spinner.join();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_FALSE(Sleeping(0, waiting));
  // Polled rather than checked once, so that the ended threads' entries have time to leave the
  // task list.
  EXPECT_TRUE(WaitUntil([&] { return !Listed(waiting) && !Listed(running); }));
}

TEST(ThreadsTest, AwaitsEveryThreadOfAnotherProcess) {
  pid_t child = ::fork();
  // The child keeps a single thread, which sleeps in pause until it is killed.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(AwaitAllSleeping(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once waitpid has reaped the child its /proc entry is gone, so no thread ids are found.
  EXPECT_TRUE(ThreadIds(child).empty());
}

}  // namespace
}  // namespace opsagent::testing
