/*
 * Field layouts of the instructions of the marches "Q5 " and "Q5A".
 *
 * One X-macro per opcode layout lists its fields as F(field, lowest bit,
 * highest bit), bits numbered in the little-endian 64-bit word. The opcode
 * itself sits in bits 58-63 and no field reaches it. Layouts that the two
 * marches share are written once (QXRT_Q5X_*). QXRT_Q5_OPCODES and
 * QXRT_Q5A_OPCODES list each march's 21 opcodes with their layouts as
 * X(opcode, layout).
 */
#ifndef QXRT_ISA_CODEC_Q5_TABLE_H_
#define QXRT_ISA_CODEC_Q5_TABLE_H_

/* nop (0) and return (9) */
#define QXRT_Q5X_NO_FIELDS(F)

/* Widths are highest minus lowest bit plus one: fields 1-4 here are 1, 3, 20 and 32 bits wide, so
   field 3 holds values below 1 << 20 and field 4 a whole 32-bit value. */
#define QXRT_Q5_OP1(F) F(1, 2, 2) F(2, 3, 5) F(3, 6, 25) F(4, 26, 57)
/* Field 1 starts one bit lower than on "Q5 ", so field 3 spans bits 5-25 and is 21 bits wide; a
   value of 1 << 20 fits here but is cut away on "Q5 ". */
#define QXRT_Q5A_OP1(F) F(1, 1, 1) F(2, 2, 4) F(3, 5, 25) F(4, 26, 57)

/* Bits 0-9 belong to no field; the eight fields then run back to back up to bit 57. */
#define QXRT_Q5_OP2(F)                                                                  \
  F(1, 10, 13) F(2, 14, 17) F(3, 18, 21) F(4, 22, 25) F(5, 26, 31) F(6, 32, 41) \
  F(7, 42, 47) F(8, 48, 57)
#define QXRT_Q5A_OP2(F)                                                              \
  F(1, 8, 11) F(2, 12, 15) F(3, 16, 19) F(4, 20, 23) F(5, 24, 29) F(6, 30, 40) \
  F(7, 41, 46) F(8, 47, 57)

/* Shared by both marches: five fields covering bits 2-57 without a gap, so an opcode-3 object is
   36 bytes on each. */
#define QXRT_Q5X_OP3(F) F(1, 2, 10) F(2, 11, 26) F(3, 27, 37) F(4, 38, 48) F(5, 49, 57)

#define QXRT_Q5_OP4(F)                                                                   \
  F(1, 2, 7) F(2, 8, 17) F(3, 18, 23) F(4, 24, 33) F(5, 34, 37) F(6, 38, 41) F(7, 42, 47) \
  F(8, 48, 57)
/* Only seven fields, from bit 5, against eight on "Q5 ", so this opcode-4 object is 44 bytes
   instead of 48. */
#define QXRT_Q5A_OP4(F) \
  F(1, 5, 15) F(2, 16, 21) F(3, 22, 32) F(4, 33, 36) F(5, 37, 40) F(6, 41, 46) F(7, 47, 57)

#define QXRT_Q5X_OP5(F)                                                              \
  F(1, 3, 3) F(2, 4, 4) F(3, 5, 5) F(4, 6, 6) F(5, 7, 8) F(6, 9, 10) F(7, 11, 26) \
  F(8, 27, 35) F(9, 36, 46) F(10, 47, 57)

#define QXRT_Q5X_OP6(F) F(1, 2, 8) F(2, 9, 24) F(3, 25, 35) F(4, 36, 46) F(5, 47, 57)

#define QXRT_Q5_OP7(F) \
  F(1, 24, 24) F(2, 25, 25) F(3, 26, 33) F(4, 34, 41) F(5, 42, 51) F(6, 52, 57)
#define QXRT_Q5A_OP7(F) \
  F(1, 23, 23) F(2, 24, 24) F(3, 25, 32) F(4, 33, 40) F(5, 41, 51) F(6, 52, 57)

/* One flag per awaited asynchronous opcode: 41, 41, 40, 38, 37, ..., 32.
 * Bit 50, where a flag for the absent opcode 39 would sit, is no field. */
