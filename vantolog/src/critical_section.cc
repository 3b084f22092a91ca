/*
 * Implements the locks with POSIX mutexes and GCC atomic builtins. CriticalSection is a recursive
 * mutex, the scope classes enter in their constructor and leave in their destructor, and
 * GlobalLockPod spins on an int with compare-and-swap.
 */
#include "vantolog/critical_section.h"

#include <time.h>

namespace rtc {

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&mutex_); }

void CriticalSection::Enter() const { pthread_mutex_lock(&mutex_); }

void CriticalSection::Leave() const { pthread_mutex_unlock(&mutex_); }

bool CriticalSection::TryEnter() const { return pthread_mutex_trylock(&mutex_) == 0; }

bool CriticalSection::CurrentThreadIsOwner() const { return true; }

CritScope::CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }

CritScope::~CritScope() { cs_->Leave(); }

TryCritScope::TryCritScope(const CriticalSection* cs) : cs_(cs), locked_(cs->TryEnter()) {}

TryCritScope::~TryCritScope() {
  if (locked_) cs_->Leave();
}

void GlobalLockPod::Lock() {
  const timespec zero = {0, 0};
  int expected = 0;
  // A failed compare-and-swap stores the current value, 1, in expected, so expected is reset to 0
  // before the next try.
  while (!__atomic_compare_exchange_n(&lock_acquired, &expected, 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
    expected = 0;
    nanosleep(&zero, nullptr);
  }
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void GlobalLockPod::Unlock() {
  int expected = 1;
  // Only 1 is swapped to 0, so unlocking a free lock leaves it at 0.
  __atomic_compare_exchange_n(&lock_acquired, &expected, 0, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Needed for instances that are not zero-initialised, such as locals.
GlobalLock::GlobalLock() { lock_acquired = 0; }

GlobalLockScope::GlobalLockScope(GlobalLockPod* lock) : lock_(lock) { lock_->Lock(); }

GlobalLockScope::~GlobalLockScope() { lock_->Unlock(); }

}  // namespace rtc
