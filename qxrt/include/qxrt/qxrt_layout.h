/* Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Tensor layouts and the tensor-data helpers: conversion between layouts
 * (whole tensors, regions, single elements, channel vectors and planes),
 * padding, byte-order reversal and quantisation.
 *
 * Extents, coordinates and regions are always given in the order N, H, W, C,
 * whatever the layout; a caller holding an NCHW shape reorders it.
 */
#ifndef QXRT_QXRT_LAYOUT_H_
#define QXRT_QXRT_LAYOUT_H_

#include <stdbool.h>
#include <stdint.h>

#include "qxrt/qxrt_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The blocked memory layouts the accelerator knows, by number. */
typedef enum qxrt_layout_type QXRT_ENUM_BASE_U32{
  NHWC_NATIVE = 0,
  NHCW_NATIVE = 1,
  NCHW_NATIVE = 2,
  NCHW_2N32C = 3,
  NCHW_2N32C_2PEN = 4,
  NCHW_2N32C_4PEN = 5,
  NHWC_4W4C_2PEC = 6,
  NHWC_16C_2PEC = 7,
  NHWC_4C_2PEC = 8,
  NHWC_4N4C_2PEN = 9,
  NHWC_8N_2PEN = 10,
  NHWC_4N16C_2PEN = 11,
  NHWC_4N_2PEN = 12,
  NHCW_32C = 13,
  NHCW_8W4C = 14,
  NHCW_8W4C_S2D = 15,
  NHCW_16W16C = 16,
  NHCW_16W16C_S2D = 17,
  NCHW_8C = 18,
  NCHW_8N4C = 19,
  NCHW_16N = 20,
  NCHW_8N32C = 21,
  NCHW_8N8W4C = 22,
  NHWC_4N = 23,
  NHCW_64W = 24,
  NHCW_64W_2PEN = 25,
  NHCW_64W_4PEN = 26,
  NHCW_64W_8PEN = 27,
  NHCW_32W2C = 28,
  NHCW_32W2C_2PEN = 29,
  NHCW_32W2C_4PEN = 30,
  NHCW_32W2C_8PEN = 31,
  NHCW_2H4W = 32,
  NHCW_2H4W_2PEW = 33,
  NHCW_2H4W_4PEW = 34,
  NHCW_2H4W_8PEW = 35,
  NHCW_2H4W_2PEN = 36,
  NHCW_2H4W_4PEN = 37,
  NHCW_2H4W_8PEN = 38,
  NHCW_2H2W2C = 39,
  NHCW_2H2W2C_2PEW = 40,
  NHCW_2H2W2C_4PEW = 41,
  NHCW_2H2W2C_8PEW = 42,
  NHCW_2H2W2C_2PEN = 43,
  NHCW_2H2W2C_4PEN = 44,
  NHCW_2H2W2C_8PEN = 45,
  NHCW_4H4W8C = 46,
  NHCW_4H4W8C_2PEN = 47,
  NHCW_4H4W8C_4PEN = 48,
  NHCW_4H4W8C_8PEN = 49,
  NHCW_4H4W8C_2PEW = 50,
  NHCW_4H4W8C_4PEW = 51,
  NHCW_4H4W8C_8PEW = 52,
  NHCW_4H4W8C_2PEC = 53,
  NHCW_4H4W8C_4PEC = 54,
  NHCW_4H4W8C_8PEC = 55,
  NHCW_32C_2PEC = 56,
  NHCW_32C_4PEC = 57,
  NHCW_32C_8PEC = 58,
  NHCW_32C_2PEN = 59,
  NHCW_32C_4PEN = 60,
  NHCW_32C_8PEN = 61,
  NHCW_4W8C = 62,
  NHCW_4W8C_2PEW = 63,
  NHCW_4W8C_4PEW = 64,
  NHCW_4W8C_8PEW = 65,
  NHCW_4W8C_2PEN = 66,
  NHCW_4W8C_4PEN = 67,
  NHCW_4W8C_8PEN = 68,
  NHCW_4W8C_2PEC = 69,
  NHCW_4W8C_4PEC = 70,
  NHCW_4W8C_8PEC = 71,
  NHCW_8W8C = 72,
  NHCW_8W8C_2PEC = 73,
  NHCW_8W8C_4PEC = 74,
  NHCW_8W8C_8PEC = 75,
  NHCW_8W8C_2PEN = 76,
  NHCW_8W8C_4PEN = 77,
  NHCW_8W8C_8PEN = 78,
  NCWH_ZHW_8N8C = 79,
  NCWH_ZHW_4N8C_2PEN = 80,
  NCWH_ZHW_2N8C_4PEN = 81,
  NCWH_ZHW_8C_8PEN = 82,
  NCWH_ZHW_64N = 83,
  NCWH_ZHW_32N_2PEN = 84,
  NCWH_ZHW_16N_4PEN = 85,
  NCWH_ZHW_8N_8PEN = 86,
  NCWH_ZHW_16N4C = 87,
  NCWH_ZHW_8N4C_2PEN = 88,
  NCWH_ZHW_4N4C_4PEN = 89,
  NCWH_ZHW_2N4C_8PEN = 90,
  NCHW_32N16C = 91,
  NCHW_32N16C_2PEN = 92,
  NCHW_32N16C_4PEN = 93,
  NCHW_32N16C_8PEN = 94,
  NCHW_32N2W8C = 95,
  NCHW_32N2W8C_2PEN = 96,
  NCHW_32N2W8C_4PEN = 97,
  NCHW_32N2W8C_8PEN = 98,
  NCHW_8N = 99,
  NCWH_ZHW_8N = 100,
  NCWH_ZHW_4N_2PEN = 101,
  NCWH_ZHW_2N_4PEN = 102,
  NCWH_ZHW_2C_8PEN = 103,
  NCHW_8W8C = 104,
  NHCW_8C = 105,
  NHCW_8C_2PEC = 106,
  NHCW_8C_4PEC = 107,
  NHCW_8C_8PEC = 108,
  NHCW_16C = 109,
  NHCW_16C_2PEC = 110,
  NHCW_16C_4PEC = 111,
  NHCW_16C_8PEC = 112,
  NHCW_4H4W2C = 113,
  NHCW_4H4W2C_2PEN = 114,
  NHCW_4H4W2C_4PEN = 115,
  NHCW_4H4W2C_8PEN = 116,
  NHCW_4H4W2C_2PEW = 117,
  NHCW_4H4W2C_4PEW = 118,
  NHCW_4H4W2C_8PEW = 119,
  NHCW_4H4W4C = 120,
  NHCW_4H4W4C_2PEN = 121,
  NHCW_4H4W4C_4PEN = 122,
  NHCW_4H4W4C_8PEN = 123,
  NHCW_4H4W4C_2PEW = 124,
  NHCW_4H4W4C_4PEW = 125,
  NHCW_4H4W4C_8PEW = 126,
  NHCW_4H4W4C_2PEC = 127,
  NHCW_4H4W4C_4PEC = 128,
  NHCW_4H4W4C_8PEC = 129,
  NHWC_32W2C = 130,
  NHCW_4C_8PEC = 131,
  NHCW_4C_4PEC = 132,
  NHCW_4C_2PEC = 133,
  NHWC_4W8C = 134,
  NHWC_4W16C = 135,
  NHWC_32C = 136,
  NHWC_8C_4PEW = 137,
  NHWC_2W8C_2PEW = 138,
  NHWC_4C = 139,
  NHCW_4C = 140,
  NHCW_2C = 141,
  NHCW_2C_2PEC = 142,
  NHCW_2C_4PEC = 143,
  NHCW_2C_8PEC = 144,
  NHWC_8C_4PEN = 145,
  NHWC_2W8C_2PEN = 146,
  NHCW_2C_2PEN = 147,
  NHCW_2C_4PEN = 148,
  NHCW_2C_8PEN = 149,
  NHCW_4C_2PEN = 150,
  NHCW_4C_4PEN = 151,
  NHCW_4C_8PEN = 152,
  NHCW_8C_2PEN = 153,
  NHCW_8C_4PEN = 154,
  NHCW_8C_8PEN = 155,
  NHWC_4W8C_2PEN = 156,
  NHWC_4W8C_4PEN = 157,
  NHWC_4W8C_2PEW = 158,
  NHWC_4W8C_4PEW = 159,
  NHWC_4096W8C = 160,
  NHWC_2048W8C_2PEW = 161,
  NHWC_1024W8C_4PEW = 162,
  NHWC_4096W8C_2PEN = 163,
  NHWC_4096W8C_4PEN = 164,
  NHCW_8C_2PEW = 165,
  NHCW_8C_4PEW = 166,
  NHCW_8C_8PEW = 167,
  NCHW_32N = 168,
  NCHW_32N_2PEN = 169,
  NCHW_32N_4PEN = 170,
  NCHW_32N_8PEN = 171,
  NHCW_16W32C = 172,
  NHCW_4H4W16C = 173,
  NHCW_4H4W16C_2PEN = 174,
  NHCW_4H4W16C_4PEN = 175,
  NHCW_4H4W16C_8PEN = 176,
  NHCW_4H4W16C_2PEW = 177,
  NHCW_4H4W16C_4PEW = 178,
  NHCW_4H4W16C_8PEW = 179,
  NCWH_ZHW_8N16C = 180,
  NCWH_ZHW_4N16C_2PEN = 181,
  NCWH_ZHW_2N16C_4PEN = 182,
  NCWH_ZHW_16C_8PEN = 183,
  NHWC_16W2C = 184,
  NHCW_32W = 185,
  NCHW_32W = 186,
  NCHW_8W = 187,
  NHWC_8N32C = 188,
  NCHW_32C = 189,
  NHCW_2H16W16C = 190,
  NHCW_2H16W8C = 191,
  NHCW_2H16W4C = 192,
  NHCW_2H16W2C = 193,
  NHCW_2H32W8C = 194,
  NHCW_2H32W4C = 195,
  NHCW_2H2W64C = 196,
  NHWC_2H16W16C = 197,
  NHWC_2H16W8C = 198,
  NHWC_2H16W4C = 199,
  NHWC_2H16W2C = 200,
  NHWC_2H32W8C = 201,
  NHWC_2H32W4C = 202,
  NHWC_2H2W64C = 203,
  NHCW_256W = 204,
  NHCW_128W = 205,
  NCHW_256W = 206,
  NCHW_128W = 207,
  NCHW_64W = 208,
  NHCW_256C = 209,
  NHCW_128C = 210,
  NHCW_64C = 211,
  NHWC_256C = 212,
  NHWC_128C = 213,
  NHWC_64C = 214,
  NCWH_ZHW_16N8C = 215,
  NCWH_ZHW_32N4C = 216,
  NCWH_32N = 217,
  NHCW_2H16W = 218,
  NCWH_16N8C = 219,
  NCWH_32N4C = 220,
  NCWH_4G8N4C = 221,
  NCWH_2G16N4C = 222,
  NCWH_4G8N = 223,
  NCWH_8G4N = 224,
  NHCW_128W2C = 225,
  NHCW_64W2C = 226,
  NCHW_128W2C = 227,
  NCHW_64W2C = 228,
  NCWH_32N8C = 229,
  NWCH_256C = 230,
  NWCH_128C = 231,
  NWCH_64C = 232,
  HCNW_4H4W8C = 233,
  HCNW_4H4W8C_2PEW = 234,
  HCNW_4H4W8C_4PEW = 235,
  HCNW_4H4W8C_8PEW = 236,
  NCWH_2H16W8C = 237,
  NCWH_2H16W4C = 238,
  NCWH_2H16W2C = 239,
  NCHW_2H16W8C = 240,
  NWCH_2H16W8C = 241,
  CNHW_2H16W16C = 242,
  CNHW_2H16W8C = 243,
  CNHW_2H16W4C = 244,
  CNHW_2H16W2C = 245,
  CNHW_2H32W8C = 246,
  CNHW_2H32W4C = 247,
  NHCW_2H8W16C = 248,
  NHCW_2H8W8C = 249,
  NHCW_2H8W4C = 250,
  NHCW_2H8W2C = 251,
  NHCW_2H2W32C = 252,
  NHWC_2H8W16C = 253,
  NHWC_2H8W8C = 254,
  NHWC_2H8W4C = 255,
  NHWC_2H8W2C = 256,
  NHWC_2H2W32C = 257,
  NCHW_32W2C = 258,
  NWCH_32C = 259,
  NCWH_2H8W8C = 260,
  NCWH_2H8W4C = 261,
  NCWH_2H8W2C = 262,
  NCHW_2H8W8C = 263,
  NWCH_2H8W8C = 264,
  CNHW_2H8W16C = 265,
  CNHW_2H8W8C = 266,
  CNHW_2H8W4C = 267,
  CNHW_2H8W2C = 268,
  HNWC_256C = 269,
  HNWC_128C = 270,
  HNWC_64C = 271,
  WHNC_256C = 272,
  WHNC_128C = 273,
  WHNC_64C = 274,
  CNHW_256W = 275,
  CNHW_128W = 276,
  CNHW_64W = 277,
  HNWC_2H16W8C = 278,
  WHNC_2H16W8C = 279,
  HNWC_32C = 280,
  WHNC_32C = 281,
  CNHW_32W = 282,
  NHWC_256W = 283,
  NHWC_128W = 284,
  NHWC_64W = 285,
  NHWC_32W = 286,
  NCWH_256W = 287,
  NCWH_128W = 288,
  NCWH_64W = 289,
  NCWH_32W = 290,
  NWHC_256C = 291,
  NWHC_128C = 292,
  NWHC_64C = 293,
  NWHC_32C = 294,
  NWHC_2H16W8C = 295,
  NWHC_2H16W4C = 296,
  NCHW_2H16W4C = 297,
  NWHC_2H8W4C = 298,
  NCHW_2H8W4C = 299,
  WHNC_2H8W8C = 300,
  LAYOUT_NUM = 301
} qxrt_layout_type_t;