#define QXRT_Q5X_OP8(F)                                                                    \
  F(1, 47, 47) F(2, 48, 48) F(3, 49, 49) F(4, 51, 51) F(5, 52, 52) F(6, 53, 53) F(7, 54, 54) \
  F(8, 55, 55) F(9, 56, 56) F(10, 57, 57)

/* The only layout whose first field starts at bit 0; its eight fields cover every bit from 0 to
   57. */
#define QXRT_Q5X_OP10(F)                                                                \
  F(1, 0, 0) F(2, 1, 1) F(3, 2, 13) F(4, 14, 25) F(5, 26, 37) F(6, 38, 49) F(7, 50, 53) \
  F(8, 54, 57)

#define QXRT_Q5X_OP11(F) F(1, 4, 13) F(2, 14, 28) F(3, 29, 44) F(4, 45, 50) F(5, 51, 57)

/* Differs from the "Q5A" layout only in field 1's lowest bit, making that field 10 bits wide here
   and 11 there; opcodes 33, 34 and 41 differ in the same way. */
#define QXRT_Q5_OP32(F) \
  F(1, 4, 13) F(2, 14, 19) F(3, 20, 20) F(4, 21, 22) F(5, 23, 39) F(6, 40, 56) F(7, 57, 57)
#define QXRT_Q5A_OP32(F) \
  F(1, 3, 13) F(2, 14, 19) F(3, 20, 20) F(4, 21, 22) F(5, 23, 39) F(6, 40, 56) F(7, 57, 57)

#define QXRT_Q5_OP33(F)                                                                  \
  F(1, 3, 12) F(2, 13, 18) F(3, 19, 19) F(4, 20, 31) F(5, 32, 43) F(6, 44, 55) F(7, 56, 56) \
  F(8, 57, 57)
#define QXRT_Q5A_OP33(F)                                                                 \
  F(1, 2, 12) F(2, 13, 18) F(3, 19, 19) F(4, 20, 31) F(5, 32, 43) F(6, 44, 55) F(7, 56, 56) \
  F(8, 57, 57)

#define QXRT_Q5_OP34(F)                                                                  \
  F(1, 3, 3) F(2, 4, 13) F(3, 14, 19) F(4, 20, 20) F(5, 21, 22) F(6, 23, 39) F(7, 40, 56) \
  F(8, 57, 57)
#define QXRT_Q5A_OP34(F)                                                                 \
  F(1, 2, 2) F(2, 3, 13) F(3, 14, 19) F(4, 20, 20) F(5, 21, 22) F(6, 23, 39) F(7, 40, 56) \
  F(8, 57, 57)

/* On "Q5A" fields 1 and 2 sit two bits lower, field 3 widens from 14 to 15 bits and field 4 from
   10 to 11; from bit 50 up the marches agree. */
#define QXRT_Q5_OP35(F) \
  F(1, 18, 21) F(2, 22, 25) F(3, 26, 39) F(4, 40, 49) F(5, 50, 55) F(6, 56, 56) F(7, 57, 57)
#define QXRT_Q5A_OP35(F) \
  F(1, 16, 19) F(2, 20, 23) F(3, 24, 38) F(4, 39, 49) F(5, 50, 55) F(6, 56, 56) F(7, 57, 57)

#define QXRT_Q5X_OP36(F) F(1, 6, 6) F(2, 7, 7) F(3, 8, 23) F(4, 24, 32) F(5, 33, 48) F(6, 49, 57)

/* Fourteen fields, the most of any layout, giving a 72-byte object; from bit 10 up, field k here
   is field k - 1 on "Q5A". */
#define QXRT_Q5_OP37(F)                                                                    \
  F(1, 2, 8) F(2, 9, 9) F(3, 10, 10) F(4, 11, 23) F(5, 24, 30) F(6, 31, 35) F(7, 36, 39)  \
  F(8, 40, 47) F(9, 48, 49) F(10, 50, 51) F(11, 52, 52) F(12, 53, 53) F(13, 54, 55)      \
  F(14, 56, 57)
