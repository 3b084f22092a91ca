// Pools of small integer ids (run-instance ids, interrupt ids). Ids cycle in
// first-freed, first-reused order; 0 is never an id and means failure.
#ifndef SRC_UTIL_ID_POOL_H_
#define SRC_UTIL_ID_POOL_H_

#include <stdint.h>

#include "util/memory_util.h"
#include "util/ring_queue.h"
#include "util/spin_flag.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// Hands out the ids 1 .. Max - 1.
template <int First, int Step, int Max>
class IDPool {
  static_assert(Max > 1, "an id pool holds at least one id");

 public:
  static constexpr int kLooks = 30;  // 1 ms apart, once the pool is empty

  static IDPool& GetInstance() {
    static IDPool pool;
    return pool;
  }

  IDPool() : ids_(static_cast<size_t>(Max - 1)) {
    for (uint32_t id = 1; id < static_cast<uint32_t>(Max); ++id) ids_.push(id);
  }
  IDPool(const IDPool&) = delete;
  IDPool& operator=(const IDPool&) = delete;

  // A free id; waits about 30 ms for one when none is free; 0 on failure.
  uint32_t AllocId() {
    uint32_t id = TryAlloc();
    if (id != 0) return id;
    VANTO_LOG(LS_WARNING) << "Can not alloc id from pool! Wait id release!";
    for (int look = 0; look < kLooks; ++look) {
      SleepMilliseconds(1);
      id = TryAlloc();
      if (id != 0) return id;
    }
    VANTO_LOG(LS_ERROR) << "Can not alloc id from pool after many attempts!";
    return 0;
  }

  // Ids outside 1 .. Max - 1 are ignored.
  void ReleaseId(uint32_t id) {
    if (id < 1 || id > static_cast<uint32_t>(Max - 1)) return;
    SpinGuard guard(flag_);
    ids_.push(id);
  }

 private:
  uint32_t TryAlloc() {
    SpinGuard guard(flag_);
    if (ids_.empty()) return 0;
    uint32_t id = ids_.front();
    ids_.pop();
    return id;
  }

  RingQueue<uint32_t> ids_;  // never holds more than Max - 1 ids
  SpinFlag flag_;
};

// Run-instance ids 1 .. 255.
using RiIdPool = IDPool<0, 1, 256>;
// Interrupt ids of submissions 1 .. 254.
using IrqIdPool = IDPool<1, 1, 255>;

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_ID_POOL_H_