/* Tensor extents or a coordinate, N, H, W, C. */
typedef struct qxrt_dims {
  int32_t n;
  int32_t h;
  int32_t w;
  int32_t c;
} qxrt_dims_t;

/* Tensor extents as the feature queries and the quantisation functions take
 * them, N, H, W, C; the same 16 bytes as qxrt_dims_t. */
typedef struct qxrt_dimension {
  uint32_t n;
  uint32_t h;
  uint32_t w;
  uint32_t c;
} qxrt_dimension_t;

/* A region: start coordinates, then sizes, N, H, W, C. */
typedef struct qxrt_roi {
  int32_t start_n;
  int32_t start_h;
  int32_t start_w;
  int32_t start_c;
  int32_t size_n;
  int32_t size_h;
  int32_t size_w;
  int32_t size_c;
} qxrt_roi_t;

#ifdef __cplusplus
static_assert(sizeof(qxrt_dims_t) == 16, "qxrt_dims_t is four int32");
static_assert(sizeof(qxrt_dimension_t) == 16, "qxrt_dimension_t is four uint32");
static_assert(sizeof(qxrt_roi_t) == 32, "qxrt_roi_t is eight int32");
#else
_Static_assert(sizeof(qxrt_dims_t) == 16, "qxrt_dims_t is four int32");
_Static_assert(sizeof(qxrt_dimension_t) == 16, "qxrt_dimension_t is four uint32");
_Static_assert(sizeof(qxrt_roi_t) == 32, "qxrt_roi_t is eight int32");
#endif

