// Instruction streams and single instruction words of the three marches.
//
// A stream is a qxrt_dyn_array_t of 8-byte instruction words in execution
// order; whoever creates it owns it. Every appender refuses a null stream or
// one whose element size is not 8 with 57 (qxrtErrorForDeveloper); a failing
// growth passes the array's code on. Each failure writes a failure report.
// A finished stream holds an even number of words and ends with a return
// instruction: the terminators establish both.
//
// The second-march flag selects the "Q5A" variant when non-zero and the
// "Q5 " variant otherwise.
#ifndef QXRT_ISA_INST_STREAM_H_
#define QXRT_ISA_INST_STREAM_H_

#include <stdbool.h>
#include <stdint.h>

#include "qxrt/qxrt_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appenders of one word.
QXRT_API enumqxrtError qxrt_internal_genQ5NopInst(qxrt_dyn_array_t* stream);
QXRT_API enumqxrtError qxrt_internal_genQ5ANopInst(qxrt_dyn_array_t* stream);
QXRT_API enumqxrtError qxrt_internal_genQ5RetInst(qxrt_dyn_array_t* stream);
QXRT_API enumqxrtError qxrt_internal_genQ5ARetInst(qxrt_dyn_array_t* stream);
QXRT_API enumqxrtError qxrt_internal_genNopInstQ5Q5A(qxrt_dyn_array_t* stream, uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genSingleRetInstQ5Q5A(qxrt_dyn_array_t* stream,
                                                           uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genR31NopInst(qxrt_dyn_array_t* stream);
QXRT_API enumqxrtError qxrt_internal_genR31RetInst(qxrt_dyn_array_t* stream);

// Terminators: an odd count gets a return instruction, an even one (0
// included) a nop and then a return instruction. A nop appended before a
// failing return stays in the stream.
QXRT_API enumqxrtError qxrt_internal_genRetInstQ5Q5A(qxrt_dyn_array_t* stream, uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genRetInstR31(qxrt_dyn_array_t* stream);

// In-place writers of one 8-byte word (no alignment asked); 57 with a
// failure report for a null pointer.
QXRT_API enumqxrtError qxrtInternalQ5InitNopInst(void* word);
QXRT_API enumqxrtError qxrtInternalQ5AInitNopInst(void* word);
QXRT_API enumqxrtError qxrtInternalQ5InitRetInst(void* word);
QXRT_API enumqxrtError qxrtInternalQ5AInitRetInst(void* word);
QXRT_API enumqxrtError qxrtInternalR31InitNopInst(void* word);
QXRT_API enumqxrtError qxrtInternalR31InitRetInst(void* word);

// Memory-region permission sets: bit 2 read, bit 1 write, bit 0 execute.
#define QXRT_REGION_PERMISSION_INVALID 240u

// The name of a permission set ("none", "execute only", ...), or NULL for 3
// and for any value above 7.
QXRT_API const char* qxrtInternalGetRegionPermissionName(uint32_t permission);
// The permission set whose name equals text exactly (case-sensitive), else
// QXRT_REGION_PERMISSION_INVALID; text may be NULL.
QXRT_API uint32_t qxrtInternalParseRegionPermission(const char* text);
// True exactly for 1, 2 and 4.
QXRT_API bool qxrtInternalIsSingleRegionPermission(uint32_t permission);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QXRT_ISA_INST_STREAM_H_
