/*
 * Formats of the instructions of the march "R31".
 *
 * QXRT_R31_FORMATS lists X(format, kind code, mask type): the kind code is
 * the fixed bits the format always packs, the mask type holds the format's
 * N + 1 valid-field bits. QXRT_R31_FORMATn lists the fields 1 to N of format
 * n as F(n, field, type, lowest bit, highest bit, default), bits numbered in the
 * little-endian 64-bit word. The flag (bit 11, default false, mask bit 0)
 * belongs to every format and is not listed.
 *
 * Some defaults do not fit their field (16 in 4 bits, 4 in 2 bits, 2 in 1
 * bit); they are stored as they are and pack as their low bits.
 */
#ifndef QXRT_ISA_CODEC_R31_TABLE_H_
#define QXRT_ISA_CODEC_R31_TABLE_H_

/* Kind codes repeat: 0x000 for formats 1 and 5, 0x100 for 6 and 18, and 0x140 for 7 and 22, so a
   kind code alone does not name a format. Mask types follow the field count, as codec_r31.cc
   asserts: uint8_t for up to 7 fields, uint16_t for 8 to 15, and uint32_t for format 6. */
#define QXRT_R31_FORMATS(X)                                                            \
  X(1, 0x000, uint8_t) X(2, 0x010, uint16_t) X(3, 0x020, uint8_t) X(4, 0x030, uint8_t)  \
  X(5, 0x000, uint16_t) X(6, 0x100, uint32_t) X(7, 0x140, uint16_t)                   \
  X(8, 0x180, uint16_t) X(9, 0x102, uint8_t) X(10, 0x112, uint8_t)                    \
  X(11, 0x122, uint8_t) X(12, 0x103, uint16_t) X(13, 0x113, uint8_t)                  \
  X(14, 0x104, uint16_t) X(15, 0x114, uint8_t) X(16, 0x124, uint8_t)                  \
  X(17, 0x134, uint16_t) X(18, 0x100, uint8_t) X(19, 0x110, uint8_t)                  \
  X(20, 0x120, uint8_t) X(21, 0x130, uint8_t) X(22, 0x140, uint8_t)                   \
  X(23, 0x155, uint8_t) X(24, 0x165, uint8_t) X(25, 0x156, uint8_t)                   \
  X(26, 0x166, uint8_t) X(27, 0x00f, uint8_t) X(28, 0x008, uint16_t)                  \
  X(29, 0x018, uint8_t) X(30, 0x028, uint8_t)

/* Bits 4 to 10 and 60 to 63 stay zero, and field 1's default 16 packs as 0. */
#define QXRT_R31_FORMAT1(F, n)                                                        \
  F(n, 1, uint32_t, 0, 3, 16) F(n, 2, uint32_t, 12, 15, 0) F(n, 3, uint32_t, 16, 31, 0) \
  F(n, 4, uint32_t, 32, 47, 0) F(n, 5, uint32_t, 48, 59, 0)

/* Kind bit 4 lies between fields 1 and 2. Fields 2 and 8 both default to 4, which packs as 0. */
#define QXRT_R31_FORMAT2(F, n)                                                        \
  F(n, 1, uint32_t, 0, 3, 16) F(n, 2, uint32_t, 6, 7, 4) F(n, 3, uint32_t, 12, 21, 0)    \
  F(n, 4, uint32_t, 22, 31, 0) F(n, 5, uint32_t, 32, 46, 0) F(n, 6, bool, 47, 47, 0)     \
  F(n, 7, uint32_t, 48, 61, 0) F(n, 8, uint32_t, 62, 63, 4)

/* Kind bit 5; bits 24 to 27, 40 to 43 and 57 to 63 stay zero. */
#define QXRT_R31_FORMAT3(F, n)                                                        \
  F(n, 1, uint32_t, 0, 3, 16) F(n, 2, uint32_t, 6, 7, 4) F(n, 3, uint32_t, 12, 23, 0)    \
  F(n, 4, uint32_t, 28, 39, 0) F(n, 5, uint32_t, 44, 56, 0)

/* Four 13-bit fields fill bits 12 to 63, and kind bits 4 and 5 lie below field 2. */
#define QXRT_R31_FORMAT4(F, n)                                                        \
  F(n, 1, uint32_t, 0, 3, 16) F(n, 2, uint32_t, 6, 7, 4) F(n, 3, uint32_t, 12, 24, 0)    \
  F(n, 4, uint32_t, 25, 37, 0) F(n, 5, uint32_t, 38, 50, 0) F(n, 6, uint32_t, 51, 63, 0)

