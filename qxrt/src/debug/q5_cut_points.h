// Cut points of first-march ("Q5 ") instruction streams: the indices at
// which no asynchronous instruction is in flight, and two rewrites of a
// funccall built on them: start later (the instructions in front of a cut
// point become nops) and dump SRAM (the instructions from a cut point on
// become nops, and a generated funccall dumps the accelerator's on-chip
// memory behind the run instance's outputs).
//
// Index lists are uint32 arrays in increasing order from the malloc hook;
// the receiver frees them with the free hook. Failures are logged with the
// operation's name where a text is given, then reported.
#ifndef QXRT_DEBUG_Q5_CUT_POINTS_H_
#define QXRT_DEBUG_Q5_CUT_POINTS_H_

#include <stdint.h>

#include "qxrt/qxrt_debug.h"

// The block the SRAM dump writes behind the outputs: two halves of 0x50000.
#define QXRT_SRAM_DUMP_HALF_BYTES 0x50000u
// Bytes of the generated SRAM-dump stream's accelerator block.
#define QXRT_SRAM_DUMP_STREAM_BYTES 112u

extern "C" {

// The list over a CPU copy of inst_count first-march instructions; with
// inst_count 0 it is the single index 0.
QXRT_API enumqxrtError qxrtInternalQ5GetListOfInstIdxWithoutRunningAsync(uint32_t** list_out,
                                                                         uint32_t* count_out,
                                                                         const void* insts,
                                                                         uint32_t inst_count);
// The same over a funccall's stream in accelerator memory; the configured
// march must be "Q5 ".
QXRT_API enumqxrtError qxrtInternalGetListOfInstIdxWithoutRunningAsync(uint32_t** list_out,
                                                                       uint32_t* count_out,
                                                                       const qxrt_funccall_t* fc);

// Turns the instructions in front of start_index (a cut point) into nops and,
// when there are any, clears the funccall's resizer block. Generates nothing:
// *fcs_out NULL, *count_out 0.
QXRT_API enumqxrtError qxrtInternalQ5ModifyAndGenerateFcToStartLater(qxrt_funccall_t** fcs_out,
                                                                     uint32_t* count_out,
                                                                     qxrt_funccall_t* fc,
                                                                     uint32_t start_index);

// Turns the instructions from dump_index (a cut point) up to the return into
// nops, takes the funccall's interrupt, and hands out one generated funccall
// (malloc hook) whose stream (a block of accelerator memory the caller frees
// with qxrtInternalOpuMemFree) dumps SRAM behind the outputs of run instance
// ri_id and raises interrupt_number. The run instance needs a combined
// output region with room for the dump.
QXRT_API enumqxrtError qxrtInternalQ5ModifyAndGenerateFcToDumpSram(
    qxrt_funccall_t** fcs_out, uint32_t* count_out, uint32_t ri_id, uint32_t interrupt_number,
    qxrt_funccall_t* fc, uint32_t dump_index);

}  // extern "C"

#endif  // QXRT_DEBUG_Q5_CUT_POINTS_H_
