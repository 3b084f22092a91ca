// The two simulated accelerator cores: per core a queue of function-call
// records (preemptive ones first) and a thread that runs them in order, and
// per driver core a queue of completed interrupt ids.
#ifndef PLATFORM_OPU_DRIVER_SRC_CORES_H_
#define PLATFORM_OPU_DRIVER_SRC_CORES_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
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

struct FuncKeyHash {
  size_t operator()(const FuncKey& k) const {
    return std::hash<uint64_t>()(k.inst_addr * 31 + (uint64_t{k.ri_id} << 8) + k.core_index);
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
  struct Submission {
    std::vector<uint8_t> bytes;
    uint32_t driver_core = 0;
    std::unordered_map<uint32_t, uint32_t> pending;  // both cores: id -> calls left
  };
  struct Job {
    std::shared_ptr<Submission> submission;
    const uint8_t* record = nullptr;
    FuncKey key{};
    uint32_t interrupt = 0;
    uint32_t time_us = 0;
    bool held = false;
    int32_t polls_left = 0;
    bool released = false;
  };
  struct Core {
    std::deque<std::unique_ptr<Job>> preempt, normal;
    std::unique_ptr<Job> current;
    uint32_t outstanding = 0;  // queued and running
    bool open = false;
    bool fail_open = false;
    bool started = false;  // its thread runs
    std::thread thread;
    std::condition_variable work;
  };

  Cores() = default;
  void StartLocked(std::unique_lock<std::mutex>& lock, int core);
  void Run(int core);
  void CompleteLocked(int core, std::unique_ptr<Job> job);
  bool HeldReleasedLocked(const std::vector<FuncKey>& keys) const;
  void Stop();

  std::mutex mu_;
  Core cores_[2];
  std::deque<uint32_t> done_[3];  // by driver core - 1
  std::condition_variable done_cv_[3];
  std::condition_variable state_cv_;  // a call completed or a hold was released
  std::unordered_map<FuncKey, uint32_t, FuncKeyHash> unfinished_;
  uint32_t holds_left_ = 0;
  int32_t hold_polls_ = 0;
  opu_standin_device_model model_ = nullptr;
  void* model_user_ = nullptr;
  bool stop_ = false;
};

}  // namespace opu_standin

#endif  // PLATFORM_OPU_DRIVER_SRC_CORES_H_
