/*
 * Tests both lock kinds: the spin lock under contention from eight threads, and the recursive
 * mutex entered again by its owner and tried from another thread.
 */
#include "vantolog/critical_section.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rtc {
namespace {

TEST(GlobalLock, SerialisesIncrements) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 100000;
  static GlobalLockPod pod_lock;  // zero-initialised: free
  GlobalLock lock;
  long pod_total = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncrements; ++i) {
        // Odd threads use the lock without a constructor and even threads the constructed one;
        // each counter is guarded by one lock only, so the sum must be 8 * 100000 = 800000.
        GlobalLockScope scope(t % 2 ? &pod_lock : static_cast<GlobalLockPod*>(&lock));
        if (t % 2) {
          ++pod_total;
        } else {
          ++total;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pod_total + total, long{kThreads} * kIncrements);
  EXPECT_EQ(lock.lock_acquired, 0);
  EXPECT_EQ(pod_lock.lock_acquired, 0);
}

TEST(GlobalLock, UnlockOfFreeLockChangesNothing) {
  GlobalLock lock;
  lock.Unlock();
  EXPECT_EQ(lock.lock_acquired, 0);
  lock.Lock();
  EXPECT_EQ(lock.lock_acquired, 1);
  lock.Unlock();
  EXPECT_EQ(lock.lock_acquired, 0);
}

TEST(CriticalSection, ReentersOnOneThread) {
  CriticalSection cs;
  {
    CritScope outer(&cs);
    CritScope inner(&cs);
    // The try succeeds because the mutex is recursive and this thread already holds it.
    TryCritScope again(&cs);
    EXPECT_TRUE(again.locked());
    EXPECT_TRUE(cs.CurrentThreadIsOwner());
  }
  // Fully released: another thread gets it.
  bool other_locked = false;
  std::thread([&] {
    TryCritScope scope(&cs);
    other_locked = scope.locked();
  }).join();
  EXPECT_TRUE(other_locked);
}

TEST(CriticalSection, TryFromAnotherThreadWhileHeld) {
  CriticalSection cs;
  CritScope held(&cs);
  bool other_locked = true;
  std::thread([&] {
    // trylock from a thread that does not own the mutex fails at once instead of blocking, so the
    // join returns.
    TryCritScope scope(&cs);
    other_locked = scope.locked();
  }).join();
  EXPECT_FALSE(other_locked);
  // The failed try released nothing: the holder can still leave cleanly.
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

}  // namespace
}  // namespace rtc
