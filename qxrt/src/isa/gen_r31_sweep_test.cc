// Random regions, extremes included, through the three "R31" generators.
// Every result is 0, the CPU fallback or a listed refusal; every stream
// that succeeds splits into well-formed groups whose fields read back the
// values the generator's arguments call for: a value that did not fit its
// field would read back different.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "isa/gen_r31.h"
#include "isa/testing/r31_groups.h"
#include "isa/testing/stream_check.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::CheckR31Groups;
using qxrt_isa_testing::ConfigureMarch;
using qxrt_isa_testing::DecodeR31Groups;
using qxrt_isa_testing::Pair;
using qxrt_isa_testing::R31Group;
using qxrt_isa_testing::ReadExtents;
using qxrt_isa_testing::ReadLocation;
using qxrt_isa_testing::ReadResizePass;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::RefReadR31Field;
using qxrt_isa_testing::ResizePass;
using qxrt_isa_testing::StreamWords;
using qxrt_isa_testing::Transfer;

// Three tests of 6700 regions each: 20100 generator calls.
constexpr int kRegionsPerGenerator = 6700;  // about 20 000 in all

// Random source on a seeded std::mt19937_64. Between is inclusive at both ends.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  int64_t Between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(engine_);
  }
  // True with probability 1/n; n must be at least 1.
  bool OneIn(int n) { return Between(0, n - 1) == 0; }
  // A coordinate: usually near the interesting range, sometimes anywhere.
  int32_t Coordinate(int64_t span) {
    // One draw in ten is an extreme, one is any int32, one is negative in [−span, −1], and seven
    // are in [0, span]. The largest span used, 300 << 16 = 19660800, fits int32.
    switch (Between(0, 9)) {
      case 0: {
        static const int32_t kExtremes[] = {std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max(),
                                            0,
                                            -1,
                                            1,
                                            -32768,
                                            32767,
                                            0x40000000};
        return kExtremes[Between(0, 7)];
      }
      case 1:
        return static_cast<int32_t>(
            Between(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
      case 2:
        return static_cast<int32_t>(Between(-span, -1));
      default:
        return static_cast<int32_t>(Between(0, span));
    }
  }
  // One in 50 is any uint32 value, otherwise 0..typical. Zero sizes are drawn too.
  uint32_t Size(uint32_t typical) {
    if (OneIn(50)) return static_cast<uint32_t>(Between(0, std::numeric_limits<uint32_t>::max()));
    return static_cast<uint32_t>(Between(0, typical));
  }

 private:
  std::mt19937_64 engine_;
};

// The intra-group relations of the words every transfer writes twice.
void CheckTransfer(const R31Group& g) {
  const Transfer t = ReadTransfer(g);
  if (g.name == "load") {
    // For a load, f19 repeats W and W·H, and f20 repeats H and the plane count from f18.
    EXPECT_EQ(t.f19[1], t.f18[0]);             // W
    EXPECT_EQ(t.f19[2], t.f18[0] * t.f18[1]);  // W x H
    EXPECT_EQ(t.f20[0], t.f18[1]);             // H
    EXPECT_EQ(t.f20[1], t.f18[2]);             // planes
  } else if (g.name == "fetch") {
    const auto e = ReadExtents(g.words[2]);
    // For a fetch, field (20, 2) + 1 is half extent x, at least 1: x 1 gives 1, x 9 gives 4. Field
    // (20, 4) + 1 is half extent y. Field (19, 3) of word 4 is one more than field (18, 2) of word
    // 3.
    EXPECT_EQ(RefReadR31Field(g.words[5], 20, 2) + 1, std::max(e.x / 2, 1u));
    EXPECT_EQ(RefReadR31Field(g.words[5], 20, 4) + 1, e.y / 2);
    EXPECT_EQ(RefReadR31Field(g.words[4], 19, 3), RefReadR31Field(g.words[3], 18, 2) + 1);
  }
}

// Each test runs with the march configured as "R31", so the march-dependent constants take their
// "R31" values (32-column blocks). The stream holds 8-byte words and is destroyed after the test.
class IsaGenR31Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ConfigureMarch(QXRT_MARCH_R31), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDynArrayCreate(&stream_, 8, 0), qxrtSuccess);
  }
  void TearDown() override { qxrtInternalDynArrayDestroy(&stream_); }

  // The groups of the stream after a success, checked for form.
  std::vector<R31Group> Groups() {
    // Called only after a success. It checks the stream splits into well-formed groups, decodes
    // them and checks each transfer's repeated words.
    const std::vector<uint64_t> words = StreamWords(stream_);
    EXPECT_TRUE(CheckR31Groups(words));
    std::vector<R31Group> groups = DecodeR31Groups(words);
    for (const R31Group& g : groups) CheckTransfer(g);
    return groups;
  }

  qxrt_dyn_array_t stream_ = {};
};

