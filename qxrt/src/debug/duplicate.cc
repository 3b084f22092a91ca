// DuplicateInstInRange: every marked instruction takes two slots of a new
// stream, and the funccall copies are rewritten to run it.
#include <string.h>

#include "core/config.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/shrink_engine.h"

namespace qxrt {
namespace debug {

// Runs Prepare, CheckReturns and ExtendRange, then marks instructions. It then rebuilds the stream
// in the CPU buffer, giving each marked instruction two slots, and records the region the marked
// instructions moved to. Finally it copies, uploads and rewrites the funccalls in that order.
enumqxrtError RunDuplicate(RangeWork* w) {
  QXRT_RETURN_IF_ERROR(w->Prepare());
  QXRT_RETURN_IF_ERROR(w->CheckReturns(false));
  QXRT_RETURN_IF_ERROR(w->ExtendRange());

  const qxrt_shrink_fc_inst_param_t& param = w->config->param;
  uint8_t* mark = w->flags;
  uint64_t marked = 0;
  // Without mid-run placement the whole total range is marked. An empty or reversed range marks
  // nothing and leaves marked at 0.
  if (w->config->allow_in_the_middle_of_running_inst == 0) {
    for (uint32_t i = param.total_inst_begin; i < param.total_inst_end; ++i) mark[i] = 1;
    if (param.total_inst_end > param.total_inst_begin) {
      marked = param.total_inst_end - param.total_inst_begin;
    }
  } else {
    // A group member may be visited more than once, so only the first mark of each instruction is
    // counted.
    QXRT_RETURN_IF_ERROR(w->ForEachGroupMember([&](uint32_t i) {
      if (mark[i] == 0) ++marked;
      mark[i] = 1;
    }));
  }

  // One slot per input instruction, one extra slot per marked instruction, and one possible nop
  // pad per funccall. For example, 5 instructions, 2 marks and 1 funccall give a capacity of 8.
  const uint64_t capacity = uint64_t{w->total_inst_num} + marked + param.fc_num;
  QXRT_RETURN_IF_ERROR(w->AllocateBuffer(capacity));

  qxrt_shrink_fc_inst_range_t region = {};
  region.fc_num = param.fc_num;
  region.use_total_inst_range = 1;
  const uint32_t march = w->march;
  const uint32_t n = w->total_inst_num;
  uint32_t f = 0;
  uint64_t j = 0;
  bool begun = false;
  bool open = false;
  for (uint32_t k = 0; k < n; ++k) {
    // s is where funccall f starts in the new stream. The ends of funccalls already finished were
    // overwritten with new-stream ends, so s reads new positions.
    const uint32_t s = f == 0 ? 0 : w->fc_inst_ends[f - 1];
    const bool ret = w->list1[k].is_ret != 0;
    // The capacity holds one slot per instruction, mark and call pad.
    if (j + 1 + (mark[k] != 0) + (ret ? 1 : 0) > capacity) {
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    // Pads each funccall to an even count by placing a nop just before its return. For example,
    // with s = 0 and j = 4, count is 5, so the nop goes into slot 4 and the return into slot 5,
    // giving a count and end of 6.
    if (ret) {
      uint64_t count = j + 1 - s;
      if (count % 2 != 0) {
        QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::InitNopInst)(w->CpuInst(j), march)));
        ++j;
        ++count;
      }
      w->fc_inst_nums[f] = static_cast<uint32_t>(count);
      w->fc_inst_ends[f] = static_cast<uint32_t>(s + count);
    }
    // The region's beginning is set only at the first marked instruction. The second slot holds a
    // copy of the next input instruction, which is still copied again in its own turn.
    if (mark[k] != 0) {
      if (!begun) {
        begun = true;
        region.total_inst_begin = static_cast<uint32_t>(j);
        region.fc_begin = f;
        region.fc_inst_begin = static_cast<uint32_t>(j - s);
      }
      memcpy(w->CpuInst(j), w->InputInst(k), kInstBytes);
      if (k + 1 < n) {
        memcpy(w->CpuInst(j + 1), w->InputInst(k + 1), kInstBytes);
      } else {
        // The last instruction has no follower: its second slot holds a nop.
        QXRT_RETURN_IF_ERROR(
            AsStatus(DebugSlot(&qxrt_debug_t::InitNopInst)(w->CpuInst(j + 1), march)));
      }
      j += 2;
      open = true;
    } else {
      memcpy(w->CpuInst(j), w->InputInst(k), kInstBytes);
      ++j;
      // The first unmarked instruction after a marked run closes the region just after itself. A
      // later run moves the end again, so the region reaches past the last run.
      if (open) {
        open = false;
        region.total_inst_end = static_cast<uint32_t>(j);
        region.fc_end = f + 1;
        region.fc_inst_end = static_cast<uint32_t>(j - s);
      }
    }
    if (ret) ++f;
  }

  // The final new-stream count is turned into a byte size through InstBytes, whose failure status
  // is returned.
  const uint32_t new_count = static_cast<uint32_t>(j);
  uint32_t new_bytes = 0;
  QXRT_RETURN_IF_ERROR(InstBytes(new_count, &new_bytes));
  QXRT_RETURN_IF_ERROR(w->CopyFunccalls());
  QXRT_RETURN_IF_ERROR(w->Upload(new_bytes));
  QXRT_RETURN_IF_ERROR(w->RewriteCopies(new_bytes));
  w->Complete(region, new_count);
  return qxrtSuccess;
}

}  // namespace debug
}  // namespace qxrt

extern "C" {

// Hands result and config to RunRangeTool with the duplicate operation.
int DuplicateInstInRange(qxrt_shrink_fc_inst_result_t* result,
                         qxrt_shrink_fc_inst_config_t* config) {
  QXRT_RETURN_IF_ERROR(qxrt::debug::RunRangeTool(qxrt::debug::RangeOp::kDuplicate, result, config));
  return qxrtSuccess;
}

}  // extern "C"
