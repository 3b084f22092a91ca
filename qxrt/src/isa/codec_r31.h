// Field records and packers of the 30 instruction formats of the march "R31".
//
// Per format n (1 to 30) the table of codec_r31_table.h generates:
//
//   qxrt_r31_formatn_fields_t   the record: the flag (packed at bit 11), the
//                               fields 1 to N, then the valid-field mask
//                               (bit 0 the flag, bit k field k)
//   qxrtInternalR31InitFormatn(record)              flag false, every field its
//                                                   default; the mask unchanged
//   qxrtInternalR31SetFormatnField0(record, bool)   stores the flag, sets mask bit 0
//   qxrtInternalR31SetFormatnFieldk(record, value)  stores all of value (uint32_t,
//                                                   or bool for a one-bit flag
//                                                   field), sets mask bit k
//   qxrtInternalR31PackFormatn(instruction, record) writes the 8-byte word: the
//                                                   kind code, the flag and each
//                                                   field's low bits; the mask is
//                                                   not consulted, the record not
//                                                   changed
//   qxrtInternalR31SetAllFormatnFields(record)      sets mask bits 0 to N
//   qxrtInternalR31FormatnIsComplete(flag, record)  whether mask bits 0 to N are set
//
// Every operation
// returns 0, or 57 (qxrtErrorForDeveloper) for any null pointer; nothing is
// logged. Instructions are 8 bytes anywhere in memory, written as one
// little-endian 64-bit value.
#ifndef QXRT_ISA_CODEC_R31_H_
#define QXRT_ISA_CODEC_R31_H_

#include <stdbool.h>
#include <stdint.h>

#include "isa/codec_r31_table.h"
#include "qxrt/qxrt_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXRT_R31_RECORD_FIELD(n, k, type, lo, hi, dflt) type field##k;
#define QXRT_R31_DECLARE_RECORD(n, kind, mask_type)    \
  typedef struct qxrt_r31_format##n##_fields {         \
    bool flag;                                         \
    QXRT_R31_FORMAT##n(QXRT_R31_RECORD_FIELD, n)       \
    mask_type mask;                                    \
  } qxrt_r31_format##n##_fields_t;
QXRT_R31_FORMATS(QXRT_R31_DECLARE_RECORD)
#undef QXRT_R31_DECLARE_RECORD
#undef QXRT_R31_RECORD_FIELD

// The family of field records: any one format's record.
#define QXRT_R31_FAMILY_MEMBER(n, kind, mask_type) qxrt_r31_format##n##_fields_t format##n;
typedef union qxrt_r31_inst_fields {
  QXRT_R31_FORMATS(QXRT_R31_FAMILY_MEMBER)
} qxrt_r31_inst_fields_t;
#undef QXRT_R31_FAMILY_MEMBER

#define QXRT_R31_DECLARE_SETTER(n, k, type, lo, hi, dflt)       \
  QXRT_API enumqxrtError qxrtInternalR31SetFormat##n##Field##k( \
      qxrt_r31_format##n##_fields_t* record, type value);
#define QXRT_R31_DECLARE_FORMAT(n, kind, mask_type)                                           \
  QXRT_API enumqxrtError qxrtInternalR31InitFormat##n(qxrt_r31_format##n##_fields_t* record); \
  QXRT_R31_DECLARE_SETTER(n, 0, bool, 11, 11, 0)                                              \
  QXRT_R31_FORMAT##n(QXRT_R31_DECLARE_SETTER, n)                                              \
  QXRT_API enumqxrtError qxrtInternalR31PackFormat##n(                                        \
      void* instruction, const qxrt_r31_format##n##_fields_t* record);                        \
  QXRT_API enumqxrtError qxrtInternalR31SetAllFormat##n##Fields(                              \
      qxrt_r31_format##n##_fields_t* record);                                                 \
  QXRT_API enumqxrtError qxrtInternalR31Format##n##IsComplete(                                \
      bool* complete, const qxrt_r31_format##n##_fields_t* record);
QXRT_R31_FORMATS(QXRT_R31_DECLARE_FORMAT)
#undef QXRT_R31_DECLARE_FORMAT
#undef QXRT_R31_DECLARE_SETTER

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QXRT_ISA_CODEC_R31_H_
