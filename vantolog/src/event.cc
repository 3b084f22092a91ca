/*
 * Implements Event with a mutex, a condition variable and a flag. Set raises the flag and wakes
 * every waiter. Wait blocks until the flag is up or until a deadline that EventDeadline computes
 * from the current time has passed.
 */
#include "vantolog/event.h"

#include <sys/time.h>

#include "internal.h"
#include "vantolog/checks.h"

namespace rtc {

namespace internal {

timespec EventDeadline(const timeval& now, int milliseconds) {
  timespec ts;
  ts.tv_sec = now.tv_sec + milliseconds / 1000;
  // Example: now 5 s 900000 us and 250 ms give 5 s and 1150000000 ns, which the carry turns into 6
  // s and 150000000 ns.
  ts.tv_nsec = now.tv_usec * 1000 + static_cast<long>(milliseconds % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

}  // namespace internal

Event::Event(bool manual_reset, bool initially_signaled)
    : is_manual_reset_(manual_reset), event_status_(initially_signaled) {
  VANTO_CHECK(pthread_mutex_init(&event_mutex_, NULL) == 0);
  VANTO_CHECK(pthread_cond_init(&event_cond_, NULL) == 0);
}

Event::~Event() {
  pthread_mutex_destroy(&event_mutex_);
  pthread_cond_destroy(&event_cond_);
}

void Event::Set() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = true;
  pthread_cond_broadcast(&event_cond_);
  pthread_mutex_unlock(&event_mutex_);
}

void Event::Reset() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
}

bool Event::Wait(int milliseconds) {
  timespec deadline = {0, 0};
  if (milliseconds != kForever) {
    timeval now;
    gettimeofday(&now, nullptr);
    deadline = internal::EventDeadline(now, milliseconds);
  }
  pthread_mutex_lock(&event_mutex_);
  int error = 0;
  // The loop rechecks the flag after wake-ups that had no Set. With milliseconds 0 the deadline
  // has already passed, so the timed wait fails at once unless the flag is up.
  while (!event_status_ && error == 0) {
    error = milliseconds == kForever
                ? pthread_cond_wait(&event_cond_, &event_mutex_)
                : pthread_cond_timedwait(&event_cond_, &event_mutex_, &deadline);
  }
  // A wait that failed ends the call with false, even if the event became
  // signalled meanwhile.
  const bool signaled = event_status_ && error == 0;
  // After a broadcast, each woken waiter rechecks the flag under the mutex; the first one clears
  // it, and the others go back to waiting.
  if (signaled && !is_manual_reset_) event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
  return signaled;
}

}  // namespace rtc
