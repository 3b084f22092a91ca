// An event that threads wait on, with manual or automatic reset.
#ifndef VANTOLOG_EVENT_H_
#define VANTOLOG_EVENT_H_

#include <pthread.h>

namespace rtc {

class Event {
 public:
  static constexpr int kForever = -1;

  Event(bool manual_reset, bool initially_signaled);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter.
  void Set();
  void Reset();
  // Waits up to `milliseconds` (kForever: no limit; 0: test without
  // blocking). True when signalled; an automatic-reset event is then cleared,
  // so one Set is consumed by one waiter. The deadline is on the realtime
  // clock.
  bool Wait(int milliseconds);

 private:
  pthread_mutex_t event_mutex_;
  pthread_cond_t event_cond_;
  const bool is_manual_reset_;
  bool event_status_;
};

}  // namespace rtc

#endif  // VANTOLOG_EVENT_H_
