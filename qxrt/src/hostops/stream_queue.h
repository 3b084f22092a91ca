// Instruction streams that host operators generate at run time: the
// CPU-side stream, destroyed on scope exit, and the hand-over of its frozen
// device copy to the run instance.
#ifndef QXRT_HOSTOPS_STREAM_QUEUE_H_
#define QXRT_HOSTOPS_STREAM_QUEUE_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

namespace qxrt {
namespace hostops {

// A stream of 8-byte instructions; its storage is released on scope exit
// unless freezing handed it over.
struct InstStream {
  InstStream() = default;
  ~InstStream();
  InstStream(const InstStream&) = delete;
  InstStream& operator=(const InstStream&) = delete;
  qxrt_dyn_array_t array = {};
};

// Queues a frozen stream (`frozen`, from qxrtInternalDynArrayFreezeToOpu on
// `stream`) for release at the run instance's next segment: as
// accelerator-visible CPU memory when it is the array's own storage (unified
// boards), as accelerator memory otherwise, recording `size` bytes. A block
// that cannot be queued is freed. Nothing to do for a null block.
enumqxrtError QueueFrozenStream(uint32_t ri_id, void* frozen, const qxrt_dyn_array_t& stream,
                                uint32_t size);

}  // namespace hostops
}  // namespace qxrt

#endif  // QXRT_HOSTOPS_STREAM_QUEUE_H_
