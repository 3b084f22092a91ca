/*
 * Checks the three readers that pull native-order data out of a blocked tensor:
 * qxrtConvertLayoutToNative1111 for one element, 111C for the channel vector at one (n, h, w), and
 * 1HW1 for the h-by-w plane at one (n, c). The main test fills native buffers with random bytes
 * and builds every one of the 301 layouts with qxrtConvertLayout. It then compares each reader's
 * output, with and without byte reversal, against slices of the native buffer taken by
 * NativeElement. Smaller tests pin plain indexing on the native layout and the zigzag and
 * space-to-depth planes against hand values. The last test checks error codes, the count of stderr
 * reports and that failed calls leave the output untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "layout/layout_oracle_test.h"
#include "layout/layout_test_util.h"
#include "support/capture.h"

namespace {

using layout_test::Reports;
using vrt_testing::CaptureStderr;
using Bytes = std::vector<uint8_t>;

// Picks an element type of byte size es for 1, 2 and 4; every other size, including the 8 the
// tests use, maps to QXRT_ELEMENT_UINT64.
qxrt_element_type_t TypeOfSize(uint32_t es) {
  switch (es) {
    case 1:
      return QXRT_ELEMENT_INT8;
    case 2:
      return QXRT_ELEMENT_UINT16;
    case 4:
      return QXRT_ELEMENT_FLOAT32;
    default:
      return QXRT_ELEMENT_UINT64;
  }
}

Bytes Random(size_t n, std::mt19937& rng) {
  Bytes b(n);
  // Each byte keeps the low 8 bits of one draw, so a fixed seed gives the same buffer on every
  // run.
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Element (n, h, w, c) of a native tensor, bytes reversed when asked.
Bytes NativeElement(const Bytes& native, const qxrt_dims_t& d, uint32_t es, int64_t n, int64_t h,
                    int64_t w, int64_t c, bool swap) {
  // Plain NHWC offset scaled to bytes; e.g. dims {2,3,4,5}, es 2, element (1,2,3,4) gives
  // ((1*3+2)*4+3)*5+4 = 119, times 2 = byte 238.
  const size_t at = size_t(((n * d.h + h) * d.w + w) * d.c + c) * es;
  Bytes e(native.begin() + at, native.begin() + at + es);
  // Single bytes have nothing to reverse; wider elements come back in reverse byte order, the form
  // the readers must return when swap is true.
  if (swap && es > 1) std::reverse(e.begin(), e.end());
  return e;
}

// The readers agree with slices of a full conversion for every layout.
TEST(LayoutReaders, EveryLayoutMatchesTheFullConversion) {
  // The fixed seed makes both the tensor data and the sampled positions reproducible.
  std::mt19937 rng(7);
  // The index doubles as the layout enum value, and 301 is the length of the name table.
  for (int index = 0; index < 301; ++index) {
    const layout_oracle::Row row = layout_oracle::ParseRow(index);
    int32_t e[4];
    for (int d = 0; d < 4; ++d) {
      const int32_t b = int32_t(layout_oracle::Effective(row, d));
      // Effective blocks of 16 or less are doubled, so that dimension spans two blocks and the
      // grid order is exercised; larger ones such as 4096 are used once, making the dimension a
      // single block. Either way each extent is a multiple of its effective block.
      e[d] = b > 16 ? b : 2 * b;
    }
    const qxrt_dims_t dims{e[0], e[1], e[2], e[3]};
    const auto layout = static_cast<qxrt_layout_type_t>(index);
    for (uint32_t es : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(layout_oracle::kNames[index]) + " size " + std::to_string(es));
      const qxrt_element_type_t type = TypeOfSize(es);
      const size_t bytes = size_t(e[0]) * e[1] * e[2] * e[3] * es;
      const Bytes native = Random(bytes, rng);
      Bytes blocked(bytes);
      // The reference blocked tensor comes from the full converter with no swap; the readers must
      // get the native bytes back from it.
      ASSERT_EQ(
          qxrtConvertLayout(blocked.data(), layout, native.data(), NHWC_NATIVE, type, dims, false),
          qxrtSuccess);
      for (bool swap : {false, true}) {
        // One random position per swap setting, with each coordinate drawn below its extent.
        const int32_t n = int32_t(rng() % e[0]), h = int32_t(rng() % e[1]);
        const int32_t w = int32_t(rng() % e[2]), c = int32_t(rng() % e[3]);
        Bytes one(es);
        ASSERT_EQ(qxrtConvertLayoutToNative1111(one.data(), blocked.data(), layout, type, dims,
                                                swap, {n, h, w, c}),
                  qxrtSuccess);
        EXPECT_EQ(one, NativeElement(native, dims, es, n, h, w, c, swap));
        Bytes vec(size_t(e[3]) * es), want_vec;
        ASSERT_EQ(qxrtConvertLayoutToNative111C(vec.data(), blocked.data(), layout, type, dims,
                                                swap, n, h, w),
                  qxrtSuccess);
        // The expected vector is the C elements at (n, h, w), placed end to end in channel order.
        for (int32_t k = 0; k < e[3]; ++k) {
          const Bytes x = NativeElement(native, dims, es, n, h, w, k, swap);
          want_vec.insert(want_vec.end(), x.begin(), x.end());
        }
        EXPECT_EQ(vec, want_vec);
        Bytes plane(size_t(e[1]) * e[2] * es), want_plane;
        ASSERT_EQ(qxrtConvertLayoutToNative1HW1(plane.data(), blocked.data(), layout, type, dims,
                                                swap, n, c),
                  qxrtSuccess);
        // Expected plane order is h outer, w inner, at the fixed n and c.
        for (int32_t y = 0; y < e[1]; ++y)
          for (int32_t x = 0; x < e[2]; ++x) {
            const Bytes v = NativeElement(native, dims, es, n, y, x, c, swap);
            want_plane.insert(want_plane.end(), v.begin(), v.end());
          }
        EXPECT_EQ(plane, want_plane);
      }
    }
  }
}

// On NHWC_NATIVE the readers reduce to plain NHWC indexing; the values i*3-100 are all distinct,
// so any wrong index shows up.
TEST(LayoutReaders, NativeLayoutIsPlainIndexing) {
  const qxrt_dims_t dims{2, 3, 4, 5};
  std::vector<int16_t> t(120);
  for (int i = 0; i < 120; ++i) t[i] = int16_t(i * 3 - 100);
  int16_t one = 0;
  ASSERT_EQ(qxrtConvertLayoutToNative1111(&one, t.data(), NHWC_NATIVE, QXRT_ELEMENT_INT16, dims,
                                          false, {1, 2, 3, 4}),
            qxrtSuccess);
  // (1,2,3,4) is the last element, at offset 119.
  EXPECT_EQ(one, t[((1 * 3 + 2) * 4 + 3) * 5 + 4]);
  int16_t vec[5];
  ASSERT_EQ(qxrtConvertLayoutToNative111C(vec, t.data(), NHWC_NATIVE, QXRT_ELEMENT_INT16, dims,
                                          false, 1, 0, 2),
            qxrtSuccess);
  // For n 1, h 0, w 2 the vector starts at offset ((1*3+0)*4+2)*5 = 70.
  for (int c = 0; c < 5; ++c) EXPECT_EQ(vec[c], t[((1 * 3 + 0) * 4 + 2) * 5 + c]);
  int16_t plane[12];
  ASSERT_EQ(qxrtConvertLayoutToNative1HW1(plane, t.data(), NHWC_NATIVE, QXRT_ELEMENT_INT16, dims,
                                          false, 0, 3),
            qxrtSuccess);
  // With n 0 only h and w contribute, and c 3 picks the fourth channel of each pixel.
  for (int h = 0; h < 3; ++h)
    for (int w = 0; w < 4; ++w) EXPECT_EQ(plane[h * 4 + w], t[(h * 4 + w) * 5 + 3]);
}

TEST(LayoutReaders, ZigzagAndSpaceToDepthPlanes) {
  {
    // Odd columns are stored bottom-up; the plane comes out in natural order.
    const qxrt_dims_t dims{8, 3, 2, 8};
    // Dims {8,3,2,8} hold 384 one-byte elements, each set to its own native offset.
    std::vector<uint8_t> native(384), blocked(384), plane(6);
    for (int i = 0; i < 384; ++i) native[i] = uint8_t(i);
    ASSERT_EQ(qxrtConvertLayout(blocked.data(), NCWH_ZHW_8N8C, native.data(), NHWC_NATIVE,
                                QXRT_ELEMENT_UINT8, dims, false),
              qxrtSuccess);
    // With w odd, h 0 is mirrored to 2; in NCWH order the grid position is w*3 + h = 1*3 + 2 = 5,
    // and each 8N-by-8C block holds 64 elements, so 5*64 = 320.
    EXPECT_EQ(blocked[320], native[(0 * 2 + 1) * 8]);  // (h, w) = (0, 1) lies at 320
    ASSERT_EQ(qxrtConvertLayoutToNative1HW1(plane.data(), blocked.data(), NCWH_ZHW_8N8C,
                                            QXRT_ELEMENT_UINT8, dims, false, 0, 0),
              qxrtSuccess);
    for (int h = 0; h < 3; ++h)
      for (int w = 0; w < 2; ++w) EXPECT_EQ(plane[h * 2 + w], native[(h * 2 + w) * 8]);
  }
  {
    // Each blocked byte equals its own offset, so every value read is the offset the reader used.
    const qxrt_dims_t dims{1, 1, 16, 4};
    std::vector<uint8_t> blocked(64), plane(16);
    for (int i = 0; i < 64; ++i) blocked[i] = uint8_t(i);
    uint8_t one = 0;
    ASSERT_EQ(qxrtConvertLayoutToNative1111(&one, blocked.data(), NHCW_8W4C_S2D, QXRT_ELEMENT_UINT8,
                                            dims, false, {0, 0, 1, 0}),
              qxrtSuccess);
    // Column 1 is odd, so it lands in the second half of the 16-wide group at stored column 8;
    // with 4 channels that is offset 32.
    EXPECT_EQ(one, 32);
    ASSERT_EQ(qxrtConvertLayoutToNative1HW1(plane.data(), blocked.data(), NHCW_8W4C_S2D,
                                            QXRT_ELEMENT_UINT8, dims, false, 0, 0),
              qxrtSuccess);
    // Natural column w: even columns in the first half of the block, odd in the second.
    for (int w = 0; w < 16; ++w) EXPECT_EQ(plane[w], (w % 2) * 32 + (w / 2) * 4) << w;
  }
}

TEST(LayoutReaders, Failures) {
  // dst starts as 0xAB so the final check shows that no failing call wrote to it.
  std::vector<uint8_t> src(256), dst(256, 0xAB);
  const qxrt_dims_t dims{1, 2, 2, 4};
  std::string err = CaptureStderr([&] {
    // A zero C extent is refused as an empty region.
    EXPECT_EQ(qxrtConvertLayoutToNative111C(dst.data(), src.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                            {1, 2, 2, 0}, false, 0, 0, 0),
              qxrtErrorInvalidRoi);
    // A negative coordinate is refused.
    EXPECT_EQ(qxrtConvertLayoutToNative1111(dst.data(), src.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                            dims, false, {0, -1, 0, 0}),
              qxrtErrorInvalidRoi);
    // c 4 equals the C extent of 4, one past the last channel.
    EXPECT_EQ(qxrtConvertLayoutToNative1HW1(dst.data(), src.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                            dims, false, 0, 4),
              qxrtErrorInvalidRoi);
  });
  // One report is expected per failing call.
  EXPECT_EQ(Reports(err, "qxrtErrorInvalidRoi"), 3);
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayoutToNative1HW1(nullptr, src.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                            dims, false, 0, 0),
              qxrtErrorMemoryOverflow);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);
  err = CaptureStderr([&] {
    // The C extent 4 is not a multiple of the 32-channel block; this single call is expected to
    // leave two reports of the code.
    EXPECT_EQ(qxrtConvertLayoutToNative111C(dst.data(), src.data(), NHCW_32C, QXRT_ELEMENT_UINT8,
                                            dims, false, 0, 0, 0),
              qxrtErrorIllegalLayout);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalLayout"), 2);
  err = CaptureStderr([&] {
    // 17 is passed as an element type the readers refuse.
    EXPECT_EQ(qxrtConvertLayoutToNative111C(dst.data(), src.data(), NHWC_NATIVE,
                                            qxrt_element_type_t(17), dims, false, 0, 0, 0),
              qxrtErrorIllegalElementType);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 1);
  EXPECT_EQ(dst, std::vector<uint8_t>(256, 0xAB));

  // int4 occupies one byte.
  src[5] = 0x7C;
  // In dims {1,2,2,4}, element (0,0,1,1) sits at ((0*2+0)*2+1)*4+1 = 5, so the byte at src[5] is
  // copied whole into dst[0].
  ASSERT_EQ(qxrtConvertLayoutToNative1111(dst.data(), src.data(), NHWC_NATIVE, QXRT_ELEMENT_INT4,
                                          dims, false, {0, 0, 1, 1}),
            qxrtSuccess);
  EXPECT_EQ(dst[0], 0x7C);
  // Only that one byte is written.
  EXPECT_EQ(dst[1], 0xAB);
  // Swap with the unknown type: nothing to copy for one element, refused for a vector.
  EXPECT_EQ(qxrtConvertLayoutToNative1111(dst.data(), src.data(), NHWC_NATIVE, QXRT_ELEMENT_UNKNOWN,
                                          dims, true, {0, 0, 0, 0}),
            qxrtSuccess);
  EXPECT_EQ(dst[0], 0x7C);
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayoutToNative111C(dst.data(), src.data(), NHWC_NATIVE,
                                            QXRT_ELEMENT_UNKNOWN, dims, true, 0, 0, 0),
              qxrtErrorIllegalElementType);
  });
  // The refused vector call is expected to leave two reports.
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 2);
}

}  // namespace
