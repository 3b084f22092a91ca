// A host-memory hook that fails from a chosen call on, for the failure
// paths of stream growth:
//
//   { FailingMalloc failing(0); status = append(&stream); }  // first malloc fails
#ifndef QXRT_ISA_TESTING_FAILING_MALLOC_H_
#define QXRT_ISA_TESTING_FAILING_MALLOC_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qxrt/qxrt_core.h"

namespace qxrt_isa_testing {

inline int g_mallocs_left = 0;
inline void* LimitedMalloc(size_t size) { return g_mallocs_left-- > 0 ? malloc(size) : nullptr; }

// Installs the hook for its lifetime; successes mallocs succeed first.
class FailingMalloc {
 public:
  explicit FailingMalloc(int successes) {
    g_mallocs_left = successes;
    qxrt_memory_hook_t hook = {};
    hook.malloc_fn = LimitedMalloc;
    hook.free_fn = free;
    EXPECT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  }
  ~FailingMalloc() {
    qxrt_memory_hook_t hook = {};
    hook.free_fn = free;
    qxrtSetGlobalMemoryHook(&hook);
  }
  FailingMalloc(const FailingMalloc&) = delete;
  FailingMalloc& operator=(const FailingMalloc&) = delete;
};

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_FAILING_MALLOC_H_
