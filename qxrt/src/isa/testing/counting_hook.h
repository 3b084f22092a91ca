// A host-memory hook that counts the runtime's allocations: every malloc and
// every realloc (each growth of a stream) adds one to g_host_allocations.
#ifndef QXRT_ISA_TESTING_COUNTING_HOOK_H_
#define QXRT_ISA_TESTING_COUNTING_HOOK_H_

#include <stdlib.h>

#include <cstdint>

#include "qxrt/qxrt_core.h"

namespace qxrt_isa_testing {

inline int64_t g_host_allocations = 0;
inline void* CountingMalloc(size_t size) {
  ++g_host_allocations;
  return malloc(size);
}
inline void* CountingRealloc(void* ptr, size_t size) {
  ++g_host_allocations;
  return realloc(ptr, size);
}

// Installs the counting hook (the count itself is left as it is).
inline enumqxrtError InstallCountingHook() {
  qxrt_memory_hook_t hook = {};
  hook.malloc_fn = CountingMalloc;
  hook.realloc_fn = CountingRealloc;
  hook.free_fn = free;
  return qxrtSetGlobalMemoryHook(&hook);
}

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_COUNTING_HOOK_H_
