// Mutexes and a condition variable annotated for clang's thread-safety
// analysis, so that a clang build checks "guarded by" comments with
// -Wthread-safety.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define OA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OA_THREAD_ANNOTATION(guarded_by(x))
#define ACQUIRE(...) OA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define REQUIRES(...) OA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) OA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

namespace opsagent::sync {

class CondVar;

// An exclusive lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu;
};

// A reader-writer lock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu.unlock_shared(); }

 private:
  std::shared_mutex mu;
};

// Holds a Mutex for the life of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* m) ACQUIRE(m) : mu(m) { m->Lock(); }
  ~MutexLock() RELEASE() { mu->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu;
};

// Holds a SharedMutex for writing for the life of the scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* m) ACQUIRE(m) : mu(m) { m->Lock(); }
  ~WriterLock() RELEASE() { mu->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu;
};

// Holds a SharedMutex for reading for the life of the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* m) ACQUIRE_SHARED(m) : mu(m) { m->LockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu;
};

// A condition variable bound to one Mutex. Wait in a loop on the condition.
// Wait and WaitUntil must be called with the mutex held (the analysis cannot
// name the bound mutex, so this is not annotated).
class CondVar {
 public:
  explicit CondVar(Mutex* m) : mu(m) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu->mu, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // Returns false when the deadline passed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu->mu, std::adopt_lock);
    bool woken = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv.notify_one(); }
  void SignalAll() { cv.notify_all(); }

 private:
  Mutex* const mu;
  std::condition_variable cv;
};

}  // namespace opsagent::sync
