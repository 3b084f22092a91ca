// Shared pieces of the instruction-stream tools: status conversion of slot
// results, instruction sizes, and the range engine that shrinking,
// nop-filling and duplication run on.
#ifndef QXRT_DEBUG_STREAM_TOOLS_H_
#define QXRT_DEBUG_STREAM_TOOLS_H_

#include <stdint.h>

#include "isa/inst_word.h"
#include "qxrt/qxrt_debug.h"

namespace qxrt {
namespace debug {

constexpr uint32_t kInstBytes = qxrt::isa::kInstWordBytes;

// Slot functions return their status as an int.
inline enumqxrtError AsStatus(int status) { return static_cast<enumqxrtError>(status); }

// 8 bytes on the three marches, 0 otherwise.
inline uint32_t InstSizeOf(uint32_t march) {
  return march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A || march == QXRT_MARCH_R31 ? kInstBytes
                                                                                      : 0;
}

// count instructions as a byte size of a 32-bit field: qxrtErrorNumericOverflow
// (reported) when it does not fit.
enumqxrtError InstBytes(uint64_t count, uint32_t* bytes);

// The three range tools.
enum class RangeOp { kShrink, kNoptify, kDuplicate };

// Runs one range tool on a request; writes *result only on success.
enumqxrtError RunRangeTool(RangeOp op, qxrt_shrink_fc_inst_result_t* result,
                           qxrt_shrink_fc_inst_config_t* config);

}  // namespace debug
}  // namespace qxrt

#endif  // QXRT_DEBUG_STREAM_TOOLS_H_
