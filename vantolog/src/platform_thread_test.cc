/*
 * Tests PlatformThread start, stop and destruction using a counting run function that also records
 * the thread's name on its first call. It also covers the FifoPriority mapping, thread ids and
 * refs, and ThreadCheckerImpl binding and detaching.
 */
#include "vantolog/platform_thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal.h"

namespace rtc {
namespace {

// name holds the 16 bytes PR_GET_NAME writes plus a terminator.
struct Counter {
  std::atomic<int> calls{0};
  int limit = -1;  // -1: keep going
  char name[17] = {};
};

// Returns false once calls reaches limit; a negative limit never stops the loop.
bool CountCalls(void* obj) {
  Counter* counter = static_cast<Counter*>(obj);
  if (counter->calls.load() == 0) prctl(PR_GET_NAME, counter->name);
  const int calls = ++counter->calls;
  return counter->limit < 0 || calls < counter->limit;
}

TEST(PlatformThread, StopOnNeverStartedThreadDoesNothing) {
  Counter counter;
  PlatformThread thread(CountCalls, &counter, "never");
  EXPECT_FALSE(thread.IsRunning());
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(counter.calls.load(), 0);
  EXPECT_FALSE(thread.SetPriority(kNormalPriority));
}

// The run function records "vanto_worker", so Run names the thread before the first call.
TEST(PlatformThread, RunsUntilStopped) {
  Counter counter;
  PlatformThread thread(CountCalls, &counter, "vanto_worker");
  thread.Start();
  EXPECT_TRUE(thread.IsRunning());
  while (counter.calls.load() < 3) std::this_thread::yield();
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  const int calls = counter.calls.load();
  EXPECT_GE(calls, 3);
  EXPECT_STREQ(counter.name, "vanto_worker");
  thread.Stop();  // again: nothing
  EXPECT_EQ(counter.calls.load(), calls);
}

// A null name falls back to "vanto_thread". Stop still joins the thread even though it ended by
// itself.
TEST(PlatformThread, EndsWhenRunFunctionReturnsFalse) {
  Counter counter;
  counter.limit = 1;
  PlatformThread thread(CountCalls, &counter, nullptr);
  thread.Start();
  thread.Stop();  // joins a thread that ended by itself
  EXPECT_EQ(counter.calls.load(), 1);
  EXPECT_STREQ(counter.name, "vanto_thread");
}

// Destroying the object stops and joins the thread, so the count no longer grows.
TEST(PlatformThread, DestructorStopsARunningThread) {
  Counter counter;
  auto thread = std::make_unique<PlatformThread>(CountCalls, &counter, "doomed");
  thread->Start();
  while (counter.calls.load() == 0) std::this_thread::yield();
  thread.reset();
  // Joined: the function is not called any more.
  const int calls = counter.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(counter.calls.load(), calls);
}

// CI may run as root, where this really switches the thread to FIFO: only
// on a thread that ends at once, and without asserting the result.
TEST(PlatformThread, SetPriorityOnRunningThread) {
  Counter counter;
  counter.limit = 1;
  PlatformThread thread(CountCalls, &counter, "prio");
  thread.Start();
  (void)thread.SetPriority(kLowPriority);
  thread.Stop();
  EXPECT_FALSE(thread.SetPriority(static_cast<ThreadPriority>(9)));
}

TEST(FifoPriority, Mapping) {
  EXPECT_EQ(internal::FifoPriority(1, 1, 99), 2);
  EXPECT_EQ(internal::FifoPriority(2, 1, 99), 49);
  EXPECT_EQ(internal::FifoPriority(3, 1, 99), 96);
  EXPECT_EQ(internal::FifoPriority(4, 1, 99), 97);
  EXPECT_EQ(internal::FifoPriority(5, 1, 99), 98);
  // Narrow range: the larger of max - 3 and min + 1.
  EXPECT_EQ(internal::FifoPriority(3, 1, 4), 2);
  EXPECT_EQ(internal::FifoPriority(4, 1, 4), 2);
  EXPECT_EQ(internal::FifoPriority(1, 1, 3), -1);
  EXPECT_EQ(internal::FifoPriority(9, 1, 99), -1);
  EXPECT_EQ(internal::FifoPriority(0, 1, 99), -1);
}

// On Linux the main thread's id equals the process id.
TEST(Threads, IdsAndRefs) {
  EXPECT_EQ(CurrentThreadId(), getpid());  // the main thread
  PlatformThreadId main_id = CurrentThreadId();
  PlatformThreadRef main_ref = CurrentThreadRef();
  PlatformThreadId other_id = 0;
  PlatformThreadRef other_ref = main_ref;
  std::thread([&] {
    other_id = CurrentThreadId();
    other_ref = CurrentThreadRef();
  }).join();
  EXPECT_NE(other_id, main_id);
  EXPECT_GT(other_id, 0);
  EXPECT_FALSE(IsThreadRefEqual(main_ref, other_ref));
  EXPECT_TRUE(IsThreadRefEqual(main_ref, pthread_self()));
}

// The checker is bound at construction. After detaching, the other thread binds it, and the main
// thread then fails.
TEST(ThreadChecker, BindsAndDetaches) {
  ThreadCheckerImpl checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  bool other = true;
  std::thread([&] { other = checker.CalledOnValidThread(); }).join();
  EXPECT_FALSE(other);
  checker.DetachFromThread();
  std::thread([&] { other = checker.CalledOnValidThread(); }).join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(checker.CalledOnValidThread());
}

}  // namespace
}  // namespace rtc