/* Ten bools sit at bits 13 to 19 and 28 to 30, with a 32-bit field at bits 32 to 63. With kind 0
   and every default 0, a zeroed record packs to 0. */
#define QXRT_R31_FORMAT5(F, n)                                                            \
  F(n, 1, bool, 13, 13, 0) F(n, 2, bool, 14, 14, 0) F(n, 3, bool, 15, 15, 0)                 \
  F(n, 4, bool, 16, 16, 0) F(n, 5, bool, 17, 17, 0) F(n, 6, bool, 18, 18, 0)                 \
  F(n, 7, bool, 19, 19, 0) F(n, 8, bool, 28, 28, 0) F(n, 9, bool, 29, 29, 0)                 \
  F(n, 10, bool, 30, 30, 0) F(n, 11, uint32_t, 32, 63, 0)

/* 22 mask bits need a uint32_t. Field 1's default 10 fits; field 16's default 4 packs as 0. */
#define QXRT_R31_FORMAT6(F, n)                                                            \
  F(n, 1, uint32_t, 0, 3, 10) F(n, 2, bool, 12, 12, 0) F(n, 3, bool, 13, 13, 0)              \
  F(n, 4, bool, 14, 14, 0) F(n, 5, bool, 15, 15, 0) F(n, 6, bool, 16, 16, 0)                 \
  F(n, 7, bool, 17, 17, 0) F(n, 8, bool, 18, 18, 0) F(n, 9, bool, 19, 19, 0)                 \
  F(n, 10, bool, 20, 20, 0) F(n, 11, bool, 21, 21, 0) F(n, 12, bool, 22, 22, 0)              \
  F(n, 13, bool, 23, 23, 0) F(n, 14, bool, 24, 24, 0) F(n, 15, bool, 25, 25, 0)              \
  F(n, 16, uint32_t, 26, 27, 4) F(n, 17, uint32_t, 28, 29, 0) F(n, 18, uint32_t, 30, 39, 0)  \
  F(n, 19, uint32_t, 40, 47, 0) F(n, 20, uint32_t, 48, 55, 0) F(n, 21, uint32_t, 56, 63, 0)

/* Field 5 spans bits 30 to 32, crossing the word's halves; kind bits 6 and 8 sit above field 2. */
#define QXRT_R31_FORMAT7(F, n)                                                            \
  F(n, 1, uint32_t, 0, 3, 10) F(n, 2, uint32_t, 4, 5, 0) F(n, 3, uint32_t, 12, 19, 0)        \
  F(n, 4, uint32_t, 20, 29, 0) F(n, 5, uint32_t, 30, 32, 0) F(n, 6, uint32_t, 33, 35, 0)     \
  F(n, 7, uint32_t, 36, 38, 0) F(n, 8, uint32_t, 39, 41, 0) F(n, 9, uint32_t, 42, 48, 0)     \
  F(n, 10, uint32_t, 49, 63, 0)

/* Field 8 is a one-bit uint32_t whose default 2 packs as 0; bits 12 to 15 are unused. */
#define QXRT_R31_FORMAT8(F, n)                                                            \
  F(n, 1, uint32_t, 0, 3, 10) F(n, 2, uint32_t, 16, 23, 0) F(n, 3, uint32_t, 24, 31, 0)      \
  F(n, 4, bool, 32, 32, 0) F(n, 5, bool, 33, 33, 0) F(n, 6, uint32_t, 34, 37, 0)             \
  F(n, 7, bool, 38, 38, 0) F(n, 8, uint32_t, 39, 39, 2) F(n, 9, uint32_t, 40, 63, 0)

/* Seven fields fill the uint8_t mask; field 6's default 3 fits and packs as 3 << 54. */
#define QXRT_R31_FORMAT9(F, n)                                                            \
  F(n, 1, uint32_t, 12, 27, 0) F(n, 2, uint32_t, 28, 43, 0) F(n, 3, uint32_t, 44, 45, 0)     \
  F(n, 4, uint32_t, 46, 49, 0) F(n, 5, uint32_t, 50, 53, 0) F(n, 6, uint32_t, 54, 55, 3)     \
  F(n, 7, bool, 56, 56, 0)

/* Five 8-bit fields start at bit 12, followed by 5 bits ending at bit 56. */
#define QXRT_R31_FORMAT10(F, n)                                                           \
  F(n, 1, uint32_t, 12, 19, 0) F(n, 2, uint32_t, 20, 27, 0) F(n, 3, uint32_t, 28, 35, 0)     \
  F(n, 4, uint32_t, 36, 43, 0) F(n, 5, uint32_t, 44, 51, 0) F(n, 6, uint32_t, 52, 56, 0)

