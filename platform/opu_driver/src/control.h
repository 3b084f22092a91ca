// Process-wide state of the stand-in that tests steer: current settings,
// failure injection, counters and the records of flushes and submissions.
#ifndef PLATFORM_OPU_DRIVER_SRC_CONTROL_H_
#define PLATFORM_OPU_DRIVER_SRC_CONTROL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "api.h"
#include "settings.h"

namespace opu_standin {

// Keeps the most recent kCapacity entries and counts all of them.
template <typename T>
class RecordLog {
 public:
  static constexpr size_t kCapacity = 4096;

  void Add(const T& entry) {
    // All of it at once: recording never allocates again.
    if (entries_.capacity() < kCapacity) entries_.reserve(kCapacity);
    if (entries_.size() < kCapacity) {
      entries_.push_back(entry);
    } else {
      entries_[total_ % kCapacity] = entry;
    }
    ++total_;
  }
  size_t CopyOut(T* out, size_t max) const {
    size_t kept = entries_.size();
    size_t oldest = total_ > kCapacity ? total_ % kCapacity : 0;
    for (size_t i = 0; i < kept && i < max && out != nullptr; ++i) {
      out[i] = entries_[(oldest + i) % kept];
    }
    return total_;
  }
  void Clear() {
    entries_.clear();
    total_ = 0;
  }

 private:
  std::vector<T> entries_;
  size_t total_ = 0;
};

struct Counters {
  std::atomic<uint64_t> allocs{0}, failed_allocs{0}, bad_frees{0}, bad_unregisters{0};
  std::atomic<uint64_t> memcpys{0}, failed_memcpys{0}, flushes{0};
  std::atomic<uint64_t> submissions{0}, failed_submissions{0}, completed_funccalls{0};
};

class Control {
 public:
  static Control& Get();
  // Null until the first Get (which reads the environment).
  static Control* Existing();

  uint32_t chip() const { return chip_.load(std::memory_order_relaxed); }
  bool strict() const { return strict_.load(std::memory_order_relaxed); }
  double time_scale() const { return time_scale_.load(std::memory_order_relaxed); }
  uint32_t queue_capacity() const { return queue_capacity_.load(std::memory_order_relaxed); }
  uint64_t alloc_limit() const { return alloc_limit_.load(std::memory_order_relaxed); }
  Settings settings() const;
  // The settings the environment chose (never reset).
  const Settings& environment() const { return environment_; }

  void set_chip(uint32_t chip) { chip_ = chip; }
  void set_strict(bool strict) { strict_ = strict; }
  void set_time_scale(double scale) { time_scale_ = scale; }
  void set_queue_capacity(uint32_t slots) { queue_capacity_ = slots; }
  void set_alloc_limit(uint64_t size) { alloc_limit_ = size; }
  void set_version(uint32_t major, uint32_t minor, uint32_t patch);
  void set_clock(uint64_t hz);

  // Counts one call of op and answers whether it is to fail.
  bool ShouldFail(opu_standin_fail_op op);
  void SetFailure(opu_standin_fail_op op, uint32_t nth, uint32_t count);

  void RecordFlush(const opu_standin_flush_record& record);
  void RecordSubmit(const opu_standin_submit_record& record);
  size_t CopyFlushes(opu_standin_flush_record* out, size_t max);
  size_t CopySubmits(opu_standin_submit_record* out, size_t max);
  void ClearRecords();

  // Settings back to the environment's, injections, records and counters cleared.
  void Reset();

  Counters& counters() { return counters_; }
  std::mutex& mutex() { return mu_; }

 private:
  Control();
  void ApplySettings(const Settings& s);

  struct Injection {
    uint64_t seen = 0;
    uint64_t first = 0;  // 0: off
    uint64_t last = 0;
  };

  const Settings environment_;
  std::atomic<uint32_t> chip_{0};
  std::atomic<bool> strict_{false};
  std::atomic<double> time_scale_{0.0};
  std::atomic<uint32_t> queue_capacity_{kDefaultQueueCapacity};
  std::atomic<uint64_t> alloc_limit_{0};
  Counters counters_;

  mutable std::mutex mu_;  // guards what follows
  uint32_t version_[3] = {0, 0, 0};
  uint64_t clock_hz_ = 0;
  Injection injections_[OPU_STANDIN_FAIL_OP_COUNT];
  RecordLog<opu_standin_flush_record> flushes_;
  RecordLog<opu_standin_submit_record> submits_;
};

}  // namespace opu_standin

#endif  // PLATFORM_OPU_DRIVER_SRC_CONTROL_H_