/* The name of a layout; LAYOUT_NUM itself is named "LAYOUT_NUM". */
QXRT_API enumqxrtError qxrtGetLayoutName(const char** name, qxrt_layout_type_t layout);

/* Converts the whole tensor of extents `dims` at `from` (in `from_layout`)
 * into `to` (in `to_layout`); with `swap` the bytes of every element wider
 * than one byte are reversed on the way. */
QXRT_API enumqxrtError qxrtConvertLayout(void* to, qxrt_layout_type_t to_layout, const void* from,
                                qxrt_layout_type_t from_layout, qxrt_element_type_t type,
                                qxrt_dims_t dims, bool swap);

/* As qxrtConvertLayout, for the elements inside `roi` (whole blocks around
 * it may be converted too). Equal layouts copy the whole tensor. */
QXRT_API enumqxrtError qxrtConvertLayoutRoi(void* to, qxrt_layout_type_t to_layout, const void* from,
                                   qxrt_layout_type_t from_layout, qxrt_element_type_t type,
                                   qxrt_dims_t dims, bool swap, const qxrt_roi_t* roi);

/* One element (n, h, w, c) of a tensor stored in `layout`. */
QXRT_API enumqxrtError qxrtConvertLayoutToNative1111(void* to, const void* from, qxrt_layout_type_t layout,
                                            qxrt_element_type_t type, qxrt_dims_t dims, bool swap,
                                            qxrt_dims_t coordinate);

