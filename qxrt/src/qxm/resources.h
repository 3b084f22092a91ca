// Accelerator resources that loading prepares for the run instances of every
// loaded file: the preemption snippets, the check-done snippet with its
// check-done and echo regions, the six frequency-reduction blocks, the clock
// threshold, and each file's placeholder image.
//
// The process-wide part lives in one record guarded by the snippet lock; a
// resource is recorded only once it is complete, so a failed step leaves its
// address 0 and the next load tries again.
#ifndef QXRT_QXM_RESOURCES_H_
#define QXRT_QXM_RESOURCES_H_

#include <stdint.h>

#include "qxrt/qxrt_qxm.h"

#define QXRT_FREQ_BLOCK_COUNT 6u
#define QXRT_CHECK_DONE_REGION_SIZE 32768u
#define QXRT_CLOCK_THRESHOLD_HZ 600000000ull

struct qxrt_load_resources_t {
  uint64_t clock_threshold;  // 600000000 after a load found a variant-1 core, else 0
  uint64_t freq_blocks[QXRT_FREQ_BLOCK_COUNT];  // accelerator addresses, 0 while missing
  uint64_t preempt_snippets[2];  // first and second snippet (the second follows the first)
  uint32_t preempt_inst_count;   // instructions of each snippet
  uint32_t preempt_time_us[2];
  uint64_t check_done_insts;  // the march's check-done snippet
  uint32_t check_done_length;
  uint64_t check_done_region;  // 32768 bytes, contents undefined
  uint64_t echo_region;        // 32768 bytes of 0xFF
};

// Fixed facts of the frequency-reduction blocks (eight-byte instructions).
struct qxrt_freq_block_info_t {
  uint32_t inst_count;
  uint32_t time_us;
  uint32_t cost_us;
};

extern "C" {

QXRT_API extern const qxrt_freq_block_info_t qxrt_freq_block_info[QXRT_FREQ_BLOCK_COUNT];

// A copy of the process-wide record, taken under the snippet lock.
QXRT_API void qxrtInternalGetLoadResources(qxrt_load_resources_t* out);
QXRT_API void qxrtInternalSetClockThreshold(uint64_t threshold);

QXRT_API int qxrtInternalOpuDriverIsAtLeast1_2_3(void);
// 600000000 when the driver is at least 1.2.3 and the core's chip variant is
// 1, else 0.
QXRT_API uint64_t qxrtInternalGetOpuClockThreshold(int core);

QXRT_API enumqxrtError qxrtInternalPrepareFreqReductionInsts(uint32_t march);
// Frees the blocks (they are created again by the next load that needs them).
QXRT_API void qxrtInternalFreeFreqReductionInsts(void);
QXRT_API enumqxrtError qxrtInternalPreparePreemptionInsts(uint32_t march);
QXRT_API enumqxrtError qxrtInternalPrepareCheckDoneResources(void);
QXRT_API enumqxrtError qxrtInternalCreateQxmPlaceholderImage(uint32_t slot);
QXRT_API enumqxrtError qxrtInternalFreeQxmPlaceholderImage(uint32_t slot);

// Snippet tables of a march: 0 and their bytes, or 51 for another march.
QXRT_API enumqxrtError qxrtInternalGetCheckDoneInsts(const uint8_t** insts, uint32_t* length,
                                                     uint32_t march);
QXRT_API enumqxrtError qxrtInternalGetPreemptionInsts(const uint8_t** insts, uint32_t* length,
                                                      uint32_t march);
// 64 x (2 x id + slot).
QXRT_API uint32_t qxrtInternalGetCheckDoneRecordOffset(uint32_t ri_id, uint32_t slot);

}  // extern "C"

#endif  // QXRT_QXM_RESOURCES_H_
