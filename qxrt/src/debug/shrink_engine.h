// The working state of one range-tool call (shrink, nop-fill, duplicate) and
// the steps the three tools share. Everything it holds is released when it
// goes out of scope unless Complete() handed it to the result.
#ifndef QXRT_DEBUG_SHRINK_ENGINE_H_
#define QXRT_DEBUG_SHRINK_ENGINE_H_

#include <stdint.h>

#include <functional>

#include "debug/stream_tools.h"

namespace qxrt {
namespace debug {

struct RangeWork {
  RangeWork() = default;
  RangeWork(const RangeWork&) = delete;
  RangeWork& operator=(const RangeWork&) = delete;
  ~RangeWork();

  // Modes, analysis, normalisation, list 1 and the per-instruction flags.
  enumqxrtError Prepare();
  // UniformShrinkFcInstParam (slot 24) on the request.
  enumqxrtError Normalise();
  // The new buffer of count instructions and its CPU view.
  enumqxrtError AllocateBuffer(uint64_t count);
  // Every funccall ends with a return; keep_returns copies them (shrink).
  enumqxrtError CheckReturns(bool keep_returns);
  // Grows (default), refuses (strict) or notes (allow) a range cutting groups.
  enumqxrtError ExtendRange();
  // In allow mode: every work entry of the range and its related entries.
  enumqxrtError ForEachGroupMember(const std::function<void(uint32_t)>& visit);
  enumqxrtError CopyFunccalls();
  // Uploads new_bytes of the CPU view, then builds list 2 over it.
  enumqxrtError Upload(uint32_t new_bytes);
  // Points every copy at its stream in the new buffer.
  enumqxrtError RewriteCopies(uint32_t new_bytes);
  qxrt_shrink_fc_inst_range_t ParamRange() const;
  void Complete(const qxrt_shrink_fc_inst_range_t& range, uint32_t new_count);

  uint8_t* CpuInst(uint64_t i) const { return static_cast<uint8_t*>(insts_cpu) + i * kInstBytes; }
  const uint8_t* InputInst(uint64_t i) const {
    return static_cast<const uint8_t*>(inputs) + i * kInstBytes;
  }

  RangeOp op = RangeOp::kShrink;
  qxrt_shrink_fc_inst_result_t* result = nullptr;
  qxrt_shrink_fc_inst_config_t* config = nullptr;

  uint32_t total_inst_num = 0;
  uint32_t bytes = 0;
  uint32_t march = QXRT_MARCH_UNKNOWN;
  uint32_t* fc_inst_nums = nullptr;
  uint32_t* fc_inst_ends = nullptr;
  void* inputs = nullptr;
  qxrt_inst_info_t* list1 = nullptr;
  qxrt_inst_info_t* list2 = nullptr;
  uint8_t* flags = nullptr;  // keep flags (shrink) or marks (duplicate)
  uint64_t insts_opu_addr = 0;
  void* insts_cpu = nullptr;
  qxrt_funccall_t* funccalls = nullptr;
  qxrt_physical_funccall_t* physical_funccalls = nullptr;
  uint8_t range_split = 0;
  uint8_t begins_at_first_inst = 0;
};

// Steps of DuplicateInstInRange after the shared preparation.
enumqxrtError RunDuplicate(RangeWork* work);

}  // namespace debug
}  // namespace qxrt

#endif  // QXRT_DEBUG_SHRINK_ENGINE_H_
