// Threads: ids, names, a thread wrapper with a run loop and priorities, and
// a thread-affinity checker.
#ifndef VANTOLOG_PLATFORM_THREAD_H_
#define VANTOLOG_PLATFORM_THREAD_H_

#include <pthread.h>
#include <sys/types.h>

#include <string>

#include "vantolog/critical_section.h"
#include "vantolog/event.h"

namespace rtc {

typedef pid_t PlatformThreadId;
typedef pthread_t PlatformThreadRef;

// The kernel thread id.
PlatformThreadId CurrentThreadId();
PlatformThreadRef CurrentThreadRef();
bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b);
void SetCurrentThreadName(const char* name);

// Lowest to highest; SetPriority maps them onto real-time FIFO priorities.
enum ThreadPriority {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

// Calls `run(obj)` on a new thread over and over until it returns false or
// Stop() is called.
class PlatformThread {
 public:
  typedef bool (*ThreadRunFunction)(void*);

  PlatformThread(ThreadRunFunction func, void* obj, const char* thread_name);
  // Stops and joins the thread when it is still running.
  virtual ~PlatformThread();
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  void Start();
  bool IsRunning() const;
  PlatformThreadRef GetThreadRef() const;
  // Signals the run loop to end and joins the thread; no-op when not running.
  void Stop();
  // Real-time FIFO priority; false when the system offers fewer than three
  // steps, the value is not a ThreadPriority, the thread is not running or
  // the system refuses.
  bool SetPriority(ThreadPriority priority);

 private:
  static void* StartThread(void* param);
  void Run();

  ThreadRunFunction const run_function_;
  void* const obj_;
  const std::string name_;
  Event stop_event_;
  pthread_t thread_;
};

// Binds to one thread (the constructing one, or after DetachFromThread the
// next caller) and tells whether the caller is that thread.
class ThreadCheckerImpl {
 public:
  ThreadCheckerImpl();
  ~ThreadCheckerImpl();

  bool CalledOnValidThread() const;
  void DetachFromThread();

 private:
  CriticalSection lock_;
  mutable PlatformThreadRef valid_thread_;
};

}  // namespace rtc

#endif  // VANTOLOG_PLATFORM_THREAD_H_
