// The qxSys functions: accelerator-reachable memory over the driver.
#include "qx_sys.h"

#include <cstring>

#include "cnn_intf.h"
#include "vantolog/logging.h"

namespace {

constexpr uint32_t kMaxAllocSize = 2147479552u;  // 2^31 - 4096
// These values are passed unchanged to opu_mem_alloc, and they are the only difference between the
// uncached and cached allocators.
constexpr uint32_t kUncachedFlags = 0x30000u;
constexpr uint32_t kCachedFlags = 0x30001u;

// Logs and returns true on null, so each caller can return BAD_ARGUMENT at once.
bool IsNullMem(const qxSysMem* mem) {
  if (mem != nullptr) return false;
  VANTO_LOG(LS_ERROR) << "mem is null pointer";
  return true;
}

// Checks run null, zero, then the size cap, and mem->memSize records the rounded size rather than
// the requested one.
int AllocWithFlags(qxSysMem* mem, uint32_t size, uint32_t flags) {
  if (IsNullMem(mem)) return QX_SYS_STATUS_BAD_ARGUMENT;
  if (size == 0) {
    VANTO_LOG(LS_ERROR) << "The alloced memory size should be greater than 0";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  if (size > kMaxAllocSize) {
    VANTO_LOG(LS_ERROR) << "The alloced memory size should be less than 2^31 - 4096";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  // Rounds up to a multiple of 16, for example 100 becomes 112 and 16 stays 16; the cap above
  // keeps size + 15 from overflowing uint32_t.
  const uint32_t rounded = (size + 15u) & ~15u;
  void* block = opu_mem_alloc(rounded, flags);
  if (block == nullptr) {
    VANTO_LOG(LS_ERROR) << "Allocate memory failed, size:" << rounded;
    return QX_SYS_STATUS_NO_MEMORY;
  }
  // mem is written only after the driver returned a block, so a failed call leaves it untouched.
  mem->physAddr = opu_mem_phyaddr(block);
  mem->virtAddr = block;
  mem->memSize = rounded;
  return QX_SYS_STATUS_OK;
}

// The checks of qxSysWriteMem and qxSysReadMem.
int CheckCopy(const void* dest, const void* src, uint32_t size, const qxSysMem* block) {
  // Both pointers are checked before block->memSize is read, because block is the same pointer as
  // dest or src.
  if (dest == nullptr) {
    VANTO_LOG(LS_ERROR) << "dest is null pointer";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  if (src == nullptr) {
    VANTO_LOG(LS_ERROR) << "src is null pointer";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  // The limit is the rounded memSize, so a copy may exceed the requested allocation by up to 15
  // bytes.
  if (size == 0 || size > block->memSize) {
    VANTO_LOG(LS_ERROR) << "size is out of range (0, " << block->memSize << "]";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  return QX_SYS_STATUS_OK;
}

}  // namespace

extern "C" {

int qxSysAllocMem(qxSysMem* mem, uint32_t size) { return AllocWithFlags(mem, size, kUncachedFlags); }

int qxSysAllocCachedMem(qxSysMem* mem, uint32_t size) {
  return AllocWithFlags(mem, size, kCachedFlags);
}

// The fields are zeroed so the record no longer refers to the freed block.
int qxSysFreeMem(qxSysMem* mem) {
  if (IsNullMem(mem)) return QX_SYS_STATUS_BAD_ARGUMENT;
  opu_mem_free(mem->virtAddr);
  mem->physAddr = 0;
  mem->virtAddr = nullptr;
  mem->memSize = 0;
  return QX_SYS_STATUS_OK;
}

// The flag is validated before cacheability is tested, and a non-cacheable block returns OK with
// only a warning.
int qxSysFlushMem(const qxSysMem* mem, int flag) {
  if (IsNullMem(mem)) return QX_SYS_STATUS_BAD_ARGUMENT;
  if (flag != QX_SYS_FLUSH_INVALIDATE && flag != QX_SYS_FLUSH_CLEAN) {
    VANTO_LOG(LS_ERROR) << "invalid flag";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  if (opu_mem_is_cacheable(mem->virtAddr) == 0) {
    VANTO_LOG(LS_WARNING) << "memory is noncachable, ignore flush operation";
    return QX_SYS_STATUS_OK;
  }
  if (mem->memSize != 0) {
    opu_mem_cache_flush(mem->virtAddr, mem->memSize, static_cast<uint32_t>(flag));
  }
  return QX_SYS_STATUS_OK;
}

// The whole block is cleaned after the copy, not just size bytes, so the accelerator sees what the
// CPU wrote.
int qxSysWriteMem(qxSysMem* dest, const void* src, uint32_t size) {
  const int status = CheckCopy(dest, src, size, dest);
  if (status != QX_SYS_STATUS_OK) return status;
  std::memcpy(dest->virtAddr, src, size);
  if (opu_mem_is_cacheable(dest->virtAddr) != 0) {
    opu_mem_cache_flush(dest->virtAddr, dest->memSize, OPU_CACHE_CLEAN);
  }
  return QX_SYS_STATUS_OK;
}

int qxSysReadMem(void* dest, const qxSysMem* src, uint32_t size) {
  const int status = CheckCopy(dest, src, size, src);
  if (status != QX_SYS_STATUS_OK) return status;
  // Invalidating before the copy makes the CPU read what the accelerator wrote rather than stale
  // cache lines.
  if (opu_mem_is_cacheable(src->virtAddr) != 0) {
    opu_mem_cache_flush(src->virtAddr, src->memSize, OPU_CACHE_INVALIDATE);
  }
  std::memcpy(dest, src->virtAddr, size);
  return QX_SYS_STATUS_OK;
}

// The caller supplies physAddr and memSize, virtAddr is set only when mapping succeeds, and a
// failed mapping returns REGISTER_FAILED without logging.
int qxSysRegisterMem(qxSysMem* mem) {
  if (IsNullMem(mem)) return QX_SYS_STATUS_BAD_ARGUMENT;
  if (mem->memSize == 0) {
    VANTO_LOG(LS_ERROR) << "mem size should greater than 0";
    return QX_SYS_STATUS_BAD_ARGUMENT;
  }
  void* mapped = opu_mem_register(mem->physAddr, mem->memSize);
  if (mapped == nullptr) return QX_SYS_STATUS_REGISTER_FAILED;
  mem->virtAddr = mapped;
  return QX_SYS_STATUS_OK;
}

// Only virtAddr is passed to the driver, and unlike qxSysFreeMem the fields are left as they were.
int qxSysUnregisterMem(qxSysMem* mem) {
  if (IsNullMem(mem)) return QX_SYS_STATUS_BAD_ARGUMENT;
  opu_mem_unregister(mem->virtAddr);
  return QX_SYS_STATUS_OK;
}

}  // extern "C"
