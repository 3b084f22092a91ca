// Virtual funccalls: a stored, fixed-size form of one function call per
// march that names where its instruction stream and each register come from
// (a literal, or a named region plus an offset), converted into a runtime
// funccall in two steps:
//
//   qxrt_virtual_fc_reg_info_t* infos = nullptr;
//   int32_t n = 0;
//   QXRT_RETURN_IF_ERROR(qxrtInternalR31GetVirtualFcRegInfo(&infos, &n, stored));
//   ... resolve each record's names into its base (usages 1, 2 and 4) ...
//   qxrt_funccall_t fc = {};
//   QXRT_RETURN_IF_ERROR(qxrtInternalR31VirtualFcToQxrtFc(&fc, stored, infos, n));
//   qxrtInternalHookFree(infos);
//
// The stored records are read byte by byte at their fixed offsets (any
// alignment). Every failure writes a failure report; null pointers give 57.
#ifndef QXRT_ISA_VIRTUAL_FC_H_
#define QXRT_ISA_VIRTUAL_FC_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_ri.h"

#ifdef __cplusplus
extern "C" {
#endif

// Register sources.
#define QXRT_VIRTUAL_FC_REG_INST 0u
#define QXRT_VIRTUAL_FC_REG_Y 1u
#define QXRT_VIRTUAL_FC_REG_UV 2u
#define QXRT_VIRTUAL_FC_REG_GENERAL 3u

// Usage codes of a register source.
#define QXRT_VIRTUAL_FC_USAGE_NONE 0u
#define QXRT_VIRTUAL_FC_USAGE_LITERAL 3u

// One register source of a stored virtual funccall (432 bytes).
typedef struct qxrt_virtual_fc_reg_info_t {
  uint32_t reg_type;   // 0: QXRT_VIRTUAL_FC_REG_*
  uint16_t reg_index;  // 4: register number of a general register
  uint32_t usage;      // 8: 0 none, 1, 2 and 4 base + offset, 3 literal
  uint32_t literal;    // 12
  uint8_t flag6;       // 16
  uint8_t flag7;       // 17
  uint16_t value16;    // 18
  uint32_t offset;     // 20
  uint32_t size;       // 24: the stream's bytes for the instruction stream
  uint32_t value20;    // 28
  uint32_t value416;   // 32
  uint64_t base;       // 40: resolved by the caller
  char name1[128];     // 48: bounded copies, not terminated when full
  char name2[128];     // 176
  char name3[128];     // 304
} qxrt_virtual_fc_reg_info_t;

// Sizes of the stored records: 3808 on "Q5 " and "Q5A", 5472 on "R31".
QXRT_API uint32_t qxrtInternalQ5GetVirtualFcSize(void);
QXRT_API uint32_t qxrtInternalQ5AGetVirtualFcSize(void);
QXRT_API uint32_t qxrtInternalR31GetVirtualFcSize(void);

// Readers: a new zeroed array (calloc hook; the caller frees it through the
// free hook) of 9 records (registers 0 to 5, instruction stream, Y and UV
// planes) or 13 (registers 0 to 11, instruction stream). 7 when the array
// cannot be allocated; the "Q5A" reader refuses a format version other than
// 1 with 57.
QXRT_API enumqxrtError qxrtInternalQ5GetVirtualFcRegInfo(qxrt_virtual_fc_reg_info_t** infos,
                                                         int32_t* count, const void* stored);
QXRT_API enumqxrtError qxrtInternalQ5AGetVirtualFcRegInfo(qxrt_virtual_fc_reg_info_t** infos,
                                                          int32_t* count, const void* stored);
QXRT_API enumqxrtError qxrtInternalR31GetVirtualFcRegInfo(qxrt_virtual_fc_reg_info_t** infos,
                                                          int32_t* count, const void* stored);

// Converters: fill a zeroed funccall from the stored record and the
// resolved register sources, stopping at the first failing source (the
// fields written before stay). 57 for a format version other than 1; 51 for
// a usage code above 4; 61 for a register type the march lacks, a register
// number beyond its block, or an instruction byte size that is not 8 x the
// count.
QXRT_API enumqxrtError qxrtInternalQ5VirtualFcToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                                                       const qxrt_virtual_fc_reg_info_t* infos,
                                                       uint32_t count);
QXRT_API enumqxrtError qxrtInternalQ5AVirtualFcToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                                                        const qxrt_virtual_fc_reg_info_t* infos,
                                                        uint32_t count);
QXRT_API enumqxrtError qxrtInternalR31VirtualFcToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                                                        const qxrt_virtual_fc_reg_info_t* infos,
                                                        uint32_t count);

#ifdef __cplusplus
}  // extern "C"

#include <stddef.h>

static_assert(sizeof(qxrt_virtual_fc_reg_info_t) == 432, "register-info record");
static_assert(offsetof(qxrt_virtual_fc_reg_info_t, base) == 40, "register-info record");
static_assert(offsetof(qxrt_virtual_fc_reg_info_t, name1) == 48, "register-info record");
static_assert(offsetof(qxrt_virtual_fc_reg_info_t, name2) == 176, "register-info record");
static_assert(offsetof(qxrt_virtual_fc_reg_info_t, name3) == 304, "register-info record");
#endif  // __cplusplus

#endif  // QXRT_ISA_VIRTUAL_FC_H_