/* The C channel values of pixel (n, h, w), in channel order. */
QXRT_API enumqxrtError qxrtConvertLayoutToNative111C(void* to, const void* from, qxrt_layout_type_t layout,
                                            qxrt_element_type_t type, qxrt_dims_t dims, bool swap,
                                            int32_t n, int32_t h, int32_t w);

/* The H x W plane of batch entry n and channel c, row by row. */
QXRT_API enumqxrtError qxrtConvertLayoutToNative1HW1(void* to, const void* from, qxrt_layout_type_t layout,
                                            qxrt_element_type_t type, qxrt_dims_t dims, bool swap,
                                            int32_t n, int32_t c);

/* Copies the dense tensor `src` of `src_dims` into the dense tensor `dst` of
 * the larger `dst_dims`, zero elsewhere. dst == src pads in place. */
QXRT_API enumqxrtError qxrtAddPadding(void* dst, qxrt_dims_t dst_dims, const void* src, qxrt_dims_t src_dims,
                             qxrt_element_type_t type);

/* Copies the part of the dense tensor `src` of `src_dims` that `dst_dims`
 * covers into the dense tensor `dst`. dst == src works in place. */
QXRT_API enumqxrtError qxrtRemovePadding(void* dst, qxrt_dims_t dst_dims, const void* src,
                                qxrt_dims_t src_dims, qxrt_element_type_t type);

