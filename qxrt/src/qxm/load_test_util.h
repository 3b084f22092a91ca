// Helpers of the load, unload and query tests.
#ifndef QXRT_QXM_LOAD_TEST_UTIL_H_
#define QXRT_QXM_LOAD_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/config.h"
#include "core/memory.h"
#include "model_builder/qxm_writer.h"
#include "opu_standin.h"
#include "qxm/load.h"
#include "qxm/slots.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace qxm_load_test {

namespace qb = qxm_builder;

// Runs body in a child process (fresh march and process-wide state); the
// child's gtest failures fail the calling test.
inline void InChild(const std::function<void()>& body,
                    const vrt_testing::ChildOptions& options = {}) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [&] {
        // A child of a process that already loaded files starts without a
        // march, as a fresh process would (ctest runs each test alone).
        __atomic_store_n(&qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_RELEASE);
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "child output:\n" << r.out << "\nstderr:\n" << r.err;
}

inline qxrt_qxm_handle_t Load(const qb::Bytes& bytes) {
  qxrt_qxm_handle_t handle = 0;
  EXPECT_EQ(qxrtLoadQXMFromAddr(&handle, bytes.data(), bytes.size()), qxrtSuccess);
  return handle;
}

// Accelerator blocks held, the memory pools' parked blocks (a load's staging
// buffer waits there for the next load) given back first.
inline uint64_t LiveBlocks() {
  qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact);
  qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_near);
  opu_standin_stats stats;
  opu_standin_get_stats(&stats);
  return stats.live_mem_blocks + stats.live_cpumem_blocks;
}

inline qxrt_model_handle_t ModelOf(qxrt_qxm_handle_t qxm, uint32_t index) {
  return qxrtInternalMakeModelHandle(qxrt::HandleSlot(qxm), index) | 0x3FFFFFull;
}

inline const uint8_t* ModelRecord(qxrt_qxm_handle_t qxm, uint32_t index) {
  const uint8_t* model = nullptr;
  const qxrt_model_handle_t h = ModelOf(qxm, index);
  EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&model, &h), qxrtSuccess);
  return model;
}

inline qxrt_feature_handle_t FeatureOf(qxrt_qxm_handle_t qxm, uint32_t model, uint32_t feature) {
  return qxrtInternalMakeFeatureHandle(qxrt::HandleSlot(qxm), model, feature);
}

}  // namespace qxm_load_test

#endif  // QXRT_QXM_LOAD_TEST_UTIL_H_
