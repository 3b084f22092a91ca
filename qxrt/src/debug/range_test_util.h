// Fixtures of the range tools' tests: instruction streams in accelerator
// memory and funccalls that run them.
#ifndef QXRT_DEBUG_RANGE_TEST_UTIL_H_
#define QXRT_DEBUG_RANGE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "isa/testing/raw_stream.h"
#include "qxrt/qxrt_debug.h"

namespace debug_test {

constexpr uint64_t kNop = 0;
constexpr uint64_t kRet = uint64_t{9} << 58;

// Streams copied into accelerator memory, and funccalls naming them.
class DeviceStreams {
 public:
  ~DeviceStreams() {
    for (void* block : blocks_) qxrtInternalOpuMemFree(block);
  }
  // Adds a funccall of march running words.
  qxrt_funccall_t& Add(const std::vector<uint64_t>& words, uint32_t march = QXRT_MARCH_Q5) {
    const uint32_t bytes = static_cast<uint32_t>(words.size() * 8);
    void* block = nullptr;
    EXPECT_EQ(qxrtInternalDeviceMalloc(&block, bytes, 0, QXRT_POOL_NONE), qxrtSuccess);
    void* cpu = nullptr;
    EXPECT_EQ(qxrtInternalGetCpuStagingBuffer(&cpu, bytes, 0, QXRT_POOL_NONE, block), qxrtSuccess);
    memcpy(cpu, words.data(), bytes);
    EXPECT_EQ(qxrtInternalCopyCpuToOpu(block, cpu, bytes), qxrtSuccess);
    qxrtInternalReleaseCpuStagingBuffer(cpu);
    blocks_.push_back(block);
    qxrt_funccall_t fc = {};
    fc.kind = 2;
    fc.march = march;
    fc.inst_addr = reinterpret_cast<uintptr_t>(block);
    fc.inst_num = static_cast<uint32_t>(words.size());
    fcs_.push_back(fc);
    return fcs_.back();
  }
  qxrt_funccall_t* data() { return fcs_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(fcs_.size()); }

 private:
  std::vector<void*> blocks_;
  std::vector<qxrt_funccall_t> fcs_;
};

// A request over all funccalls with a total range.
inline qxrt_shrink_fc_inst_config_t TotalRequest(DeviceStreams* streams, uint32_t begin,
                                                 uint32_t end) {
  qxrt_shrink_fc_inst_config_t config = {};
  config.param.fc_num = streams->size();
  config.param.use_total_inst_range = 1;
  config.param.total_inst_begin = begin;
  config.param.total_inst_end = end;
  config.param.funccalls = streams->data();
  config.param.march = QXRT_MARCH_UNKNOWN;
  return config;
}

// The words of the result's new buffer (unified boards: its CPU view).
inline std::vector<uint64_t> ResultWords(const qxrt_shrink_fc_inst_result_t& result) {
  return Words(result.insts_cpu, result.total_inst_num);
}

// Releases a result at the end of a test.
struct ResultGuard {
  qxrt_shrink_fc_inst_result_t result = {};
  ~ResultGuard() { qxrt_debug.ReleaseShrinkFcInstResult(&result); }
};

}  // namespace debug_test

#endif  // QXRT_DEBUG_RANGE_TEST_UTIL_H_