TEST_F(IsaGenR31Sweep, ImageRoiResize) {
  Random random(1);
  int successes = 0;
  for (int i = 0; i < kRegionsPerGenerator; ++i) {
    // A failing call must leave count 0, so every region starts from the stream as this reserve
    // leaves it.
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    qxrt_roi_t roi = {};
    roi.start_h = random.Coordinate(2000);
    roi.start_w = random.Coordinate(2000);
    roi.size_h = random.Coordinate(1500);
    roi.size_w = random.Coordinate(1500);
    const uint32_t out_h = random.Size(1200), out_w = random.Size(6000);
    // Pitch and stride differ from the width one time in ten, and may then be smaller than it.
    const uint32_t pitch = random.OneIn(10) ? random.Size(8000) : out_w;
    const uint32_t image_h = random.Size(2200), image_w = random.Size(4200);
    const uint32_t stride = random.OneIn(10) ? random.Size(8000) : image_w;
    const uint8_t nv12 = random.OneIn(2), pad = random.OneIn(3), three = random.OneIn(2);
    const uint8_t clear = random.OneIn(2);
    const uint32_t offset = random.OneIn(10) ? random.Size(0xFFFFFFFF) : 0;
    enumqxrtError status = qxrtSuccess;
    vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genImageRoiresizeInstR31(&stream_, nullptr, &roi, out_h, out_w, pitch,
                                                      image_h, image_w, stride, nv12, 3, 4, 5, 6, 1,
                                                      offset, pad, three, 0, 128, 1, clear);
    });
    SCOPED_TRACE("region " + std::to_string(i));
    ASSERT_TRUE(status == qxrtSuccess || status == qxrtErrorInvalidRoi ||
                status == qxrtErrorInvalidResizerParam || status == qxrtErrorForDeveloper)
        << status;
    // On any refusal the stream must be empty, and the region adds nothing more.
    if (status != qxrtSuccess) {
      EXPECT_EQ(stream_.count, 0u);
      continue;
    }
    ++successes;
    // Per block row of the output: the pieces' stores cover every column
    // block once and the same row pairs; the passes before a store fill
    // parts of it.
    const uint32_t column_blocks = (out_w + 31) / 32;
    uint64_t row_pairs = 0, block_rows = 0, stored_blocks = 0;
    uint32_t fetched_rows = 0, fetched_cols = 0;
    std::vector<ResizePass> passes;
    for (const R31Group& g : Groups()) {
      if (g.name == "fetch") {
        fetched_rows = ReadExtents(g.words[2]).x;
        fetched_cols = ReadExtents(g.words[2]).y;
      } else if (g.name == "resize") {
        const ResizePass p = ReadResizePass(g);
        EXPECT_EQ(p.src_ext.z, three ? 3u : 1u);
        EXPECT_EQ(p.dst_ext.z, three ? 3u : 1u);
        // Destination count: a x (row pairs), less the blocks of columns
        // that a left pass produced.
        const uint64_t full = uint64_t{p.dst_stride_a} * ((p.dst_ext.x + 1) / 2);
        EXPECT_LE(p.dst.count, full);
        EXPECT_GT(p.dst.count + p.dst_stride_a, full);
        // Only passes with a nonzero source stride a are bounded by the most recent fetch's
        // extents.
        if (p.src_stride_a != 0) {
          EXPECT_LE(p.src_ext.x, fetched_rows);
          EXPECT_LE(p.src_ext.y, fetched_cols);
        }
        passes.push_back(p);
      } else if (g.name == "store") {
        // In a store, f20[0] repeats the row pairs f18[2], and f20[2] is 16 times the column
        // blocks f18[0].
        const Transfer t = ReadTransfer(g);
        EXPECT_EQ(t.f20[0], t.f18[2]);
        EXPECT_EQ(t.f20[2], t.f18[0] * 16);
        // Each pass since the previous store must fit inside it: the same stride a, at most twice
        // its row pairs as rows, and at most 32 columns per stored block.
        for (const ResizePass& p : passes) {
          EXPECT_EQ(p.dst_stride_a, t.f18[0]);
          EXPECT_LE(p.dst_ext.x, 2 * t.f18[2]);
          EXPECT_LE(p.dst_ext.y, 32 * t.f18[0]);
        }
        passes.clear();
        // A store that starts at a multiple of column_blocks opens a new block row, whose row
        // pairs are counted once. With 4 column blocks stored as 2 + 2, the first store opens a
        // row and the second does not.
        if (stored_blocks % column_blocks == 0) {
          row_pairs += t.f18[2];
          ++block_rows;
        }
        stored_blocks += t.f18[0];
      }
    }
    // Every block row stores all column blocks exactly once.
    EXPECT_EQ(stored_blocks, block_rows * column_blocks);
    // Twice the row pairs covers out_h, with at most one spare row per block row (an odd row count
    // rounded up).
    EXPECT_GE(2 * row_pairs, out_h);
    EXPECT_LE(2 * row_pairs, out_h + block_rows);
  }
  // More than 335 of the 6700 regions must succeed.
  EXPECT_GT(successes, kRegionsPerGenerator / 20);
}