/* Thirteen fields and a 68-byte object; field 1, bits 4-9, takes the place of the "Q5 " fields 1
   and 2 (bits 2-8 and bit 9). */
#define QXRT_Q5A_OP37(F)                                                                   \
  F(1, 4, 9) F(2, 10, 10) F(3, 11, 23) F(4, 24, 30) F(5, 31, 35) F(6, 36, 39) F(7, 40, 47) \
  F(8, 48, 49) F(9, 50, 51) F(10, 52, 52) F(11, 53, 53) F(12, 54, 55) F(13, 56, 57)

#define QXRT_Q5X_OP38(F) \
  F(1, 28, 28) F(2, 29, 29) F(3, 30, 45) F(4, 46, 54) F(5, 55, 55) F(6, 56, 56) F(7, 57, 57)

#define QXRT_Q5X_OP40(F) F(1, 6, 6) F(2, 7, 17) F(3, 18, 25) F(4, 26, 41) F(5, 42, 57)

#define QXRT_Q5_OP41(F)                                                                  \
  F(1, 4, 4) F(2, 5, 14) F(3, 15, 20) F(4, 21, 24) F(5, 25, 28) F(6, 29, 44) F(7, 45, 45) \
  F(8, 46, 51) F(9, 52, 57)
#define QXRT_Q5A_OP41(F)                                                                 \
  F(1, 3, 3) F(2, 4, 14) F(3, 15, 20) F(4, 21, 24) F(5, 25, 28) F(6, 29, 44) F(7, 45, 45) \
  F(8, 46, 51) F(9, 52, 57)

/* Opcodes appear in ascending order, skipping 12-31 and 39, which are no opcodes; every layout
   with fields ends at bit 57, just below the opcode. */
#define QXRT_Q5_OPCODES(X)                                                               \
  X(0, QXRT_Q5X_NO_FIELDS) X(1, QXRT_Q5_OP1) X(2, QXRT_Q5_OP2) X(3, QXRT_Q5X_OP3)          \
  X(4, QXRT_Q5_OP4) X(5, QXRT_Q5X_OP5) X(6, QXRT_Q5X_OP6) X(7, QXRT_Q5_OP7)               \
  X(8, QXRT_Q5X_OP8) X(9, QXRT_Q5X_NO_FIELDS) X(10, QXRT_Q5X_OP10) X(11, QXRT_Q5X_OP11)    \
  X(32, QXRT_Q5_OP32) X(33, QXRT_Q5_OP33) X(34, QXRT_Q5_OP34) X(35, QXRT_Q5_OP35)         \
  X(36, QXRT_Q5X_OP36) X(37, QXRT_Q5_OP37) X(38, QXRT_Q5X_OP38) X(40, QXRT_Q5X_OP40)      \
  X(41, QXRT_Q5_OP41)

/* Eleven of these 21 entries use the shared QXRT_Q5X_ layouts; the other ten have "Q5A" layouts of
   their own. */
#define QXRT_Q5A_OPCODES(X)                                                              \
  X(0, QXRT_Q5X_NO_FIELDS) X(1, QXRT_Q5A_OP1) X(2, QXRT_Q5A_OP2) X(3, QXRT_Q5X_OP3)        \
  X(4, QXRT_Q5A_OP4) X(5, QXRT_Q5X_OP5) X(6, QXRT_Q5X_OP6) X(7, QXRT_Q5A_OP7)             \
  X(8, QXRT_Q5X_OP8) X(9, QXRT_Q5X_NO_FIELDS) X(10, QXRT_Q5X_OP10) X(11, QXRT_Q5X_OP11)    \
  X(32, QXRT_Q5A_OP32) X(33, QXRT_Q5A_OP33) X(34, QXRT_Q5A_OP34) X(35, QXRT_Q5A_OP35)     \
  X(36, QXRT_Q5X_OP36) X(37, QXRT_Q5A_OP37) X(38, QXRT_Q5X_OP38) X(40, QXRT_Q5X_OP40)     \
  X(41, QXRT_Q5A_OP41)

#endif /* QXRT_ISA_CODEC_Q5_TABLE_H_ */
