// Locks: a recursive mutex with scope guards, and a spin lock for very short
// sections.
#ifndef VANTOLOG_CRITICAL_SECTION_H_
#define VANTOLOG_CRITICAL_SECTION_H_

#include <pthread.h>

namespace rtc {

// Recursive mutex: the owning thread may enter again; every Enter needs its
// Leave.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const;
  void Leave() const;
  bool TryEnter() const;
  // Always true: ownership is not tracked.
  bool CurrentThreadIsOwner() const;

 private:
  mutable pthread_mutex_t mutex_;
};

class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs);
  ~CritScope();
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const CriticalSection* const cs_;
};

// Tries once to enter; leaves on destruction only if that succeeded.
class TryCritScope {
 public:
  explicit TryCritScope(const CriticalSection* cs);
  ~TryCritScope();
  TryCritScope(const TryCritScope&) = delete;
  TryCritScope& operator=(const TryCritScope&) = delete;

  bool locked() const { return locked_; }

 private:
  const CriticalSection* const cs_;
  const bool locked_;
};

// Spin lock without a constructor: a zero-initialised instance is free.
// Waiters yield with a zero nanosleep between attempts.
struct GlobalLockPod {
  void Lock();
  void Unlock();

  int lock_acquired;  // 0 free, 1 held
};

class GlobalLock : public GlobalLockPod {
 public:
  GlobalLock();
};

class GlobalLockScope {
 public:
  explicit GlobalLockScope(GlobalLockPod* lock);
  ~GlobalLockScope();
  GlobalLockScope(const GlobalLockScope&) = delete;
  GlobalLockScope& operator=(const GlobalLockScope&) = delete;

 private:
  GlobalLockPod* const lock_;
};

}  // namespace rtc

#endif  // VANTOLOG_CRITICAL_SECTION_H_
