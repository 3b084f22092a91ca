/*
 * Runs a caller's function over and over on a joinable pthread, with a 1 MiB stack. The loop ends
 * when the function returns false, or when Stop sets the stop event and joins. FifoPriority maps
 * the five ThreadPriority values into the SCHED_FIFO range, and SetPriority applies that mapping
 * to a started thread. ThreadCheckerImpl binds to the constructing thread and rebinds to the next
 * caller after DetachFromThread.
 */
#include "vantolog/platform_thread.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "vantolog/checks.h"

namespace rtc {

namespace {

const char kDefaultThreadName[] = "vanto_thread";
constexpr size_t kThreadStackSize = 1024 * 1024;

}  // namespace

namespace internal {

// With range 1 to 99: low 2, normal 49, high 96, highest 97, realtime 98. In a narrow range such
// as 1 to 4, high and highest both rise to min + 1 = 2. A range of fewer than three steps gives
// -1.
int FifoPriority(int priority, int min_priority, int max_priority) {
  if (max_priority - min_priority < 3) return -1;
  switch (priority) {
    case kLowPriority:
      return min_priority + 1;
    case kNormalPriority:
      return (min_priority + max_priority - 1) / 2;
    case kHighPriority:
      return std::max(max_priority - 3, min_priority + 1);
    case kHighestPriority:
      return std::max(max_priority - 2, min_priority + 1);
    case kRealtimePriority:
      return max_priority - 1;
    default:
      return -1;
  }
}

}  // namespace internal

PlatformThreadId CurrentThreadId() { return static_cast<PlatformThreadId>(syscall(SYS_gettid)); }

PlatformThreadRef CurrentThreadRef() { return pthread_self(); }

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) {
  return pthread_equal(a, b) != 0;
}

void SetCurrentThreadName(const char* name) {
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name));
}

PlatformThread::PlatformThread(ThreadRunFunction func, void* obj, const char* thread_name)
    : run_function_(func),
      obj_(obj),
      name_(thread_name != nullptr ? thread_name : kDefaultThreadName),
      stop_event_(false, false),
      thread_(0) {}

PlatformThread::~PlatformThread() {
  // A thread still running would go on using this object.
  Stop();
}

// Plain function handed to pthread_create; the parameter is the PlatformThread itself.
void* PlatformThread::StartThread(void* param) {
  static_cast<PlatformThread*>(param)->Run();
  return nullptr;
}

void PlatformThread::Start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  VANTO_CHECK_EQ(0, pthread_create(&thread_, &attr, &StartThread, this));
  pthread_attr_destroy(&attr);
}

bool PlatformThread::IsRunning() const { return thread_ != 0; }

PlatformThreadRef PlatformThread::GetThreadRef() const { return thread_; }

// The stop event is read only between calls, so Stop waits for the current call to return.
// Clearing thread_ marks the object as stopped, so a second Stop does nothing.
void PlatformThread::Stop() {
  if (!IsRunning()) return;
  stop_event_.Set();
  VANTO_CHECK_EQ(0, pthread_join(thread_, nullptr));
  thread_ = 0;
}

// The event is checked after each call, so the function always runs at least once.
void PlatformThread::Run() {
  if (!name_.empty()) SetCurrentThreadName(name_.c_str());
  while (run_function_(obj_)) {
    if (stop_event_.Wait(0)) break;
  }
}

// Returns false when the FIFO range cannot be read, the value has no mapping, or the thread is not
// running.
bool PlatformThread::SetPriority(ThreadPriority priority) {
  const int min_prio = sched_get_priority_min(SCHED_FIFO);
  const int max_prio = sched_get_priority_max(SCHED_FIFO);
  if (min_prio == -1 || max_prio == -1) return false;
  const int prio = internal::FifoPriority(priority, min_prio, max_prio);
  if (prio < 0 || !IsRunning()) return false;
  sched_param param;
  param.sched_priority = prio;
  return pthread_setschedparam(thread_, SCHED_FIFO, &param) == 0;
}

ThreadCheckerImpl::ThreadCheckerImpl() : valid_thread_(CurrentThreadRef()) {}

ThreadCheckerImpl::~ThreadCheckerImpl() = default;

// After DetachFromThread, the first thread to call becomes the valid one.
bool ThreadCheckerImpl::CalledOnValidThread() const {
  const PlatformThreadRef current = CurrentThreadRef();
  CritScope scope(&lock_);
  if (!valid_thread_) valid_thread_ = current;
  return IsThreadRefEqual(valid_thread_, current);
}

void ThreadCheckerImpl::DetachFromThread() {
  CritScope scope(&lock_);
  valid_thread_ = 0;
}

}  // namespace rtc