/* Bits 36 and 37 are skipped between fields 3 and 4. */
#define QXRT_R31_FORMAT11(F, n)                                                           \
  F(n, 1, uint32_t, 12, 19, 0) F(n, 2, uint32_t, 20, 27, 0) F(n, 3, uint32_t, 28, 35, 0)     \
  F(n, 4, uint32_t, 38, 42, 0) F(n, 5, uint32_t, 43, 47, 0) F(n, 6, uint32_t, 48, 63, 0)

/* Fields 3, 5, 8 and 9 are one-bit uint32_t fields: their setters keep any value, but packing
   keeps only bit 0. Field 1's default 16 packs as 0, and bits 19, 23, 29 to 31, 37 to 39 and 43 to
   63 stay zero. */
#define QXRT_R31_FORMAT12(F, n)                                                           \
  F(n, 1, uint32_t, 12, 15, 16) F(n, 2, uint32_t, 16, 17, 0) F(n, 3, uint32_t, 18, 18, 0)    \
  F(n, 4, uint32_t, 20, 21, 0) F(n, 5, uint32_t, 22, 22, 0) F(n, 6, uint32_t, 24, 28, 0)     \
  F(n, 7, uint32_t, 32, 36, 0) F(n, 8, uint32_t, 40, 40, 0) F(n, 9, uint32_t, 41, 41, 0)     \
  F(n, 10, bool, 42, 42, 0)

/* A single field at the 32-bit limit, bits 12 to 43. */
#define QXRT_R31_FORMAT13(F, n) F(n, 1, uint32_t, 12, 43, 0)

/* Field 2's default 3 fits and packs as 3 << 13. */
#define QXRT_R31_FORMAT14(F, n)                                                           \
  F(n, 1, uint32_t, 12, 12, 0) F(n, 2, uint32_t, 13, 14, 3) F(n, 3, bool, 15, 15, 0)         \
  F(n, 4, bool, 16, 16, 0) F(n, 5, bool, 17, 17, 0) F(n, 6, uint32_t, 18, 18, 0)             \
  F(n, 7, uint32_t, 19, 20, 0) F(n, 8, bool, 21, 21, 0) F(n, 9, bool, 22, 22, 0)             \
  F(n, 10, uint32_t, 23, 27, 0) F(n, 11, uint32_t, 28, 43, 0) F(n, 12, uint32_t, 44, 48, 0)

/* Bits 53 and 63 stay zero. */
#define QXRT_R31_FORMAT15(F, n)                                                           \
  F(n, 1, uint32_t, 12, 27, 0) F(n, 2, uint32_t, 28, 43, 0) F(n, 3, uint32_t, 44, 52, 0)     \
  F(n, 4, uint32_t, 54, 62, 0)

/* After the pair of 16-bit fields, two 10-bit fields reach bit 63. */
#define QXRT_R31_FORMAT16(F, n)                                                           \
  F(n, 1, uint32_t, 12, 27, 0) F(n, 2, uint32_t, 28, 43, 0) F(n, 3, uint32_t, 44, 53, 0)     \
  F(n, 4, uint32_t, 54, 63, 0)

/* Fields 3, 4, 8 and 9 each default to 2 in one bit, so each packs 0 after init. */
#define QXRT_R31_FORMAT17(F, n)                                                           \
  F(n, 1, uint32_t, 12, 19, 0) F(n, 2, uint32_t, 20, 27, 0) F(n, 3, uint32_t, 28, 28, 2)     \
  F(n, 4, uint32_t, 29, 29, 2) F(n, 5, bool, 30, 30, 0) F(n, 6, bool, 31, 31, 0)             \
  F(n, 7, bool, 32, 32, 0) F(n, 8, uint32_t, 33, 33, 2) F(n, 9, uint32_t, 34, 34, 2)         \
  F(n, 10, bool, 35, 35, 0) F(n, 11, uint32_t, 36, 39, 0) F(n, 12, bool, 40, 40, 0)          \
  F(n, 13, bool, 41, 41, 0) F(n, 14, uint32_t, 42, 42, 0)

/* Shares kind 0x100 with format 6, and field 1's default 7 fits. The 13-bit fields leave gaps at
   25 to 27, 41 to 43 and 57 to 58. */
#define QXRT_R31_FORMAT18(F, n)                                                           \
  F(n, 1, uint32_t, 0, 3, 7) F(n, 2, uint32_t, 12, 24, 0) F(n, 3, uint32_t, 28, 40, 0)       \
  F(n, 4, uint32_t, 44, 56, 0) F(n, 5, uint32_t, 59, 63, 0)

