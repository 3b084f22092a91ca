// The two simulated accelerator cores: per core a queue of function-call
// records (preemptive ones first) and a thread that runs them in order, and
// per driver core a queue of completed interrupt ids. A core's thread starts
// with the first submission that gives the core work, not when it is opened:
// a board's cores need no thread of the caller's process, so opening one
// costs no thread start here either.
#ifndef PLATFORM_OPU_DRIVER_SRC_CORES_H_
#define PLATFORM_OPU_DRIVER_SRC_CORES_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api.h"

namespace opu_standin {

// What identifies a function call across copies of its record.
struct FuncKey {
  uint32_t ri_id;
  uint64_t inst_addr;
  uint32_t core_index;
  bool operator==(const FuncKey& o) const {
    return ri_id == o.ri_id && inst_addr == o.inst_addr && core_index == o.core_index;
  }
};

FuncKey KeyOf(const uint8_t* record);

class Cores {
 public:
  static Cores& Get();
  // Stops the core threads and joins them; later calls fail or find nothing.
  static void ShutdownAll();

  int Open(int core);
  int AvailableSlots(int core_id);
  int Submit(const void* funccalls, uint32_t count, uint32_t driver_core, uint32_t reserved,
             uint32_t preempt);
  int WaitDone(uint32_t driver_core, uint32_t timeout_ms);
  int IsRunning(const void* funccalls, uint32_t count);

  void HoldNext(uint32_t count, int32_t polls);
  void ReleaseHeld();
  bool WaitHeld(uint32_t count, uint32_t timeout_ms);
  void SetDeviceModel(opu_standin_device_model model, void* user);
  void SetOpenFails(int core, bool fail);
  bool WaitIdle(uint32_t timeout_ms);
  // Holds, device model, open failures and undelivered completions cleared.
  void ResetControl();

  // Fork support: the parent's lock is held across fork(); the child gets a
  // fresh object (its threads did not survive) that keeps the open cores.
  static void LockForFork();
  static void UnlockAfterFork();
  static void RenewInChild();

 private:
  // Submissions and jobs are recycled through free lists under mu_: once
  // the stand-in has held its largest backlog, submitting allocates nothing.
  struct Submission {
    std::vector<uint8_t> bytes;
    uint32_t driver_core = 0;
    uint32_t jobs_left = 0;  // recycled when its last job completes
    // Both cores: interrupt id and calls left before it is reported.
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    uint32_t& Pending(uint32_t interrupt);
  };
  struct Job {
    Submission* submission = nullptr;
    Job* next = nullptr;  // in its core's queue
    const uint8_t* record = nullptr;
    FuncKey key{};
    uint32_t interrupt = 0;
    uint32_t time_us = 0;
    bool held = false;
    int32_t polls_left = 0;
    bool released = false;
  };
  // A FIFO of jobs linked through Job::next.
  struct JobQueue {
    Job* head = nullptr;
    Job* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void Push(Job* job);
    Job* Pop();
  };
  // A FIFO of interrupt ids that keeps its capacity.
  struct IdQueue {
    std::vector<uint32_t> ids;
    size_t head = 0;
    bool empty() const { return head == ids.size(); }
    void Push(uint32_t id);
    uint32_t Pop();
    void Clear();
  };
  struct Core {
    JobQueue preempt, normal;
    Job* current = nullptr;
    uint32_t outstanding = 0;  // queued and running
    bool open = false;
    bool fail_open = false;
    bool started = false;  // its thread has taken the lock once
    std::thread thread;
    std::condition_variable work;  // its thread is the only waiter
  };

  Cores() = default;
  void StartLocked(int core);  // under mu_
  void Run(int core);
  // Settles the core's current job; the driver core whose waiter must be
  // woken (1 .. 3), or 0.
  uint32_t CompleteLocked(int core);
  bool UnfinishedLocked(const FuncKey& key) const;
  bool HeldReleasedLocked(const std::vector<FuncKey>& keys) const;
  Job* TakeJobLocked();
  Submission* TakeSubmissionLocked();
  void Stop();

  std::mutex mu_;
  Core cores_[2];
  IdQueue done_[3];  // by driver core - 1
  std::condition_variable done_cv_[3];
  std::condition_variable state_cv_;  // a call completed or a hold was released
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<Job*> free_jobs_;
  std::vector<std::unique_ptr<Submission>> submissions_;
  std::vector<Submission*> free_submissions_;
  uint32_t holds_left_ = 0;
  int32_t hold_polls_ = 0;
  opu_standin_device_model model_ = nullptr;
  void* model_user_ = nullptr;
  bool stop_ = false;
};

}  // namespace opu_standin

#endif  // PLATFORM_OPU_DRIVER_SRC_CORES_H_
