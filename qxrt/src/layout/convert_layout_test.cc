/*
 * Tests the layout conversion entry points against an independent oracle that maps each (n, h, w,
 * c) coordinate to an element offset for every layout row. Helper functions build native tensors
 * whose bytes come from each element's index and place them into a layout through the oracle,
 * optionally reversing each element's bytes. Destinations are prefilled so that bytes a call must
 * not write can be checked. The tests cover round trips, in-place and overlapping buffers, regions
 * widened to whole block groups, error codes with counted stderr reports, failing allocations
 * through the global memory hook, the space-to-depth column shuffle, and agreement between the
 * tiled walk and the element-run walk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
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

// Picks an element type of width es bytes so the converter walks elements of that size; any size
// other than 1, 2 or 4 falls to the 8-byte type.
qxrt_element_type_t TypeOfSize(uint32_t es) {
  switch (es) {
    case 1:
      return QXRT_ELEMENT_UINT8;
    case 2:
      return QXRT_ELEMENT_INT16;
    case 4:
      return QXRT_ELEMENT_INT32;
    default:
      return QXRT_ELEMENT_INT64;
  }
}

// A native tensor whose element i holds bytes derived from i, so that
// misplaced elements show.
Bytes IndexTensor(int64_t count, uint32_t es) {
  // Element i occupies bytes [i*es, (i+1)*es); callers read i as the NHWC native index with c
  // fastest.
  Bytes b(count * es);
  for (int64_t i = 0; i < count; ++i) {
    // Each byte mixes a byte of i, k and i, so neighbouring elements and the bytes inside one
    // element differ; e.g. i=1, es=2 gives byte 0 = 7+0+1 = 8 and byte 1 = 0+31+1 = 32.
    for (uint32_t k = 0; k < es; ++k)
      b[i * es + k] = uint8_t((i >> (8 * (k % 4))) * 7 + k * 31 + i);
  }
  return b;
}

// The native tensor placed into layout `index` by the oracle's addressing rule.
Bytes OracleLayout(int index, const int64_t e[4], const Bytes& native, uint32_t es, bool swap) {
  // The row is the oracle's own parse of the layout, so expectations never depend on the
  // converter's table.
  const layout_oracle::Row row = layout_oracle::ParseRow(index);
  Bytes out(native.size());
  // i advances in NHWC native order (c innermost), so native element i is the one at (n, h, w, c).
  int64_t i = 0;
  for (int64_t n = 0; n < e[0]; ++n)
    for (int64_t h = 0; h < e[1]; ++h)
      for (int64_t w = 0; w < e[2]; ++w)
        for (int64_t c = 0; c < e[3]; ++c, ++i) {
          // Offset is in elements; it is scaled by es when indexing bytes.
          const int64_t off = layout_oracle::Offset(row, e, n, h, w, c);
          for (uint32_t k = 0; k < es; ++k) {
            // With swap, output byte k takes source byte es-1-k, reversing each element; for es=1
            // this is a plain copy.
            out[off * es + k] = native[i * es + (swap ? es - 1 - k : k)];
          }
        }
  return out;
}

// Oracle row indices are used directly as layout enum values, so both must list layouts in the
// same order.
qxrt_layout_type_t L(int i) { return static_cast<qxrt_layout_type_t>(i); }

// Every layout, every element size: native -> layout equals the oracle,
// layout -> native restores it, in place as well, with and without swap.
TEST(ConvertLayout, EveryLayoutAgainstTheOracle) {
  // Each oracle row index is tried both as a row and as the layout enum.
  for (int index = 0; index < 301; ++index) {
    const layout_oracle::Row row = layout_oracle::ParseRow(index);
    int64_t e[4];
    for (int d = 0; d < 4; ++d) {
      const int64_t b = layout_oracle::Effective(row, d);
      // Blocks larger than 16 are used once, smaller ones doubled to give two block groups on that
      // dimension; e.g. effective block 4 gives extent 8, 32 stays 32, which keeps the tensor
      // small.
      e[d] = b > 16 ? b : 2 * b;
    }
    const qxrt_dims_t dims{int32_t(e[0]), int32_t(e[1]), int32_t(e[2]), int32_t(e[3])};
    const int64_t count = e[0] * e[1] * e[2] * e[3];
    for (uint32_t es : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(layout_oracle::kNames[index]) + " size " + std::to_string(es));
      const qxrt_element_type_t type = TypeOfSize(es);
      const Bytes native = IndexTensor(count, es);
      for (bool swap : {false, true}) {
        const Bytes want = OracleLayout(index, e, native, es, swap);
        // Both destinations start filled with a byte the converter is not asked to write, so a
        // missed position would differ from the oracle.
        Bytes out(native.size(), 0xEE), back(native.size(), 0xEE);
        ASSERT_EQ(
            qxrtConvertLayout(out.data(), L(index), native.data(), NHWC_NATIVE, type, dims, swap),
            qxrtSuccess);
        ASSERT_TRUE(out == want);
        ASSERT_EQ(
            qxrtConvertLayout(back.data(), NHWC_NATIVE, out.data(), L(index), type, dims, swap),
            qxrtSuccess);
        // Converting back with the same swap flag reverses the bytes again, so the original native
        // tensor must return.
        ASSERT_TRUE(back == native);
        // In-place runs pass one buffer as both source and destination and must give exactly the
        // separate-buffer result.
        Bytes buf = native;
        ASSERT_EQ(
            qxrtConvertLayout(buf.data(), L(index), buf.data(), NHWC_NATIVE, type, dims, swap),
            qxrtSuccess);
        ASSERT_TRUE(buf == want);
        ASSERT_EQ(
            qxrtConvertLayout(buf.data(), NHWC_NATIVE, buf.data(), L(index), type, dims, swap),
            qxrtSuccess);
        ASSERT_TRUE(buf == native);
      }
    }
  }
}

// NCHW to NHWC with extents N=2, H=3, W=4, C=5 and int32 values equal to their NCHW index.
TEST(ConvertLayout, NchwNativeToNhwcNativeTransposes) {
  const qxrt_dims_t dims{2, 3, 4, 5};
  std::vector<int32_t> nchw(120), nhwc(120, -1);
  std::iota(nchw.begin(), nchw.end(), 0);
  ASSERT_EQ(qxrtConvertLayout(nhwc.data(), NHWC_NATIVE, nchw.data(), NCHW_NATIVE,
                              QXRT_ELEMENT_INT32, dims, false),
            qxrtSuccess);
  // For n=0, h=0, w=1, c=1 the NHWC index is 6 and the NCHW index is (1*3+0)*4+1 = 13, so nhwc[6]
  // must hold 13.
  for (int n = 0; n < 2; ++n)
    for (int h = 0; h < 3; ++h)
      for (int w = 0; w < 4; ++w)
        for (int c = 0; c < 5; ++c)
          EXPECT_EQ(nhwc[((n * 3 + h) * 4 + w) * 5 + c], nchw[((n * 5 + c) * 3 + h) * 4 + w]);
}

TEST(ConvertLayout, EqualLayoutsCopyTheWholeTensor) {
  const qxrt_dims_t dims{1, 2, 3, 4};
  std::vector<uint32_t> src(24), dst(24, 0);
  std::iota(src.begin(), src.end(), 0x01020300u);
  // Region fields are four starts (n, h, w, c) then four sizes; here one element at (0, 1, 2, 3),
  // yet all 24 elements are checked as swapped copies, so equal layouts convert the whole tensor.
  const qxrt_roi_t one{0, 1, 2, 3, 1, 1, 1, 1};
  ASSERT_EQ(qxrtConvertLayoutRoi(dst.data(), NHWC_NATIVE, src.data(), NHWC_NATIVE,
                                 QXRT_ELEMENT_INT32, dims, true, &one),
            qxrtSuccess);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(dst[i], __builtin_bswap32(src[i]));

  // Unknown type with swap: refused without a report, nothing written.
  std::vector<uint32_t> untouched(24, 7);
  // CaptureStderr runs the lambda and returns what it wrote to stderr, so reports can be counted
  // or checked for absence.
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayout(untouched.data(), NHCW_32C, src.data(), NHCW_32C,
                                QXRT_ELEMENT_UNKNOWN, {1, 1, 1, 32}, true),
              qxrtErrorIllegalLayout);
  });
  EXPECT_EQ(err, "");
  // A refused call must leave every destination word at its fill value.
  EXPECT_EQ(untouched, std::vector<uint32_t>(24, 7));

  // Overlapping buffers with swap, both directions.
  for (int shift : {-3, 3}) {
    std::vector<uint32_t> buf(40);
    std::iota(buf.begin(), buf.end(), 0xA0B0C000u);
    // The source span is copied out first because the call overwrites part of it.
    const std::vector<uint32_t> orig(buf.begin() + 8, buf.begin() + 32);
    ASSERT_EQ(qxrtConvertLayout(buf.data() + 8 + shift, NHWC_NATIVE, buf.data() + 8, NHWC_NATIVE,
                                QXRT_ELEMENT_INT32, dims, true),
              qxrtSuccess);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(buf[8 + shift + i], __builtin_bswap32(orig[i])) << shift;
  }
}

// Bytes of a tensor prefilled with distinct values.
Bytes Prefill(size_t bytes) {
  // Since 13 is odd, i*13+5 mod 256 takes every byte value once per 256 consecutive bytes, so
  // neighbours never match.
  Bytes b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = uint8_t(i * 13 + 5);
  return b;
}

TEST(ConvertLayoutRoi, OneElementWritesItsBlockGroup) {
  const qxrt_dims_t dims{16, 1, 1, 8};
  const int64_t e[4] = {16, 1, 1, 8};
  const Bytes native = IndexTensor(128, 1);
  const Bytes full = OracleLayout(NHWC_4N4C_2PEN, e, native, 1, false);
  const Bytes before = Prefill(128);
  Bytes dst = before;
  // The element at n=9, c=5 lies in the block group spanning n 8..15 and c 4..7, so 8 x 4 = 32
  // elements are rewritten, the count checked at the end.
  const qxrt_roi_t roi{9, 0, 0, 5, 1, 1, 1, 1};
  ASSERT_EQ(qxrtConvertLayoutRoi(dst.data(), NHWC_4N4C_2PEN, native.data(), NHWC_NATIVE,
                                 QXRT_ELEMENT_UINT8, dims, false, &roi),
            qxrtSuccess);
  const layout_oracle::Row row = layout_oracle::ParseRow(NHWC_4N4C_2PEN);
  int changed = 0;
  // Every position is read through the oracle offset; those outside the group must still hold the
  // prefill.
  for (int n = 0; n < 16; ++n)
    for (int c = 0; c < 8; ++c) {
      const int64_t off = layout_oracle::Offset(row, e, n, 0, 0, c);
      const bool in_group = n >= 8 && c >= 4;  // 8 batch entries (2 PEs x 4) x 4 channels
      EXPECT_EQ(dst[off], in_group ? full[off] : before[off]) << n << " " << c;
      changed += in_group;
    }
  EXPECT_EQ(changed, 32);
}

TEST(ConvertLayoutRoi, SpaceToDepthSourceLeavesRowsOutsideUntouched) {
  const qxrt_dims_t dims{1, 4, 32, 4};
  const int64_t e[4] = {1, 4, 32, 4};
  const Bytes native = IndexTensor(512, 2);
  // The source is the native tensor placed into the space-to-depth layout by the oracle.
  const Bytes blocked = OracleLayout(NHCW_8W4C_S2D, e, native, 2, false);
  const Bytes before = Prefill(1024);
  Bytes dst = before;
  // Rows h 0..1 over all columns and channels; in native NHWC with 2-byte elements these are the
  // first 2*32*4*2 = 512 of 1024 bytes.
  const qxrt_roi_t roi{0, 0, 0, 0, 1, 2, 32, 4};
  ASSERT_EQ(qxrtConvertLayoutRoi(dst.data(), NHWC_NATIVE, blocked.data(), NHCW_8W4C_S2D,
                                 QXRT_ELEMENT_INT16, dims, false, &roi),
            qxrtSuccess);
  EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + 512, native.begin()));
  EXPECT_TRUE(std::equal(dst.begin() + 512, dst.end(), before.begin() + 512));

  // A region of some channels and columns: only its groups change.
  dst = before;
  // Row 1, columns 17..18, channels 1..2; the expectation widens this to columns 16..31 and all
  // four channels of row 1, the group these fall in.
  const qxrt_roi_t part{0, 1, 17, 1, 1, 1, 2, 2};
  ASSERT_EQ(qxrtConvertLayoutRoi(dst.data(), NHWC_NATIVE, blocked.data(), NHCW_8W4C_S2D,
                                 QXRT_ELEMENT_INT16, dims, false, &part),
            qxrtSuccess);
  for (int h = 0; h < 4; ++h)
    for (int w = 0; w < 32; ++w)
      for (int c = 0; c < 4; ++c) {
        // Byte offset of (h, w, c) in the native destination, with n fixed at 0 and 2-byte
        // elements.
        const size_t at = size_t(((h * 32) + w) * 4 + c) * 2;
        const bool inside = h == 1 && w >= 16 && c < 4;
        const Bytes& want = inside ? native : before;
        EXPECT_TRUE(dst[at] == want[at] && dst[at + 1] == want[at + 1])
            << h << " " << w << " " << c;
      }
}

TEST(ConvertLayoutRoi, Failures) {
  const qxrt_dims_t dims{1, 2, 8, 4};
  Bytes a(64), b(64);
  // A zero height, a negative batch start, and a height start of 1 with size 2 against an extent
  // of 2.
  const qxrt_roi_t bad[] = {
      {0, 0, 0, 0, 1, 0, 8, 4}, {-1, 0, 0, 0, 1, 2, 8, 4}, {0, 1, 0, 0, 1, 2, 8, 4}};
  for (const qxrt_roi_t& roi : bad) {
    // These calls use extents 1x2x8x32, which fit the 32-channel block, so only the region itself
    // is at fault; each must be reported once.
    const std::string err = CaptureStderr([&] {
      EXPECT_EQ(qxrtConvertLayoutRoi(b.data(), NHCW_32C, a.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                     {1, 2, 8, 32}, false, &roi),
                qxrtErrorInvalidRoi);
    });
    EXPECT_EQ(Reports(err, "qxrtErrorInvalidRoi"), 1);
  }
  // A zero extent on the whole-tensor call is reported as an invalid region.
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayout(b.data(), NHCW_32C, a.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                {1, 0, 8, 32}, false),
              qxrtErrorInvalidRoi);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorInvalidRoi"), 1);
  // A null region pointer is refused with the memory-overflow code.
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayoutRoi(b.data(), NHCW_32C, a.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8,
                                   dims, false, nullptr),
              qxrtErrorMemoryOverflow);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);

  // Misaligned extents: error line, two reports, nothing written.
  const Bytes before = b;
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayout(b.data(), NHCW_32C, a.data(), NHWC_NATIVE, QXRT_ELEMENT_UINT8, dims,
                                false),
              qxrtErrorIllegalLayout);
  });
  // Channel extent 4 does not divide by the layout's block of 32 channels; the message is expected
  // once and the error code reported twice.
  EXPECT_NE(err.find("1X2X8X4 must be divided with no remainder by 1X1X1X32 on each dimension\n"),
            std::string::npos);
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalLayout"), 2);
  EXPECT_EQ(b, before);

  // An element type cast from a plain integer must be rejected as an illegal element type.
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtConvertLayout(b.data(), NHWC_NATIVE, a.data(), NCHW_NATIVE,
                                qxrt_element_type_t(17), dims, false),
              qxrtErrorIllegalElementType);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 1);
}

TEST(ConvertLayout, HugeExtentsAreRefusedBeforeAnyAccess) {
  // The pointer is never valid memory; the call must fail on the extents before any read or write.
  void* fake = reinterpret_cast<void*>(uintptr_t(0x1000));
  const std::string err = CaptureStderr([&] {
    // 2^20 * 2^20 * 2^20 * 8 = 2^63 elements, whose byte size cannot fit in 64 bits, so the call
    // must stop at the size check.
    EXPECT_EQ(qxrtConvertLayout(fake, NHCW_32C, fake, NHWC_NATIVE, QXRT_ELEMENT_FLOAT32,
                                {1 << 20, 1 << 20, 1 << 20, 8}, false),
              qxrtErrorInvalidRoi);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorInvalidRoi"), 1);
}

TEST(ConvertLayout, SpaceToDepthRoundTrips) {
  for (qxrt_layout_type_t layout : {NHCW_8W4C_S2D, NHCW_16W16C_S2D}) {
    const qxrt_dims_t dims{2, 4, 64, 32};
    const Bytes native = IndexTensor(2 * 4 * 64 * 32, 4);
    const Bytes copy = native;
    Bytes blocked(native.size()), back(native.size());
    ASSERT_EQ(qxrtConvertLayout(blocked.data(), layout, native.data(), NHWC_NATIVE,
                                QXRT_ELEMENT_INT32, dims, false),
              qxrtSuccess);
    // The conversion must leave its source untouched.
    EXPECT_EQ(native, copy);
    // Through a blocked layout on the other side as well.
    Bytes other(native.size());
    // Blocked-to-blocked conversion in both directions, which must be lossless for the final
    // native round trip to match.
    ASSERT_EQ(qxrtConvertLayout(other.data(), NHCW_4H4W8C_2PEW, blocked.data(), layout,
                                QXRT_ELEMENT_INT32, dims, false),
              qxrtSuccess);
    ASSERT_EQ(qxrtConvertLayout(blocked.data(), layout, other.data(), NHCW_4H4W8C_2PEW,
                                QXRT_ELEMENT_INT32, dims, false),
              qxrtSuccess);
    ASSERT_EQ(qxrtConvertLayout(back.data(), NHWC_NATIVE, blocked.data(), layout,
                                QXRT_ELEMENT_INT32, dims, false),
              qxrtSuccess);
    EXPECT_EQ(back, native);
  }
}

TEST(ConvertLayout, OverlappingBuffersGiveTheSeparateResult) {
  const qxrt_dims_t dims{8, 4, 16, 8};
  const int64_t e[4] = {8, 4, 16, 8};
  const size_t bytes = 8 * 4 * 16 * 8 * 2;
  const Bytes native = IndexTensor(bytes / 2, 2);
  // Four layout indices converted pairwise; the source is placed without swap and the expectation
  // with swap.
  for (int from : {0, 46, 15, 79}) {
    for (int to : {0, 46, 15, 79}) {
      if (from == to) continue;
      const Bytes src = OracleLayout(from, e, native, 2, false);
      const Bytes want = OracleLayout(to, e, native, 2, true);
      // Shift 0 converts in place; shifts of 64 bytes (32 int16 elements) make the destination
      // overlap the source from either side.
      for (int shift : {0, 64, -64}) {
        // The 128 spare bytes let a destination shifted by 64 either way stay inside the buffer.
        Bytes buf(bytes + 128);
        memcpy(buf.data() + 64, src.data(), bytes);
        ASSERT_EQ(qxrtConvertLayout(buf.data() + 64 + shift, L(to), buf.data() + 64, L(from),
                                    QXRT_ELEMENT_INT16, dims, true),
                  qxrtSuccess);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + 64 + shift))
            << from << " -> " << to << " shift " << shift;
      }
    }
  }
}

// Every allocation through the hook fails, forcing each call that needs a temporary buffer to give
// up.
void* FailingMalloc(size_t) { return nullptr; }

TEST(ConvertLayout, FailedTemporaryLeavesTheDestination) {
  qxrt_memory_hook_t failing{};
  failing.malloc_fn = FailingMalloc;
  const qxrt_dims_t dims{1, 4, 4, 8};
  const Bytes src = IndexTensor(128, 1);
  const Bytes before = Prefill(128);
  Bytes dst = before;
  // The hook is global, so it must be set before the calls and put back afterwards or later tests
  // would see failing allocations.
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&failing), qxrtSuccess);
  const std::string err = CaptureStderr([&] {
    // Blocked-to-blocked needs a temporary, which fails here.
    EXPECT_EQ(qxrtConvertLayout(dst.data(), NHCW_4H4W8C, src.data(), NHCW_32C, QXRT_ELEMENT_UINT8,
                                {1, 4, 4, 32}, false),
              qxrtErrorMemoryAllocationFail);
    EXPECT_EQ(qxrtConvertLayout(dst.data(), NHCW_8W4C_S2D, src.data(), NHWC_NATIVE,
                                QXRT_ELEMENT_UINT8, {1, 1, 16, 8}, false),
              qxrtErrorMemoryAllocationFail);
    // The column shuffle's scratch, when the native result goes straight to
    // the destination.
    EXPECT_EQ(qxrtConvertLayout(dst.data(), NHWC_NATIVE, src.data(), NHCW_8W4C_S2D,
                                QXRT_ELEMENT_UINT8, {1, 1, 16, 8}, false),
              qxrtErrorMemoryAllocationFail);
    // The native 1HW1 entry point shares the column shuffle's scratch and must fail the same way.
    EXPECT_EQ(qxrtConvertLayoutToNative1HW1(dst.data(), src.data(), NHCW_8W4C_S2D,
                                            QXRT_ELEMENT_UINT8, {1, 1, 16, 8}, false, 0, 0),
              qxrtErrorMemoryAllocationFail);
  });
  // A zero-initialized hook is what restores the default allocation here.
  qxrt_memory_hook_t defaults{};
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&defaults), qxrtSuccess);
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryAllocationFail"), 4);
  // Four failures, one report each, and none of them may have touched the destination.
  EXPECT_EQ(dst, before);
  (void)dims;
}

TEST(ShuffleS2dColumns, InterleaveUndoesDeinterleave) {
  for (uint32_t group : {2u, 4u, 16u, 32u, 64u}) {
    for (uint64_t pixel : {1u, 3u}) {
      // Three groups of `group` columns, each column `pixel` elements long, so the shuffle must
      // repeat per group.
      std::vector<uint16_t> buf(group * 3 * pixel);
      std::iota(buf.begin(), buf.end(), 0);
      const std::vector<uint16_t> orig = buf;
      // Mode 0 de-interleaves; mode 1 must undo it exactly.
      ASSERT_EQ(qxrtInternalShuffleS2dColumns(buf.data(), 2, group, pixel, buf.size(), 0),
                qxrtSuccess);
      // De-interleaved: even columns first, then odd ones.
      for (uint32_t j = 0; j < group; ++j) {
        // Column j comes from an even column in the first half and an odd one in the second; for
        // group 4, j = 0..3 takes old columns 0, 2, 1, 3.
        const uint32_t old = j < group / 2 ? 2 * j : 2 * (j - group / 2) + 1;
        EXPECT_EQ(buf[j * pixel], orig[old * pixel]);
      }
      ASSERT_EQ(qxrtInternalShuffleS2dColumns(buf.data(), 2, group, pixel, buf.size(), 1),
                qxrtSuccess);
      EXPECT_EQ(buf, orig);
    }
  }
}

}  // namespace

namespace {

// Planes to pixels and back, byte images of 3 and 4 channels (structure
// stores) and others, whole tensors and regions.
TEST(ConvertLayoutRoi, PlanarAndInterleavedNativeForms) {
  for (int32_t c : {3, 4, 5}) {
    for (uint32_t es : {1u, 2u}) {
      // Odd width 37 and channel counts 3, 4 and 5 exercise both the 3- and 4-channel byte cases
      // and others.
      const qxrt_dims_t dims{2, 3, 37, c};
      const int64_t e[4] = {2, 3, 37, c};
      const int64_t count = 2 * 3 * 37 * c;
      const Bytes native = IndexTensor(count, es);
      const Bytes planar = OracleLayout(NCHW_NATIVE, e, native, es, false);
      const qxrt_element_type_t type = TypeOfSize(es);
      Bytes out(native.size());
      ASSERT_EQ(
          qxrtConvertLayout(out.data(), NHWC_NATIVE, planar.data(), NCHW_NATIVE, type, dims, false),
          qxrtSuccess);
      EXPECT_EQ(out, native);
      ASSERT_EQ(
          qxrtConvertLayout(out.data(), NCHW_NATIVE, native.data(), NHWC_NATIVE, type, dims, false),
          qxrtSuccess);
      EXPECT_EQ(out, planar);
      // A region: only its elements change.
      const qxrt_roi_t roi{1, 1, 3, 1, 1, 2, 30, c - 1};
      const Bytes before = Prefill(native.size());
      out = before;
      ASSERT_EQ(qxrtConvertLayoutRoi(out.data(), NHWC_NATIVE, planar.data(), NCHW_NATIVE, type,
                                     dims, true, &roi),
                qxrtSuccess);
      int64_t i = 0;
      for (int n = 0; n < 2; ++n)
        for (int h = 0; h < 3; ++h)
          for (int w = 0; w < 37; ++w)
            for (int k = 0; k < c; ++k, ++i) {
              const bool inside = n == 1 && h >= 1 && w >= 3 && w < 33 && k >= 1;
              for (uint32_t b = 0; b < es; ++b) {
                // The region call uses swap, so inside the region byte b is the source's byte
                // es-1-b; outside the prefill must stay.
                const uint8_t want = inside ? native[i * es + es - 1 - b] : before[i * es + b];
                ASSERT_EQ(out[i * es + b], want) << n << h << w << k;
              }
            }
    }
  }
}

}  // namespace

namespace {

// Random regions between native and blocked layouts, both ways: inside the
// region widened to whole block groups every element is converted, outside
// it every destination byte keeps its value.
TEST(ConvertLayoutRoi, RandomRegionsKeepEverythingOutside) {
  // Fixed seed, so each run draws the same regions.
  std::mt19937 rng(5);
  const int layouts[] = {NHCW_4H4W8C_4PEN, NHCW_4H4W8C,    NHCW_8W4C_S2D,     NCWH_ZHW_8N8C,
                         NHCW_2H32W4C,     NHWC_4W4C_2PEC, NCHW_32N2W8C_2PEN, NHCW_16W16C_S2D};
  for (int index : layouts) {
    const layout_oracle::Row row = layout_oracle::ParseRow(index);
    int64_t e[4], eff[4];
    for (int d = 0; d < 4; ++d) {
      eff[d] = layout_oracle::Effective(row, d);
      // Four block groups along channels and two along the others give room for partial regions.
      e[d] = eff[d] * (d == 3 ? 4 : 2);
    }
    const qxrt_dims_t dims{int32_t(e[0]), int32_t(e[1]), int32_t(e[2]), int32_t(e[3])};
    const int64_t count = e[0] * e[1] * e[2] * e[3];
    const Bytes native = IndexTensor(count, 2);
    const Bytes blocked = OracleLayout(index, e, native, 2, false);
    for (int trial = 0; trial < 6; ++trial) {
      int32_t start[4], size[4];
      int64_t lo[4], hi[4];
      for (int d = 0; d < 4; ++d) {
        // Start lies in [0, e) and size in [1, e-start], so every region is non-empty and inside
        // the tensor.
        start[d] = int32_t(rng() % e[d]);
        size[d] = int32_t(1 + rng() % (e[d] - start[d]));
        // Widen to block boundaries; e.g. effective block 8, start 5, size 6 gives lo 0 and hi
        // (11+7)/8*8 = 16.
        lo[d] = start[d] / eff[d] * eff[d];
        hi[d] = (start[d] + size[d] + eff[d] - 1) / eff[d] * eff[d];
      }
      const qxrt_roi_t roi{start[0], start[1], start[2], start[3],
                           size[0],  size[1],  size[2],  size[3]};
      for (bool to_blocked : {true, false}) {
        const Bytes before = Prefill(native.size());
        Bytes out = before;
        const auto layout = static_cast<qxrt_layout_type_t>(index);
        ASSERT_EQ(qxrtConvertLayoutRoi(out.data(), to_blocked ? layout : NHWC_NATIVE,
                                       (to_blocked ? native : blocked).data(),
                                       to_blocked ? NHWC_NATIVE : layout, QXRT_ELEMENT_INT16, dims,
                                       false, &roi),
                  qxrtSuccess);
        const Bytes& full = to_blocked ? blocked : native;
        int64_t i = 0;
        for (int64_t n = 0; n < e[0]; ++n)
          for (int64_t h = 0; h < e[1]; ++h)
            for (int64_t w = 0; w < e[2]; ++w)
              for (int64_t c = 0; c < e[3]; ++c, ++i) {
                const int64_t x[4] = {n, h, w, c};
                bool inside = true;
                for (int d = 0; d < 4; ++d) inside = inside && x[d] >= lo[d] && x[d] < hi[d];
                // A blocked destination is addressed through the oracle, a native one by the
                // running index i.
                const int64_t at = to_blocked ? layout_oracle::Offset(row, e, n, h, w, c) : i;
                const Bytes& want = inside ? full : before;
                ASSERT_TRUE(out[at * 2] == want[at * 2] && out[at * 2 + 1] == want[at * 2 + 1])
                    << layout_oracle::kNames[index] << (to_blocked ? " in " : " out ") << n << ","
                    << h << "," << w << "," << c;
              }
      }
    }
  }
}

}  // namespace

namespace {

// The tiled walk (channel runs transposed a pixel row at a time) against the
// element-run walk, for every layout, both directions, byte for byte over the
// whole destination: extents of one and of odd numbers of block groups
// (partial squares of the transposes), element sizes 1, 2 and 4, with and
// without swap, over the whole tensor and over a region inside it.
TEST(ConvertLayout, TiledWalkEqualsTheElementRunWalk) {
  struct Shape {
    // Extents are built as effective block times this count, so odd counts give partial squares
    // for the tiled transposes.
    int64_t groups[4];  // extent in effective blocks, per dimension
  };
  const Shape shapes[] = {{{1, 1, 1, 1}}, {{1, 1, 3, 5}}, {{2, 3, 5, 7}}, {{1, 2, 7, 3}}};
  using qxrt_layout::GeometryOf;
  using qxrt_layout::TwoWayConvert;
  for (int index = 0; index < int(LAYOUT_NUM); ++index) {
    const qxrt_layout_info_t& row = qxrt_layout_table[index];
    for (const Shape& shape : shapes) {
      int64_t e[4], eff[4];
      for (int d = 0; d < 4; ++d) {
        eff[d] = qxrt_layout::EffectiveBlock(row, d);
        e[d] = eff[d] * shape.groups[d];
      }
      const int64_t count = e[0] * e[1] * e[2] * e[3];
      // Shapes above 131072 elements are skipped to bound run time.
      if (count > (1 << 17)) continue;
      const qxrt_dims_t dims{int32_t(e[0]), int32_t(e[1]), int32_t(e[2]), int32_t(e[3])};
      // Whole tensor, and the second block group of every dimension that has
      // one (a one-element region widened to that group).
      qxrt_roi_t inner{0, 0, 0, 0, 1, 1, 1, 1};
      for (int d = 0; d < 4; ++d) {
        // eff + eff/2 lies inside the second group (e.g. 12 for a block of 8); with size 1 it is
        // widened to that whole group, while single-group dimensions start at 0.
        const int32_t start = int32_t(shape.groups[d] > 1 ? eff[d] + eff[d] / 2 : 0);
        (d == 0   ? inner.start_n
         : d == 1 ? inner.start_h
         : d == 2 ? inner.start_w
                  : inner.start_c) = start;
      }
      // The zero-initialized region is labelled whole in the trace; the inner one covers one
      // widened group.
      const qxrt_roi_t regions[2] = {qxrt_roi_t{}, inner};
      for (uint32_t es : {1u, 2u, 4u}) {
        const Bytes native = IndexTensor(count, es);
        // The blocked source is arbitrary prefill, not a real placement; only agreement between
        // the two walks is tested.
        const Bytes blocked = Prefill(native.size());
        for (const qxrt_roi_t& roi : regions) {
          for (bool swap : {false, true}) {
            for (int direction : {0, 1}) {
              SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(es) + " extents " +
                           std::to_string(e[0]) + "x" + std::to_string(e[1]) + "x" +
                           std::to_string(e[2]) + "x" + std::to_string(e[3]) +
                           (&roi == regions ? " whole" : " region") + (swap ? " swap" : "") +
                           (direction ? " to native" : " to blocked"));
              const Bytes& src = direction ? blocked : native;
              // Both destinations start identical, so bytes either walk leaves unwritten must
              // match too.
              Bytes tiled(native.size(), 0xA5), runs(native.size(), 0xA5);
              const qxrt_layout::Geometry g = GeometryOf(row, es);
              // The final flag selects the tiled walk when true and the element-run walk when
              // false; status and every output byte must agree.
              const enumqxrtError st_tiled =
                  TwoWayConvert(g, swap, tiled.data(), dims, src.data(), direction, roi, true);
              const enumqxrtError st_runs =
                  TwoWayConvert(g, swap, runs.data(), dims, src.data(), direction, roi, false);
              ASSERT_EQ(st_tiled, st_runs);
              ASSERT_TRUE(tiled == runs);
            }
          }
        }
      }
    }
  }
}

}  // namespace
