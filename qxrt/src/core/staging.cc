// Staging buffers and copies between CPU and accelerator memory. On a
// unified address space the CPU uses accelerator memory at the same address:
// staging buffers are the blocks themselves and a copy onto the same address
// is cache maintenance.
#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"

extern "C" {

// On a unified address space, returns the accelerator block itself and ignores size, flags and
// pool_type. Otherwise it allocates new accelerator-visible CPU memory that is not filled, so the
// caller must copy the data in.
enumqxrtError qxrtInternalGetCpuStagingBuffer(void** out, uint32_t size, uint32_t flags,
                                              int32_t pool_type, void* opu_address) {
  // The null checks come first, so they fail on both address-space layouts.
  if (opu_address == nullptr || out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (qxrt::UnifiedAddressSpace()) {
    *out = opu_address;
    return qxrtSuccess;
  }
  QXRT_RETURN_IF_ERROR(qxrt_opu_cpumem_alloc_wrapper(out, size, flags, pool_type));
  return qxrtSuccess;
}

// On a unified address space the buffer is the block itself, so nothing is released here and the
// block's owner still frees it.
void qxrtInternalReleaseCpuStagingBuffer(void* buffer) {
  if (!qxrt::UnifiedAddressSpace()) qxrtInternalOpuCpuMemFree(buffer);
}

// Mirrors the CPU staging buffer: on a split address space it allocates accelerator memory through
// the pool and retry path.
enumqxrtError qxrtInternalGetOpuStagingBuffer(void** out, uint32_t size, uint32_t flags,
                                              int32_t pool_type, void* cpu_address) {
  if (cpu_address == nullptr || out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (qxrt::UnifiedAddressSpace()) {
    *out = cpu_address;
    return qxrtSuccess;
  }
  QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(out, size, flags, pool_type));
  return qxrtSuccess;
}

void qxrtInternalReleaseOpuStagingBuffer(void* buffer) {
  if (!qxrt::UnifiedAddressSpace()) qxrtInternalOpuMemFree(buffer);
}

enumqxrtError qxrtInternalCopyOpuToCpu(void* cpu_dst, const void* opu_src, uint32_t size) {
  // Copying a block onto its own address on a unified address space only invalidates the cache for
  // the range; no data moves.
  if (qxrt::UnifiedAddressSpace() && cpu_dst == opu_src) {
    opu_mem_cache_flush(cpu_dst, size, OPU_CACHE_INVALIDATE);
    return qxrtSuccess;
  }
  // A nonzero result from the copy function becomes a copy-failure report.
  if (qxrt::OpuMemcpyFn()(cpu_dst, opu_src, size, OPU_MEMCPY_TO_CPU) != 0) {
    return QXRT_REPORT(qxrtErrorOPUCPUMemcpyFail);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalCopyCpuToOpu(void* opu_dst, const void* cpu_src, uint32_t size) {
  // Onto the same address, the CPU cache is cleaned for the range instead of copying.
  if (qxrt::UnifiedAddressSpace() && opu_dst == cpu_src) {
    opu_mem_cache_flush(opu_dst, size, OPU_CACHE_CLEAN);
    return qxrtSuccess;
  }
  if (qxrt::OpuMemcpyFn()(opu_dst, cpu_src, size, OPU_MEMCPY_TO_DEVICE) != 0) {
    return QXRT_REPORT(qxrtErrorOPUCPUMemcpyFail);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalCopyOpuCpu(void* dst, const void* src, uint32_t size,
                                     uint32_t direction) {
  // The OPU_MEMCPY_* direction values route to the two copies; any other value is reported as a
  // developer error.
  switch (direction) {
    case OPU_MEMCPY_TO_DEVICE:
      return qxrtInternalCopyCpuToOpu(dst, src, size);
    case OPU_MEMCPY_TO_CPU:
      return qxrtInternalCopyOpuToCpu(dst, src, size);
    default:
      return QXRT_REPORT(qxrtErrorForDeveloper);
  }
}

}  // extern "C"
