// Run-time instruction streams of the host operators.
#include "hostops/stream_queue.h"

#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "ri/ri_record.h"

namespace qxrt {
namespace hostops {

// Runs on every exit from the stream's scope and hands the array to qxrtInternalDynArrayDestroy.
InstStream::~InstStream() { qxrtInternalDynArrayDestroy(&array); }

enumqxrtError QueueFrozenStream(uint32_t ri_id, void* frozen, const qxrt_dyn_array_t& stream,
                                uint32_t size) {
  // A null block means nothing was frozen, so nothing is queued and the call succeeds.
  if (frozen == nullptr) return qxrtSuccess;
  // When the frozen block is the array's own buffer, it is accelerator-visible CPU memory; any
  // other block is accelerator memory. The kind chosen here decides the allocator that later frees
  // the block.
  const bool own_storage = frozen == stream.data;
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(frozen),
                                          own_storage ? QXRT_RI_MEM_OPU_CPU : QXRT_RI_MEM_OPU, size,
                                          0};
  // On success the run instance holds the block, and the caller must not free it.
  const enumqxrtError status = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
  // If the block cannot be queued, it is freed at once with the allocator that matches its kind,
  // so it does not leak. The failure is then returned through QXRT_REPORT.
  if (status != qxrtSuccess) {
    if (own_storage) {
      qxrtInternalOpuCpuMemFree(frozen);
    } else {
      qxrtInternalOpuMemFree(frozen);
    }
    return QXRT_REPORT(status);
  }
  return qxrtSuccess;
}

}  // namespace hostops
}  // namespace qxrt