/* dst[i] = src[size - 1 - i] for every byte of one value of `size` bytes. */
QXRT_API enumqxrtError qxrtConvertEndianness(void* dst, const void* src, uint64_t size);

/* Float data to integers, per channel: floor(x * 2^shift[c]), saturated. */
QXRT_API enumqxrtError qxrtQuantize(void* dst, qxrt_element_type_t type, qxrt_dimension_t dims,
                           const uint8_t* shifts, const float* src);

/* Float data to integers, per channel: floor(x / scale[c] + 0.5), saturated. */
QXRT_API enumqxrtError qxrtQuantizeByScale(void* dst, qxrt_element_type_t type, qxrt_dimension_t dims,
                                  const float* scales, const float* src);

/* Integers to float data, per channel: q / 2^shift[c]. */
QXRT_API enumqxrtError qxrtUnquantize(float* dst, qxrt_element_type_t type, qxrt_dimension_t dims,
                             const uint8_t* shifts, const void* src);

/* Integers to float data, per channel: q * scale[c]. */
QXRT_API enumqxrtError qxrtUnquantizeByScale(float* dst, qxrt_element_type_t type, qxrt_dimension_t dims,
                                    const float* scales, const void* src);

#ifdef __cplusplus
}
#endif

#endif /* QXRT_QXRT_LAYOUT_H_ */
