// Codec between the 8-byte instructions of the marches "Q5 " and "Q5A" and
// their decoded form, qxrt_inst_object_t.
//
// Each march has its own complete set of functions; the "Q5A" ones carry Q5A
// where the "Q5 " ones carry Q5. Per opcode N of the march (0-11, 32-38, 40,
// 41) there is one decoder and one encoder:
//
//   enumqxrtError qxrtInternalQ5DecodeInstOpN(qxrt_inst_object_t* object, const void* raw);
//   enumqxrtError qxrtInternalQ5EncodeInstOpN(void* raw, const qxrt_inst_object_t* object);
//
// Raw instructions are 8 bytes anywhere in memory (no alignment asked), read
// and written as one little-endian 64-bit value. Objects may be exactly as
// long as their opcode's object size; a decoder writes no byte beyond it.
//
// Statuses: 57 (qxrtErrorForDeveloper) for a null raw pointer, and for a null
// object given to a decoder, a dispatcher or the marking operation; 60
// (qxrtErrorInvalidInstruction) for a wrong opcode, march, size or kind tag,
// and for a null object given to a per-opcode encoder or the completeness
// test. Nothing here logs; callers report.
#ifndef QXRT_ISA_CODEC_Q5_H_
#define QXRT_ISA_CODEC_Q5_H_

#include <stdbool.h>
#include <stdint.h>

#include "isa/codec_q5_table.h"
#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_isa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXRT_Q5_DECLARE_OPCODE(march, opcode)                                            \
  QXRT_API enumqxrtError qxrtInternal##march##DecodeInstOp##opcode(qxrt_inst_object_t* object, \
                                                                  const void* raw);           \
  QXRT_API enumqxrtError qxrtInternal##march##EncodeInstOp##opcode(                          \
      void* raw, const qxrt_inst_object_t* object);
#define QXRT_Q5_DECLARE_Q5(opcode, layout) QXRT_Q5_DECLARE_OPCODE(Q5, opcode)
#define QXRT_Q5_DECLARE_Q5A(opcode, layout) QXRT_Q5_DECLARE_OPCODE(Q5A, opcode)
QXRT_Q5_OPCODES(QXRT_Q5_DECLARE_Q5)
QXRT_Q5A_OPCODES(QXRT_Q5_DECLARE_Q5A)
#undef QXRT_Q5_DECLARE_Q5A
#undef QXRT_Q5_DECLARE_Q5
#undef QXRT_Q5_DECLARE_OPCODE

// True exactly for 0-11, 32-38, 40 and 41.
QXRT_API bool qxrtInternalQ5IsValidOpcode(uint32_t opcode);
QXRT_API bool qxrtInternalQ5AIsValidOpcode(uint32_t opcode);

// Decodes the instruction with the decoder of its opcode.
QXRT_API enumqxrtError qxrtInternalQ5DecodeInst(qxrt_inst_object_t* object, const void* raw);
QXRT_API enumqxrtError qxrtInternalQ5ADecodeInst(qxrt_inst_object_t* object, const void* raw);

// Encodes the object with the encoder of its opcode.
QXRT_API enumqxrtError qxrtInternalQ5EncodeInst(void* raw, const qxrt_inst_object_t* object);
QXRT_API enumqxrtError qxrtInternalQ5AEncodeInst(void* raw, const qxrt_inst_object_t* object);

// Checks the object's header and marks every field of its opcode as set.
QXRT_API enumqxrtError qxrtInternalQ5ValidateInstObject(qxrt_inst_object_t* object);
QXRT_API enumqxrtError qxrtInternalQ5AValidateInstObject(qxrt_inst_object_t* object);

// Checks the object's header and tells whether every field has been set; the
// flag is written only on success.
QXRT_API enumqxrtError qxrtInternalQ5InstObjectIsComplete(bool* complete,
                                                          const qxrt_inst_object_t* object);
QXRT_API enumqxrtError qxrtInternalQ5AInstObjectIsComplete(bool* complete,
                                                           const qxrt_inst_object_t* object);

#ifdef __cplusplus
}  // extern "C"

namespace qxrt {
namespace isa {

// Where one field of an instruction sits.
struct InstFieldSpec {
  uint8_t lowest_bit;
  uint8_t width;
};

// Layout of one opcode on one march.
struct InstLayout {
  bool valid;           // false for a number that is no opcode of the march
  uint16_t object_size; // 16 + 4 * field_count
  uint8_t field_count;
  InstFieldSpec fields[QXRT_INST_OBJECT_MAX_FIELDS];  // fields[k - 1] is field k
};

// The layout of opcode on march ("Q5 " or "Q5A"), or null when the march has
// no such opcode.
const InstLayout* FindInstLayout(uint32_t march, uint32_t opcode);

// Zeroes the object-size bytes of opcode on march at object and writes the
// header (kind tag, size, opcode, march); no field is set. Null when the
// march has no such opcode (nothing written), else the opcode's layout.
const InstLayout* InitInstObject(qxrt_inst_object_t* object, uint32_t march, uint32_t opcode);

}  // namespace isa
}  // namespace qxrt
#endif  // __cplusplus

#endif  // QXRT_ISA_CODEC_Q5_H_
