// Instruction-info lists (qxrt_inst_info_t in qxrt/qxrt_debug.h): the
// per-march builders and write-backs that slots 20 and 21 of qxrt_debug
// dispatch to.
//
// The builders of "Q5 " and "Q5A" validate the stream while they link it
// (failures logged with the builder's name, then reported); the "R31" builder
// only reads the addressing instructions. A list comes from the calloc hook
// and belongs to the caller; on failure nothing is stored through list_out.
#ifndef QXRT_DEBUG_INST_INFO_H_
#define QXRT_DEBUG_INST_INFO_H_

#include <stdint.h>

#include "qxrt/qxrt_debug.h"

extern "C" {

QXRT_API enumqxrtError qxrtInternalQ5GetInstInfo(qxrt_inst_info_t** list_out, const void* insts,
                                                 uint32_t inst_bytes);
QXRT_API enumqxrtError qxrtInternalQ5AGetInstInfo(qxrt_inst_info_t** list_out, const void* insts,
                                                  uint32_t inst_bytes);
QXRT_API enumqxrtError qxrtInternalR31GetInstInfo(qxrt_inst_info_t** list_out, const void* insts,
                                                  uint32_t inst_bytes);

// Entry i belongs to instruction i. A failure leaves the instructions before
// the failing one rewritten.
QXRT_API enumqxrtError qxrtInternalQ5UpdateInstByInstInfo(void* insts, uint32_t inst_bytes,
                                                          const qxrt_inst_info_t* list,
                                                          uint32_t march);
QXRT_API enumqxrtError qxrtInternalQ5AUpdateInstByInstInfo(void* insts, uint32_t inst_bytes,
                                                           const qxrt_inst_info_t* list,
                                                           uint32_t march);
QXRT_API enumqxrtError qxrtInternalR31UpdateInstByInstInfo(void* insts, uint32_t inst_bytes,
                                                           const qxrt_inst_info_t* list,
                                                           uint32_t march);

}  // extern "C"

#endif  // QXRT_DEBUG_INST_INFO_H_