TEST_F(IsaGenR31Sweep, FeaturePyramidResize) {
  Random random(2);
  int successes = 0;
  for (int i = 0; i < kRegionsPerGenerator; ++i) {
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    const uint32_t in_h = random.Size(300), in_w = random.Size(300);
    // Channels are 64 half the time, else a multiple of 4 up to 256. One time in 20, the input or
    // output channel count is drawn apart from them, up to about 9000.
    const uint32_t chans = random.OneIn(2) ? 64 : static_cast<uint32_t>(random.Between(1, 64) * 4);
    const uint32_t in_c = random.OneIn(20) ? random.Size(9000) : chans;
    const int32_t x0 = random.Coordinate(300 << 16), y0 = random.Coordinate(300 << 16);
    const int32_t width = random.Coordinate(300 << 16), height = random.Coordinate(300 << 16);
    const uint32_t out_h = random.Size(64), out_w = random.Size(64);
    const uint32_t out_c = random.OneIn(20) ? random.Size(9000) : chans;
    const qxrt_layout_type_t layout = random.OneIn(2) ? NHCW_2H32W4C : NHCW_2H16W4C;
    // The input pitch is the width rounded up to 32: 70 gives 96.
    const uint32_t pitch = (in_w + 31) / 32 * 32;
    enumqxrtError status = qxrtSuccess;
    vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genFPNResizeInstForOneRoiR31(
          &stream_, x0, y0, width, height, 0, 3, 3, 0x100000, Pair(1, in_h), Pair(in_w, in_c),
          Pair(1, in_h), Pair(pitch, chans), layout, 1, 0, Pair(1, out_h), Pair(out_w, out_c),
          Pair(1, out_h), Pair(out_w, out_c));
    });
    SCOPED_TRACE("region " + std::to_string(i));
    ASSERT_TRUE(status == qxrtSuccess || status == qxrtErrorInvalidRoi ||
                status == qxrtErrorIllegalCPUOperator)
        << status;
    if (status != qxrtSuccess) {
      EXPECT_EQ(stream_.count, 0u);
      continue;
    }
    ++successes;
    uint64_t rows = 0;
    for (const R31Group& g : Groups()) {
      if (g.name != "resize") continue;
      const ResizePass p = ReadResizePass(g);
      EXPECT_EQ(p.dst_ext.y, out_w);
      EXPECT_EQ(p.dst_ext.z, out_c);
      EXPECT_EQ(p.src_ext.z, in_c);
      EXPECT_EQ(p.x_step, width / static_cast<int32_t>(out_w));
      EXPECT_LE(p.src_ext.y, in_w);
      EXPECT_LE(p.src_ext.x, in_h);
      // The row blocks partition the output: their destination rows sum to out_h.
      rows += p.dst_ext.x;
    }
    EXPECT_EQ(rows, out_h);
  }
  EXPECT_GT(successes, kRegionsPerGenerator / 20);
}

