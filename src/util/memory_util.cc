#include "util/memory_util.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <unordered_map>

#include "cnn_intf.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

void SleepMilliseconds(int ms) {
  if (ms <= 0) return;
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace {

// Calls attempt() up to `attempts` times, pausing after each failure; true on
// the first success.
template <typename Attempt>
bool Retry(int attempts, int pause_ms, Attempt attempt) {
  for (int i = 0; i < attempts; ++i) {
    if (attempt()) return true;
    SleepMilliseconds(pause_ms);
  }
  return false;
}

}  // namespace

int qxSysAllocOPUMemWrapper(uint32_t size, qxSysMem* mem, bool cached, int attempts,
                            int pause_ms) {
  const bool ok = Retry(attempts, pause_ms, [&] {
    return (cached ? qxSysAllocCachedMem(mem, size) : qxSysAllocMem(mem, size)) == 0;
  });
  return ok ? QX_SYS_STATUS_OK : QX_SYS_STATUS_NO_MEMORY;
}

void* malloc_wrapper(uint32_t size, int attempts, int pause_ms) {
  void* block = nullptr;
  Retry(attempts, pause_ms, [&] { return (block = malloc(size)) != nullptr; });
  return block;
}

uint64_t get_sysmem_vaddr(const qxSysMem* mem) {
  const uint64_t own = reinterpret_cast<uintptr_t>(mem->virtAddr);
  if (opu_mem_phyaddr(mem->virtAddr) != 0) return own;

  // Registered ranges by device address, with the size each mapping covers.
  struct Mapping {
    uint64_t addr;
    uint32_t size;
  };
  static std::unordered_map<uint64_t, Mapping> cache;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  auto it = cache.find(mem->physAddr);
  if (it != cache.end() && it->second.size >= mem->memSize) return it->second.addr;
  // A larger request maps again; the earlier, shorter mapping stays valid.
  void* mapped = opu_mem_register(mem->physAddr, mem->memSize);
  if (mapped == nullptr) {
    VANTO_LOG(LS_TRACE) << "register failed, ignore, addr:" << mem->physAddr;
    return own;
  }
  VANTO_LOG(LS_TRACE) << "registered:" << mem->physAddr;
  const Mapping mapping{reinterpret_cast<uintptr_t>(mapped), mem->memSize};
  cache[mem->physAddr] = mapping;
  return mapping.addr;
}

}  // namespace dnn
}  // namespace vanto