/* Bits 60 to 63 stay zero. */
#define QXRT_R31_FORMAT19(F, n)                                                           \
  F(n, 1, uint32_t, 0, 3, 7) F(n, 2, uint32_t, 12, 27, 0) F(n, 3, uint32_t, 28, 43, 0)       \
  F(n, 4, uint32_t, 44, 59, 0)

/* Field 4 is 19 bits wide, and bit 63 stays zero. */
#define QXRT_R31_FORMAT20(F, n)                                                           \
  F(n, 1, uint32_t, 0, 3, 7) F(n, 2, uint32_t, 12, 24, 0) F(n, 3, uint32_t, 28, 40, 0)       \
  F(n, 4, uint32_t, 44, 62, 0)

/* Two 26-bit fields cover bits 12 to 63. */
#define QXRT_R31_FORMAT21(F, n) \
  F(n, 1, uint32_t, 0, 3, 7) F(n, 2, uint32_t, 12, 37, 0) F(n, 3, uint32_t, 38, 63, 0)

/* Shares kind 0x140 with format 7. */
#define QXRT_R31_FORMAT22(F, n)                                                           \
  F(n, 1, uint32_t, 0, 3, 7) F(n, 2, uint32_t, 12, 39, 0) F(n, 3, uint32_t, 40, 55, 0)       \
  F(n, 4, uint32_t, 56, 63, 0)

/* Field 4's default 4 packs as 0 in bits 45 and 46. Fields 1 and 6 are 4-bit fields at bits 12 to
   15 and 60 to 63. */
#define QXRT_R31_FORMAT23(F, n)                                                           \
  F(n, 1, uint32_t, 12, 15, 0) F(n, 2, uint32_t, 16, 43, 0) F(n, 3, bool, 44, 44, 0)         \
  F(n, 4, uint32_t, 45, 46, 4) F(n, 5, uint32_t, 47, 59, 0) F(n, 6, uint32_t, 60, 63, 0)

/* Matches format 23 through bit 44, then adds a bool at bit 45. */
#define QXRT_R31_FORMAT24(F, n)                                                           \
  F(n, 1, uint32_t, 12, 15, 0) F(n, 2, uint32_t, 16, 43, 0) F(n, 3, bool, 44, 44, 0)         \
  F(n, 4, bool, 45, 45, 0) F(n, 5, uint32_t, 46, 59, 0) F(n, 6, uint32_t, 60, 63, 0)

/* Field 4's default 6 fits and packs as 6 << 45. */
#define QXRT_R31_FORMAT25(F, n)                                                           \
  F(n, 1, uint32_t, 12, 15, 0) F(n, 2, uint32_t, 16, 43, 0) F(n, 3, bool, 44, 44, 0)         \
  F(n, 4, uint32_t, 45, 47, 6) F(n, 5, uint32_t, 48, 61, 0)

/* A bool at bit 60, then a one-bit uint32_t at bit 61. */
#define QXRT_R31_FORMAT26(F, n)                                                           \
  F(n, 1, uint32_t, 12, 27, 0) F(n, 2, uint32_t, 28, 43, 0) F(n, 3, uint32_t, 44, 59, 0)     \
  F(n, 4, bool, 60, 60, 0) F(n, 5, uint32_t, 61, 61, 0)

/* Field 1's default 2 packs as 0, so an initialized record packs to the kind code, 15. */
#define QXRT_R31_FORMAT27(F, n) F(n, 1, uint32_t, 12, 12, 2)

/* Nine bools need 10 mask bits, hence uint16_t. */
#define QXRT_R31_FORMAT28(F, n)                                                           \
  F(n, 1, bool, 12, 12, 0) F(n, 2, bool, 13, 13, 0) F(n, 3, bool, 14, 14, 0)                 \
  F(n, 4, bool, 15, 15, 0) F(n, 5, bool, 16, 16, 0) F(n, 6, bool, 17, 17, 0)                 \
  F(n, 7, bool, 18, 18, 0) F(n, 8, bool, 19, 19, 0) F(n, 9, bool, 20, 20, 0)

/* Four 8-bit fields span bits 12 to 43. */
#define QXRT_R31_FORMAT29(F, n)                                                           \
  F(n, 1, uint32_t, 12, 19, 0) F(n, 2, uint32_t, 20, 27, 0) F(n, 3, uint32_t, 28, 35, 0)     \
  F(n, 4, uint32_t, 36, 43, 0)

/* The default 4 packs as 0, so an initialized record packs to 0x028. */
#define QXRT_R31_FORMAT30(F, n) F(n, 1, uint32_t, 12, 13, 4)

#endif /* QXRT_ISA_CODEC_R31_TABLE_H_ */
