/*
 * Tests qxrtAddPadding and qxrtRemovePadding with separate and shared buffers, and require the
 * in-place results to equal the separate ones byte for byte. Failure cases check which refusals
 * print a report line that reads just the error name: Reports counts such lines in the captured
 * stderr. The qxrtConvertEndianness tests check the reversed bytes for short and random lengths
 * and placements. They also check which overlaps are refused with memory left untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "layout/layout_test_util.h"
#include "support/capture.h"

namespace {

using layout_test::Reports;
using vrt_testing::CaptureStderr;

TEST(AddPadding, ZeroOutsideTheSource) {
  // The source is 1x2x3x3, 18 floats, and the destination is 1x4x4x4, 64 floats. Padding grows h
  // by 2, w by 1 and c by 1, so each pixel moves on its own because source and destination channel
  // widths differ.
  const qxrt_dims_t s{1, 2, 3, 3}, d{1, 4, 4, 4};
  // Filled with -1 so that any position the call fails to write stays visible instead of reading
  // as zero.
  std::vector<float> src(18), dst(64, -1.0f);
  std::iota(src.begin(), src.end(), 1.0f);
  ASSERT_EQ(qxrtAddPadding(dst.data(), d, src.data(), s, QXRT_ELEMENT_FLOAT32), qxrtSuccess);
  for (int h = 0; h < 4; ++h)
    for (int w = 0; w < 4; ++w)
      for (int c = 0; c < 4; ++c) {
        // Zero wherever h, w or c lies beyond the source extents, otherwise the dense source
        // element; for example h=1, w=2, c=0 gives src[(1*3+2)*3] = src[15] = 16.
        const float want = (h >= 2 || w >= 3 || c >= 3) ? 0.0f : src[(h * 3 + w) * 3 + c];
        EXPECT_EQ(dst[(h * 4 + w) * 4 + c], want) << h << w << c;
      }
  // In place, and the removal back out of it, in place too.
  std::vector<float> buf(64, -1.0f);
  // In place the source occupies the front of the padded buffer; the backward walk reads each
  // element before anything lands on it.
  std::copy(src.begin(), src.end(), buf.begin());
  ASSERT_EQ(qxrtAddPadding(buf.data(), d, buf.data(), s, QXRT_ELEMENT_FLOAT32), qxrtSuccess);
  EXPECT_EQ(buf, dst);
  std::vector<float> cut(18);
  // Removal from the separate padded copy must give back exactly the 18 source values.
  ASSERT_EQ(qxrtRemovePadding(cut.data(), s, dst.data(), d, QXRT_ELEMENT_FLOAT32), qxrtSuccess);
  EXPECT_EQ(cut, src);
  // Removal in place walks forwards; only the first 18 floats are compared because the rest of buf
  // keeps padded content.
  ASSERT_EQ(qxrtRemovePadding(buf.data(), s, buf.data(), d, QXRT_ELEMENT_FLOAT32), qxrtSuccess);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), buf.begin()));
}

TEST(AddPadding, EveryDimensionInPlace) {
  // The source is 90 elements and the destination 420, with every dimension growing. All four
  // zeroing layers run (n, h, w and per-pixel channels), at 6 source against 10 destination bytes
  // per pixel.
  const qxrt_dims_t s{2, 3, 5, 3}, d{3, 4, 7, 5};
  std::vector<uint16_t> src(90);
  std::iota(src.begin(), src.end(), 1);
  // All-ones fill so that unwritten positions cannot pass for zero padding.
  std::vector<uint16_t> sep(420, 0xFFFF), buf(420, 0xFFFF);
  std::copy(src.begin(), src.end(), buf.begin());
  ASSERT_EQ(qxrtAddPadding(sep.data(), d, src.data(), s, QXRT_ELEMENT_UINT16), qxrtSuccess);
  ASSERT_EQ(qxrtAddPadding(buf.data(), d, buf.data(), s, QXRT_ELEMENT_UINT16), qxrtSuccess);
  EXPECT_EQ(buf, sep);
  int nonzero = 0;
  // The sources are 1..90, all nonzero. Exactly 90 nonzero values means each padding position was
  // zeroed and no element was lost or duplicated.
  for (uint16_t v : sep) nonzero += v != 0;
  EXPECT_EQ(nonzero, 90);
  ASSERT_EQ(qxrtRemovePadding(buf.data(), s, buf.data(), d, QXRT_ELEMENT_UINT16), qxrtSuccess);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), buf.begin()));
}

TEST(AddPadding, EqualExtentsCopy) {
  const qxrt_dims_t s{1, 2, 2, 2};
  std::vector<int8_t> src = {1, 2, 3, 4, 5, 6, 7, 8}, dst(8), cut(8);
  // With equal extents no padding is cleared and the per-pixel sizes match, so each row moves as
  // one block and both calls reduce to a copy.
  ASSERT_EQ(qxrtAddPadding(dst.data(), s, src.data(), s, QXRT_ELEMENT_INT8), qxrtSuccess);
  EXPECT_EQ(dst, src);
  ASSERT_EQ(qxrtRemovePadding(cut.data(), s, src.data(), s, QXRT_ELEMENT_INT8), qxrtSuccess);
  EXPECT_EQ(cut, src);
}

TEST(AddPadding, Failures) {
  std::vector<uint8_t> buf(256, 9);
  // Only the channels grow, from 2 to 4 bytes per pixel.
  const qxrt_dims_t s{1, 2, 2, 2}, d{1, 2, 2, 4};
  std::string err = CaptureStderr([&] {
    // The destination starts one byte after the source, so the ranges overlap at distinct
    // addresses and the call is refused.
    EXPECT_EQ(qxrtAddPadding(buf.data() + 1, d, buf.data(), s, QXRT_ELEMENT_UINT8),
              qxrtErrorMemoryOverflow);
  });
  EXPECT_NE(err.find(" in qxrtAddPadding from file="), std::string::npos);
  EXPECT_NE(
      err.find("tensors before/after padding must be non-overlapped or have identical starting "
               "address\n"),
      std::string::npos);
  // qxrtAddPadding passes the overlap failure through QXRT_REPORT, so one line reads the error
  // name.
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtRemovePadding(buf.data() + 1, s, buf.data(), d, QXRT_ELEMENT_UINT8),
              qxrtErrorMemoryOverflow);
  });
  EXPECT_NE(err.find(" in qxrtRemovePadding from file="), std::string::npos);
  // qxrtRemovePadding logs the same message but returns the code without QXRT_REPORT, so no line
  // reads the error name.
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 0);
  // Neither refused call wrote anything.
  EXPECT_EQ(buf, std::vector<uint8_t>(256, 9));

  err = CaptureStderr([&] {
    // A source height of 0 fails the positive-extent check.
    EXPECT_EQ(qxrtAddPadding(buf.data(), d, buf.data() + 128, {1, 0, 2, 2}, QXRT_ELEMENT_UINT8),
              qxrtErrorInvalidRoi);
    // A destination width of 1 is below the source width of 2.
    EXPECT_EQ(qxrtAddPadding(buf.data(), {1, 2, 1, 4}, buf.data() + 128, s, QXRT_ELEMENT_UINT8),
              qxrtErrorInvalidRoi);
    // For removal the destination is the small tensor, and its channel count of -1 fails the same
    // check.
    EXPECT_EQ(qxrtRemovePadding(buf.data(), {1, 2, 2, -1}, buf.data() + 128, d, QXRT_ELEMENT_UINT8),
              qxrtErrorInvalidRoi);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorInvalidRoi"), 3);
  err = CaptureStderr([&] {
    // A type beyond QXRT_ELEMENT_UINT4 passes the size checks with one byte per element and then
    // fails as an illegal type.
    EXPECT_EQ(qxrtAddPadding(buf.data(), d, buf.data() + 128, s, qxrt_element_type_t(17)),
              qxrtErrorIllegalElementType);
    EXPECT_EQ(qxrtAddPadding(nullptr, d, buf.data(), s, QXRT_ELEMENT_UINT8),
              qxrtErrorMemoryOverflow);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 1);
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);

  // Huge extents are refused before any memory is touched.
  void* fake = reinterpret_cast<void*>(uintptr_t(0x1000));
  err = CaptureStderr([&] {
    // The destination needs 2^20 * 2^20 * 2^20 * 8 floats, 2^65 bytes, which does not fit 64 bits.
    // CheckPadding returns before the fake addresses are used.
    EXPECT_EQ(qxrtAddPadding(fake, {1 << 20, 1 << 20, 1 << 20, 8}, reinterpret_cast<void*>(0x2000),
                             {1, 1, 1, 1}, QXRT_ELEMENT_FLOAT32),
              qxrtErrorInvalidRoi);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorInvalidRoi"), 1);
  EXPECT_EQ(buf, std::vector<uint8_t>(256, 9));
}

TEST(AddPadding, ElementSizes) {
  // Sub-byte types move one byte per element; the unknown type moves nothing.
  std::vector<uint8_t> src = {1, 2, 3, 4}, dst(8, 0xEE);
  // INT4 uses one byte per element here, so each 2-channel pixel becomes its two bytes followed by
  // two zero bytes.
  ASSERT_EQ(qxrtAddPadding(dst.data(), {1, 1, 2, 4}, src.data(), {1, 1, 2, 2}, QXRT_ELEMENT_INT4),
            qxrtSuccess);
  EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 0, 0, 3, 4, 0, 0}));
  std::vector<uint8_t> untouched(8, 0xEE);
  ASSERT_EQ(qxrtAddPadding(untouched.data(), {1, 1, 2, 4}, src.data(), {1, 1, 2, 2},
                           QXRT_ELEMENT_UNKNOWN),
            qxrtSuccess);
  // Success with nothing written means the UNKNOWN element size is zero: every byte count to clear
  // or move is zero, and the final pointer check still holds.
  EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xEE));
}

TEST(ConvertEndianness, ReversesBytes) {
  const uint8_t four[] = {1, 2, 3, 4}, three[] = {1, 2, 3};
  uint8_t out[4] = {};
  // Bytes come out in reverse order, at even and odd lengths.
  ASSERT_EQ(qxrtConvertEndianness(out, four, 4), qxrtSuccess);
  EXPECT_EQ(memcmp(out, "\x04\x03\x02\x01", 4), 0);
  ASSERT_EQ(qxrtConvertEndianness(out, three, 3), qxrtSuccess);
  EXPECT_EQ(memcmp(out, "\x03\x02\x01", 3), 0);
  ASSERT_EQ(qxrtConvertEndianness(out, four + 3, 1), qxrtSuccess);
  EXPECT_EQ(out[0], 4);
  // A length of zero succeeds.
  EXPECT_EQ(qxrtConvertEndianness(out, four, 0), qxrtSuccess);
  uint8_t in_place[] = {1, 2, 3, 4, 5};
  // In place at an odd length, the middle byte stays where it is.
  ASSERT_EQ(qxrtConvertEndianness(in_place, in_place, 5), qxrtSuccess);
  EXPECT_EQ(memcmp(in_place, "\x05\x04\x03\x02\x01", 5), 0);
}

TEST(ConvertEndianness, OverlapRules) {
  std::vector<uint8_t> buf(32);
  std::iota(buf.begin(), buf.end(), 0);
  const std::vector<uint8_t> before = buf;
  std::string err = CaptureStderr([&] {
    // A destination one byte above the source, inside its range, is refused with no output on
    // stderr and no byte changed.
    EXPECT_EQ(qxrtConvertEndianness(buf.data() + 1, buf.data(), 2), qxrtErrorMemoryOverflow);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(buf, before);
  // A destination below the source: the correct reversed bytes.
  ASSERT_EQ(qxrtConvertEndianness(buf.data() + 3, buf.data() + 6, 16), qxrtSuccess);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[3 + i], before[6 + 15 - i]);
  err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtConvertEndianness(nullptr, buf.data(), 2), qxrtErrorMemoryOverflow); });
  // A null destination is reported once.
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);
}

// The 16-byte vector path and the byte path give the reference reversal for
// every length, alignment and placement.
TEST(ConvertEndianness, RandomLengthsAndPlacements) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 2000; ++trial) {
    // Lengths run from 0 to 100 and the source starts at 40..55. The destination starts at 0..99,
    // so every range fits in 256 bytes.
    const uint64_t len = rng() % 101;
    const int src_at = 40 + int(rng() % 16);
    const int dst_at = int(rng() % 100);
    std::vector<uint8_t> buf(256);
    for (auto& b : buf) b = uint8_t(rng());
    const std::vector<uint8_t> before = buf;
    const enumqxrtError st = qxrtConvertEndianness(buf.data() + dst_at, buf.data() + src_at, len);
    // Refusal is expected exactly when the destination starts above the source and inside its
    // range.
    if (dst_at > src_at && uint64_t(dst_at - src_at) < len) {
      EXPECT_EQ(st, qxrtErrorMemoryOverflow);
      EXPECT_EQ(buf, before);
      continue;
    }
    ASSERT_EQ(st, qxrtSuccess);
    std::vector<uint8_t> want = before;
    // The reference copies before, so every byte outside the destination range must be unchanged
    // too.
    for (uint64_t i = 0; i < len; ++i) want[dst_at + i] = before[src_at + len - 1 - i];
    ASSERT_EQ(buf, want) << len << " " << src_at << " " << dst_at;
  }
}

}  // namespace