TEST_F(IsaGenR31Sweep, RoiAlign) {
  Random random(3);
  int successes = 0;
  for (int i = 0; i < kRegionsPerGenerator; ++i) {
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    // A square map 1..128 wide, with channels a multiple of 64 up to 512.
    const uint32_t map = static_cast<uint32_t>(random.Between(1, 128));
    const uint32_t cs = static_cast<uint32_t>(random.Between(1, 8) * 64);
    const int32_t x_lo = random.Coordinate(map * 32), y_lo = random.Coordinate(map * 32);
    // One time in five, the end is an independent coordinate, possibly below lo. Otherwise it is
    // lo + 0..4000, clamped to INT32_MAX.
    auto end = [&](int32_t lo) {
      if (random.OneIn(5)) return random.Coordinate(map * 32);
      return static_cast<int32_t>(std::min<int64_t>(int64_t{lo} + random.Between(0, 4000),
                                                    std::numeric_limits<int32_t>::max()));
    };
    const int32_t x_hi = end(x_lo), y_hi = end(y_lo);
    const int32_t level = static_cast<int32_t>(random.Between(-2, 4));
    const uint32_t cap = static_cast<uint32_t>(random.Between(0, 3));
    const uint32_t out = static_cast<uint32_t>(random.Between(1, 14));
    const uint32_t oc = random.OneIn(2) ? cs : static_cast<uint32_t>(random.Between(1, cs));
    // The aligned output extents round out up to even (ha) and to 16 (wa), and channels up to 64
    // (ca). For example, out 7 gives ha 8 and wa 16.
    const uint32_t ha = (out + 1) / 2 * 2, wa = (out + 15) / 16 * 16;
    const uint32_t ca = (oc + 63) / 64 * 64;
    const uint32_t step_mode = static_cast<uint32_t>(random.Between(0, 3));
    const uint32_t scale = random.OneIn(20) ? random.Size(64) : 8;
    // Seeded with 5 so the test can tell that a refusal leaves it untouched and a success sets it
    // to 0.
    uint64_t done = 5;
    enumqxrtError status = qxrtSuccess;
    vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genRoiAlignInstForOneRoiR31(
          &stream_, x_lo, y_lo, x_hi, y_hi, 2, 8, cap, level, 0, scale, scale, step_mode, 0, 3,
          0x1000, Pair(1, map), Pair(map, cs), Pair(1, map), Pair(map, cs), 1, 0, Pair(1, out),
          Pair(out, oc), Pair(1, ha), Pair(wa, ca), &done);
    });
    SCOPED_TRACE("region " + std::to_string(i));
    ASSERT_TRUE(status == qxrtSuccess || status == qxrtErrorInvalidRoi ||
                status == qxrtErrorIllegalCPUOperator)
        << status;
    if (status != qxrtSuccess) {
      EXPECT_EQ(done, 5u);
      EXPECT_EQ(stream_.count, 0u);
      continue;
    }
    ++successes;
    EXPECT_EQ(done, 0u);
    uint64_t rows = 0;
    int passes = 0, blocks = 0;
    uint32_t sampled_w = 0;
    for (const R31Group& g : Groups()) {
      if (g.name == "resize") {
        const ResizePass p = ReadResizePass(g);
        EXPECT_EQ(p.dst_ext.z, oc);
        EXPECT_EQ(p.src_ext.z, cs);
        // Stride a is ⌈y/2⌉. The count is the even-rounded x times the even-rounded y times ca /
        // 256: x 14, y 14, ca 64 gives 49.
        EXPECT_EQ(p.dst_stride_a, (p.dst_ext.y + 1) / 2);
        EXPECT_EQ(p.dst.count, (p.dst_ext.x + 1) / 2 * 2 * ((p.dst_ext.y + 1) / 2 * 2) * ca / 256);
        sampled_w = p.dst_ext.y;
        rows += p.dst_ext.x;
        ++blocks;
      } else if (g.name == "pool") {
        ++passes;
        EXPECT_EQ(ReadExtents(g.words[2]).z, oc);
      } else if (g.name == "store") {
        // Stores use the aligned extents: wa/16 column blocks and ha/2 row pairs.
        EXPECT_EQ(ReadTransfer(g).f18[0], wa / 16);
        EXPECT_EQ(ReadTransfer(g).f18[2], ha / 2);
      }
    }
    ASSERT_GT(blocks, 0);
    // Every sampling block is followed by the same number n of pooling passes. Width and total
    // rows must then be out·2^n: out 7 with n 2 gives 28.
    ASSERT_EQ(passes % blocks, 0);
    const int n = passes / blocks;
    EXPECT_EQ(sampled_w, out << n);
    EXPECT_EQ(rows, uint64_t{out} << n);
  }
  EXPECT_GT(successes, kRegionsPerGenerator / 20);
}

}  // namespace
