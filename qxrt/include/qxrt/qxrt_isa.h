/* Part of the qxrt interface; see qxrt/qxrt.h. */
#ifndef QXRT_QXRT_ISA_H_
#define QXRT_QXRT_ISA_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most fields any instruction of the marches "Q5 " and "Q5A" has (opcode 37). */
#define QXRT_INST_OBJECT_MAX_FIELDS 14

/*
 * The decoded form of one 8-byte instruction of the marches "Q5 " and "Q5A".
 *
 * The record is as long as its opcode needs: 16 + 4 x N bytes for an opcode
 * with N fields. `values[k - 1]` holds field k (byte offset 8 + 4k) and
 * `values[N]` the valid-field mask, whose bit k is set once field k holds a
 * value, so the mask moves with the field count. A caller may pass a buffer
 * exactly `size` bytes long wherever an object is taken; this declaration is
 * the longest form.
 */
typedef struct qxrt_inst_object {
  uint32_t kind_tag; /* march tag ^ size ^ opcode */
  uint16_t size;     /* bytes of the whole record */
  uint16_t opcode;
  uint32_t march; /* packed march tag */
  uint32_t values[QXRT_INST_OBJECT_MAX_FIELDS + 1];
} qxrt_inst_object_t;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QXRT_QXRT_ISA_H_ */
