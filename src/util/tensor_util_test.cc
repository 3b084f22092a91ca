/*
 * Tests for the padders, row converters, readers, gray-from-memory padder and dump functions
 * declared in tensor_util.h, run against the opu_standin driver. Most tests build source images
 * from Pix and compare the result byte for byte with a reference the test builds itself:
 * Nv12Reference, ConvertReference, ResizerOutput with ExpectedImage, or PadNchw. Behaviour that
 * depends on the chip runs in a forked child through OnChip. Those children copy their results
 * into Shared mappings, because the child's heap is gone once it exits. TensorUtilTest resets the
 * opu_standin state before and after each test, and frees every block handed out by Track before
 * the final reset.
 */
#include "util/tensor_util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "model/model_fixtures_test_util.h"
#include "opu_standin.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "util/configuration.h"
#include "util/test_log_records.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

using vrt_testing::CaptureStderr;
using vrt_testing::ChildResult;
using Bytes = std::vector<uint8_t>;

// Tests compare every byte a padder should leave alone with this value, so a padder that also
// writes row tails or spare channels shows up as a mismatch.
constexpr uint8_t kPoison = 0xA5;  // fresh stand-in blocks hold this byte

// A distinct byte for every (n, h, w, c).
uint8_t Pix(int n, int h, int w, int c) {
  // Wraps modulo 256. For example Pix(0, 1, 2, 0) = 31 + 14 + 1 = 46 and Pix(1, 0, 0, 2) = 97 + 6
  // + 1 = 104.
  return static_cast<uint8_t>(n * 97 + h * 31 + w * 7 + c * 3 + 1);
}

// valid and aligned are given in the order of `layout`. Only sysMem[0].virtAddr is set, so
// physAddr, memSize and the second record stay zero unless a test fills them.
qxDNNTensor MakeTensor(void* data, int layout, int type, std::array<int, 4> valid,
                       std::array<int, 4> aligned) {
  qxDNNTensor t = {};
  t.sysMem[0].virtAddr = data;
  t.properties.tensorLayout = layout;
  t.properties.tensorType = type;
  for (int i = 0; i < 4; ++i) {
    t.properties.validShape.dimensions[i] = valid[i];
    t.properties.alignedShape.dimensions[i] = aligned[i];
  }
  // The chained assignment sets both shapes to four dimensions.
  t.properties.validShape.numDimensions = t.properties.alignedShape.numDimensions = 4;
  return t;
}

// Copies memSize bytes from virtAddr, so `m` must already hold an allocated block.
Bytes Read(const qxSysMem& m) {
  const auto* p = static_cast<const uint8_t*>(m.virtAddr);
  return Bytes(p, p + m.memSize);
}

// Memory a child writes and the parent reads afterwards.
class Shared {
 public:
  // A shared anonymous mapping stays shared across fork, so bytes a child writes here are visible
  // to the parent after the child exits.
  explicit Shared(size_t n) : n_(n) {
    p_ = static_cast<uint8_t*>(
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  }
  ~Shared() { munmap(p_, n_); }
  uint8_t* data() { return p_; }
  // Returns a copy of the first n bytes; n must not exceed the size given to the constructor.
  Bytes Get(size_t n) const { return Bytes(p_, p_ + n); }

 private:
  uint8_t* p_;
  size_t n_;
};

// Runs fn in a child whose driver reports `chip`, with trace records on.
ChildResult OnChip(uint32_t chip, const std::function<int()>& fn) {
  // The log level variable and the two unset paths only affect the child's environment; the parent
  // keeps its own.
  vrt_testing::ChildOptions options;
  options.set_env["_QX_DNN_LOG_LEVEL_"] = "1";
  options.unset_env = {"QX_DNN_PLUGIN_PATH", "QX_DNN_CONV_MAP_PATH"};
  return vrt_testing::RunInChild(
      [&] {
        // The chip is set before Configuration::GetInstance, so the configuration created in the
        // child sees this chip and keeps it for the chip-dependent code that fn calls.
        opu_standin_set_chip(chip);
        Configuration::GetInstance();
        // The stand-in gives Q6 blocks a device-only mapping; the blocks of
        // the public memory interface are reachable by the CPU on every chip.
        if (chip == OPU_STANDIN_CHIP_Q6) opu_standin_set_chip(OPU_STANDIN_CHIP_R31);
        // fn's return value becomes the child's exit code, which the callers use to report which
        // check failed.
        return fn();
      },
      options);
}

class TensorUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with fresh opu_standin state: no pending failures, no flush records,
    // cleared statistics.
    opu_standin_reset();
    // Trace-level logging lets CaptureStderr and the child's err see the trace records that
    // several tests search for.
    rtc::LogMessage::LogToDebug(rtc::LS_TRACE);
  }
  void TearDown() override {
    // Blocks are freed while the opu_standin state that handed them out still exists; the reset
    // comes afterwards.
    for (qxSysMem& m : blocks_) qxSysFreeMem(&m);
    opu_standin_reset();
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
  // A deque keeps earlier elements in place on push_back, so pointers returned by earlier Track
  // calls stay valid while a test asks for more blocks.
  qxSysMem* Track() {
    blocks_.push_back(qxSysMem{});
    return &blocks_.back();
  }
  std::deque<qxSysMem> blocks_;
};

// ---- Shape readers -----------------------------------------------------------

TEST_F(TensorUtilTest, ShapeReadersFollowTheLayout) {
  // traced marks the layouts that should log the "not native" record and fall back to NHWC order.
  struct Case {
    int layout;
    int h, w, c;
    bool traced;
  } cases[] = {
      {QX_DNN_LAYOUT_NHWC, 224, 225, 3, false},
      {QX_DNN_LAYOUT_NCHW, 225, 3, 224, false},
      {QX_DNN_LAYOUT_NONE, 224, 225, 3, true},
      {7, 224, 225, 3, true},
  };
  // With shape {1, 224, 225, 3}, NCHW reads H = 225 and W = 3 from entries 2 and 3, and C = 224
  // from entry 1. NONE and the unknown layout 7 read H = 224, W = 225, C = 3 as NHWC does.
  qxDNNTensorShape shape = {{1, 224, 225, 3}, 4};
  for (const Case& c : cases) {
    int h = 0, w = 0, ch = 0;
    // Both readers run inside one capture, so the trace may come from either of them.
    std::string err = CaptureStderr([&] {
      EXPECT_EQ(GetTensorHW(&shape, c.layout, &h, &w), 0);
      EXPECT_EQ(GetTensorC(&shape, c.layout, &ch), 0);
    });
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(ch, c.c);
    EXPECT_EQ(err.find("layout is not native! Read dimension information according to NHWC") !=
                  std::string::npos,
              c.traced);
  }
}

// ---- Gray and NV12 -------------------------------------------------------------

TEST_F(TensorUtilTest, GrayRowsGetAPitchOf16) {
  // Each width exercises a different pitch: 20 rounds to 32, 16 stays 16, and 1 rounds to 16.
  for (int width : {20, 16, 1}) {
    const int n = 2, h = 3;
    Bytes src;
    for (int i = 0; i < n; ++i)
      for (int r = 0; r < h; ++r)
        for (int j = 0; j < width; ++j) src.push_back(Pix(i, r, j, 0));
    qxDNNTensor t = MakeTensor(src.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_Y, {n, h, width, 1},
                               {n, h, width, 1});
    qxSysMem* mem = Track();
    ASSERT_EQ(TensorPaddingForY(&t, mem), 0);
    // Worked example: width 20 gives (20 + 15) / 16 * 16 = 32, so the block is 2 * 3 * 32 = 192
    // bytes.
    const int stride = (width + 15) / 16 * 16;
    EXPECT_EQ(t.properties.alignedShape.dimensions[3], stride);
    ASSERT_EQ(mem->memSize, static_cast<uint32_t>(n * h * stride));
    // The gray padder is expected to use non-cached memory, unlike TensorPaddingForYFromDDR, which
    // the tests check returns a cacheable block.
    EXPECT_EQ(opu_mem_is_cacheable(mem->virtAddr), 0);
    const Bytes out = Read(*mem);
    for (int i = 0; i < n; ++i)
      for (int r = 0; r < h; ++r)
        for (int j = 0; j < stride; ++j) {
          const uint8_t got = out[(i * h + r) * stride + j];
          // Columns past the width must still hold kPoison, which shows the padder never clears
          // the row tails.
          EXPECT_EQ(got, j < width ? Pix(i, r, j, 0) : kPoison) << width << " " << r << " " << j;
        }
  }
}

// The padded NV12 form of N images of h x w from Y and UV sources.
Bytes Nv12Reference(const Bytes& y, const Bytes& uv, int n, int h, int w, size_t y_step,
                    size_t uv_step, uint8_t fill) {
  // Each image takes h Y rows plus h / 2 UV rows at this pitch. The buffer is sized to 3 * h / 2
  // rows, so for an odd h the last half-row is never written and stays `fill`.
  const int stride = (w + 15) / 16 * 16;
  // Worked example: n = 2, h = 5, w = 20 gives a stride of 32 and 3 * 2 * 5 * 32 / 2 = 480 bytes,
  // 240 per image.
  Bytes out(static_cast<size_t>(3 * n * h * stride) / 2, fill);
  const size_t image = static_cast<size_t>(3 * stride * h) / 2;
  for (int i = 0; i < n; ++i) {
    // y_step and uv_step are the distances between consecutive images in the two sources, so a
    // single NV12 buffer and separate planes can share this code.
    for (int r = 0; r < h; ++r)
      std::memcpy(&out[i * image + r * stride], &y[i * y_step + r * w], w);
    // Only w bytes of each UV row are copied: U and V interleave across the row.
    for (int r = 0; r < h / 2; ++r)
      std::memcpy(&out[i * image + (h + r) * stride], &uv[i * uv_step + r * w], w);
  }
  return out;
}

TEST_F(TensorUtilTest, Nv12KeepsHalfTheRowsForUv) {
  // With h = 5 there are 2 UV rows per image. The last 10 of the 50 UV bytes in each source image
  // are never read.
  const int n = 2, h = 5, w = 20;
  const size_t image = 3 * h * w / 2;  // 150
  Bytes src(n * image);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  qxDNNTensor t =
      MakeTensor(src.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_NV12, {n, h, w, 1}, {n, h, w, 1});
  qxSysMem* mem = Track();
  uint64_t uv_phys = 0, uv_virt = 0;
  ASSERT_EQ(TensorPaddingForNV12(&t, mem, &uv_phys, &uv_virt), 0);
  // 3 * 2 * 5 * 32 / 2 = 480 bytes: two images of 5 Y rows and 2.5 UV rows at pitch 32.
  EXPECT_EQ(mem->memSize, 3u * n * 5 * 32 / 2);
  EXPECT_EQ(t.properties.alignedShape.dimensions[3], 32);
  // The UV plane of the first image begins after its 5 Y rows of 32 bytes, 160 bytes into the
  // block.
  EXPECT_EQ(uv_phys, mem->physAddr + 32 * 5);
  EXPECT_EQ(uv_virt, reinterpret_cast<uintptr_t>(mem->virtAddr) + 32 * 5);
  // The UV view starts at byte 100. With uv_step = image = 150, the second image's UV is read at
  // 100 + 150 = 250, which is exactly where it sits in src.
  Bytes uv(src.begin() + h * w, src.end());
  EXPECT_EQ(Read(*mem), Nv12Reference(src, uv, n, h, w, image, image, kPoison));

  // Without both optional results nothing is written through them.
  qxSysMem* again = Track();
  uint64_t untouched = 77;
  // Only one of the two optional pointers is given, so the padder must not write through it.
  ASSERT_EQ(TensorPaddingForNV12(&t, again, &untouched, nullptr), 0);
  EXPECT_EQ(untouched, 77u);
}

TEST_F(TensorUtilTest, Nv12SeparateGivesTheOneBlockForm) {
  // A width of 16 needs no padding, so the test checks only where the planes land, not pitch
  // handling.
  const int n = 2, h = 4, w = 16;
  Bytes y(n * h * w), uv(n * h * w / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(200 - i);
  qxDNNTensor t = MakeTensor(y.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_NV12_SEPARATE,
                             {n, h, w, 1}, {n, h, w, 1});
  // The separate padder reads its UV plane from the second memory record.
  t.sysMem[1].virtAddr = uv.data();
  qxSysMem* mem = Track();
  ASSERT_EQ(TensorPaddingForNV12Sep(&t, mem), 0);
  // In the separate source, images are h * w = 64 bytes apart in Y and h * w / 2 = 32 bytes apart
  // in UV.
  EXPECT_EQ(Read(*mem), Nv12Reference(y, uv, n, h, w, h * w, h * w / 2, kPoison));

  // Packing the same planes into one NV12 buffer gives the same block.
  Bytes joined;
  // Interleaving each image's Y then UV rebuilds the single-buffer NV12 source from the same
  // planes.
  for (int i = 0; i < n; ++i) {
    joined.insert(joined.end(), y.begin() + i * h * w, y.begin() + (i + 1) * h * w);
    joined.insert(joined.end(), uv.begin() + i * h * w / 2, uv.begin() + (i + 1) * h * w / 2);
  }
  // Copying t keeps the same shapes and type; only the source address changes.
  qxDNNTensor one = t;
  one.sysMem[0].virtAddr = joined.data();
  qxSysMem* mem1 = Track();
  ASSERT_EQ(TensorPaddingForNV12(&one, mem1), 0);
  EXPECT_EQ(Read(*mem1), Read(*mem));
}

// A result block freed and requested again comes back from the stand-in as
// its last user left it, without a fresh poison fill: the padders still write
// exactly the image bytes, and no byte of the row tails.
TEST_F(TensorUtilTest, GrayAndNv12PaddersWriteOnlyTheImageIntoAReusedBlock) {
  constexpr uint8_t kStale = 0x3C;
  struct Case {
    int type;
    int n, h, w;
  } cases[] = {
      {QX_DNN_IMG_TYPE_Y, 2, 3, 20},
      {QX_DNN_IMG_TYPE_Y, 1, 4, 32},
      {QX_DNN_IMG_TYPE_NV12, 2, 5, 20},
      {QX_DNN_IMG_TYPE_NV12, 1, 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " w " << c.w);
    const bool nv12 = c.type == QX_DNN_IMG_TYPE_NV12;
    // Per image: h * w bytes for gray, h * w * 3 / 2 for NV12.
    const size_t image = static_cast<size_t>(c.h) * c.w * (nv12 ? 3 : 2) / 2;
    // The expected block: every image row at the 16-byte pitch over `fill`.
    auto expected = [&](const Bytes& src, uint8_t fill) {
      // The NV12 branch takes UV from src after the first image's Y plane, with the same per-image
      // step as Y.
      if (nv12) {
        const Bytes uv(src.begin() + c.h * c.w, src.end());
        return Nv12Reference(src, uv, c.n, c.h, c.w, image, image, fill);
      }
      const int stride = (c.w + 15) / 16 * 16;
      Bytes out(static_cast<size_t>(c.n) * c.h * stride, fill);
      for (int r = 0; r < c.n * c.h; ++r) std::memcpy(&out[r * stride], &src[r * c.w], c.w);
      return out;
    };
    // Valid and aligned shapes are equal, so any padding comes only from the 16-byte pitch the
    // padders choose.
    auto pad = [&](Bytes& src, qxSysMem* mem) {
      qxDNNTensor t = MakeTensor(src.data(), QX_DNN_LAYOUT_NHWC, c.type, {c.n, c.h, c.w, 1},
                                 {c.n, c.h, c.w, 1});
      return nv12 ? TensorPaddingForNV12(&t, mem) : TensorPaddingForY(&t, mem);
    };
    // The two fills differ so that bytes left over from the first call cannot pass for the second
    // call's data.
    Bytes first(c.n * image), second(c.n * image);
    for (size_t i = 0; i < first.size(); ++i) {
      first[i] = static_cast<uint8_t>(i * 5 + 1);
      second[i] = static_cast<uint8_t>(i * 11 + 2);
    }
    // A local record, not a tracked one, because this block is freed by hand before being
    // requested again.
    qxSysMem mem = {};
    ASSERT_EQ(pad(first, &mem), 0);
    EXPECT_EQ(Read(mem), expected(first, kPoison)) << "a fresh block";
    // Overwriting the whole block marks it, so any byte the second padder skips shows up as kStale
    // rather than kPoison.
    std::memset(mem.virtAddr, kStale, mem.memSize);
    void* const block = mem.virtAddr;
    ASSERT_EQ(qxSysFreeMem(&mem), 0);

    // This block is tracked, so TearDown frees it.
    qxSysMem* again = Track();
    ASSERT_EQ(pad(second, again), 0);
    EXPECT_EQ(again->virtAddr, block);
    // For widths 32 and 16 there are no row tails, so the whole block must be new data. For width
    // 20, columns 20 to 31 must still read kStale.
    EXPECT_EQ(Read(*again), expected(second, kStale));
  }
}

TEST_F(TensorUtilTest, GrayAndNv12Failures) {
  // 64 bytes is enough for every shape below that passes validation; refused shapes read nothing.
  Bytes src(64, 1);
  qxDNNTensor t =
      MakeTensor(src.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_Y, {1, 2, 4, 1}, {1, 2, 4, 1});
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, OPU_STANDIN_FAIL_FOREVER);
  qxSysMem mem = {5, nullptr, 6};
  std::string err = CaptureStderr([&] {
    // TensorPaddingForNV12Sep is called on a gray tensor as well, since the failure comes from
    // allocation, before the image type would matter.
    EXPECT_EQ(TensorPaddingForY(&t, &mem), QX_SYS_STATUS_NO_MEMORY);
    EXPECT_EQ(TensorPaddingForNV12(&t, &mem), QX_SYS_STATUS_NO_MEMORY);
    EXPECT_EQ(TensorPaddingForNV12Sep(&t, &mem), QX_SYS_STATUS_NO_MEMORY);
  });
  // The first failing request is the gray padder's: 2 rows at pitch 16 is 32 bytes.
  EXPECT_NE(err.find("Allocate memory failed, size:32"), std::string::npos);
  EXPECT_EQ(mem.physAddr, 5u);
  EXPECT_EQ(mem.memSize, 6u);
  // Entry 3 is C = 1 in NHWC order. A successful gray padder would have replaced it with the
  // pitch.
  EXPECT_EQ(t.properties.alignedShape.dimensions[3], 1) << "nothing written on failure";
  // Clears the injected failure so the shape checks below reach their own refusal.
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);

  // Rejected cases: N = 0, H = 0, a negative W, 65536 * 65536 * 16 bytes, and a pitch of
  // 0x7FFFFFF0 bytes, which is already a multiple of 16 but above kMaxPaddedBytes (0x7FFFF000).
  const std::array<int, 4> bad[] = {
      {0, 2, 4, 1}, {1, 0, 4, 1}, {1, 2, -4, 1}, {65536, 65536, 16, 1}, {1, 1, 0x7FFFFFF0, 1}};
  for (const auto& v : bad) {
    qxDNNTensor b = MakeTensor(src.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_Y, v, v);
    err = CaptureStderr([&] {
      EXPECT_EQ(TensorPaddingForY(&b, &mem), -1);
      EXPECT_EQ(TensorPaddingForNV12(&b, &mem), -1);
    });
    EXPECT_NE(err.find("invalid padding shape"), std::string::npos);
    // Refused shapes must not touch the caller's record.
    EXPECT_EQ(mem.memSize, 6u);
  }
}

// ---- Row converters --------------------------------------------------------------

TEST_F(TensorUtilTest, PixelOffsets) {
  const uint8_t src[3] = {0, 127, 128};
  const uint8_t more[3] = {255, 1, 254};
  // Two pixels of four bytes each: three converted channels and a zero.
  int8_t out[2 * 4] = {};
  Bytes packed = {src[0], src[1], src[2], more[0], more[1], more[2]};
  // With offset 128: 0 becomes -128, 127 becomes -1, 128 becomes 0, 255 becomes 127, 1 becomes
  // -127, 254 becomes 126.
  ConvertPackedTo8p4cs1WithStride(packed.data(), out, 1, 2, 1, 2, 128);
  const int8_t expect128[8] = {-128, -1, 0, 0, 127, -127, 126, 0};
  EXPECT_EQ(std::memcmp(out, expect128, 8), 0);
  int8_t copy[6];
  // With offset 0 and no padding (h = ha, w = wa), the packed result is the source unchanged.
  PackedWithStride(packed.data(), copy, 1, 2, 1, 2, 0);
  EXPECT_EQ(std::memcmp(copy, packed.data(), 6), 0);
}

// Reference converter: the h x w image `at(i, j, c)` into ha x wa in `form`
// ("4": c0 c1 c2 0, "3": packed, "p": planar), bytes minus offset.
Bytes ConvertReference(const std::function<uint8_t(int, int, int)>& at, int h, int w, int ha,
                       int wa, char form, int offset) {
  // Zero-initialised, so padding rows and columns, and the fourth byte in the '4' form, are
  // expected to be 0.
  Bytes out(static_cast<size_t>(ha) * wa * (form == '4' ? 4 : 3), 0);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) {
        // The uint8_t cast reduces the difference modulo 256, matching how the converters store a
        // byte v as (v - offset) mod 256.
        const uint8_t v = static_cast<uint8_t>(at(i, j, c) - offset);
        if (form == '4') out[(i * wa + j) * 4 + c] = v;
        if (form == '3') out[(i * wa + j) * 3 + c] = v;
        // Planar planes are ha * wa bytes apart, and rows inside a plane are wa apart.
        if (form == 'p') out[c * ha * wa + i * wa + j] = v;
      }
  return out;
}

TEST_F(TensorUtilTest, RowConvertersMatchTheReference) {
  // Both aligned extents exceed the valid ones (3 to 4 rows, 5 to 9 columns), so each converter
  // must write padding.
  const int h = 3, w = 5, ha = 4, wa = 9;
  // The planar source keeps its planes h * w = 15 bytes apart, matching p0, p1 and p2 below.
  Bytes packed, planar(3 * h * w);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) {
        packed.push_back(Pix(0, i, j, c));
        planar[c * h * w + i * w + j] = Pix(0, i, j, c);
      }
  auto at = [](int i, int j, int c) { return Pix(0, i, j, c); };
  const uint8_t* p0 = planar.data();
  const uint8_t* p1 = p0 + h * w;
  const uint8_t* p2 = p1 + h * w;
  for (int offset : {0, 128}) {
    struct Case {
      const char* name;
      char form;
      std::function<void(int8_t*)> run;
    } cases[] = {
        {"packed->4", '4',
         [&](int8_t* d) {
           ConvertPackedTo8p4cs1WithStride(packed.data(), d, h, w, ha, wa, offset);
         }},
        {"planar->4", '4',
         [&](int8_t* d) { ConvertPlanarTo8p4cs1WithStride(p0, p1, p2, d, h, w, ha, wa, offset); }},
        {"packed->planar", 'p',
         [&](int8_t* d) {
           ConvertPackedToPlanarWithStride(packed.data(), d, h, w, ha, wa, offset);
         }},
        {"planar->planar", 'p',
         [&](int8_t* d) { PlanarWithStride(p0, p1, p2, d, h, w, ha, wa, offset); }},
        {"packed->3", '3',
         [&](int8_t* d) { PackedWithStride(packed.data(), d, h, w, ha, wa, offset); }},
        {"planar->3", '3',
         [&](int8_t* d) {
           ConvertPlanarToPackedWithStride(planar.data(), d, h, w, ha, wa, offset);
         }},
    };
    for (const Case& c : cases) {
      const Bytes expected = ConvertReference(at, h, w, ha, wa, c.form, offset);
      // The result is prefilled with kPoison. The reference has zeros in the padding, so a
      // converter that skips its padding fails here, unlike the padders' row tails.
      Bytes got(expected.size(), kPoison);
      // The converters write int8_t, so the byte buffer is reinterpreted for them.
      c.run(reinterpret_cast<int8_t*>(got.data()));
      EXPECT_EQ(got, expected) << c.name << " offset " << offset;
    }
  }
}

// ---- Three-channel padders -----------------------------------------------------

struct ColorCase {
  const char* name;
  uint32_t chip;
  bool packed_source;
  qxrt_layout_type_t layout;
  bool resize;
  int tensor_layout;
  std::array<int, 4> valid, aligned;  // by tensor_layout
  // Expected return of the padder: 0 or -1.
  int status;
  // Which ConvertReference form the result must match. 0 means only the status, the allocation and
  // the logged text are checked.
  char form;  // '4', '3', 'p' or 0 (nothing to compare)
  int offset;
  const char* text;  // a record expected, or ""
};

TEST_F(TensorUtilTest, ThreeChannelPaddersChooseTheChipForm) {
  const int nhwc = QX_DNN_LAYOUT_NHWC, nchw = QX_DNN_LAYOUT_NCHW;
  // Worked example: "Q5 packed 2x3 to 4x8" has aligned C = 4, so it takes the four-byte form with
  // 4 * 8 * 4 = 128 bytes. "Q6 planar" has Ca = 8 but fills only 3 planes of 4 * 8, so 160 of its
  // 256 bytes per image stay kPoison. "R31 NCHW packed" reads C = 3, H = 3, W = 5 from {1, 3, 3,
  // 5}.
  const ColorCase cases[] = {
      {"Q5 packed 2x3 to 4x8",
       OPU_STANDIN_CHIP_Q5,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 2, 3, 3},
       {1, 4, 8, 4},
       0,
       '4',
       128,
       ""},
      {"Q5A planar",
       OPU_STANDIN_CHIP_Q5A,
       false,
       NCHW_NATIVE,
       true,
       nchw,
       {2, 3, 2, 3},
       {2, 4, 3, 8},
       0,
       '4',
       128,
       ""},
      {"Q6 planar",
       OPU_STANDIN_CHIP_Q6,
       false,
       NHWC_NATIVE,
       false,
       nhwc,
       {2, 3, 5, 3},
       {2, 4, 8, 8},
       0,
       'p',
       128,
       ""},
      {"Q6 packed",
       OPU_STANDIN_CHIP_Q6,
       true,
       NHWC_NATIVE,
       true,
       nhwc,
       {1, 3, 5, 3},
       {1, 3, 5, 8},
       0,
       'p',
       128,
       ""},
      {"R31 resize packed",
       OPU_STANDIN_CHIP_R31,
       true,
       NCHW_2N32C,
       true,
       nhwc,
       {2, 3, 5, 3},
       {2, 4, 32, 4},
       0,
       '3',
       0,
       "padding for roiresize"},
      {"R31 resize planar",
       OPU_STANDIN_CHIP_R31,
       false,
       NCHW_NATIVE,
       true,
       nhwc,
       {1, 3, 5, 3},
       {1, 4, 32, 4},
       0,
       '3',
       0,
       "padding for roiresize"},
      {"R31 NHWC packed",
       OPU_STANDIN_CHIP_R31,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 3, 5, 3},
       {1, 3, 8, 3},
       0,
       '3',
       128,
       "input tensor padding packed to NHWC!"},
      {"R31 NHWC planar",
       OPU_STANDIN_CHIP_R31,
       false,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 3, 5, 3},
       {1, 3, 8, 3},
       0,
       '3',
       128,
       "input tensor padding planner to NHWC!"},
      {"R31 NCHW packed",
       OPU_STANDIN_CHIP_R31,
       true,
       NCHW_NATIVE,
       false,
       nchw,
       {1, 3, 3, 5},
       {1, 3, 4, 8},
       0,
       'p',
       128,
       "input tensor padding packed to NCHW!"},
      {"R31 NCHW planar",
       OPU_STANDIN_CHIP_R31,
       false,
       NCHW_NATIVE,
       false,
       nchw,
       {1, 3, 3, 5},
       {1, 3, 4, 8},
       0,
       'p',
       128,
       "input tensor padding planner to NCHW!"},
      {"R31 2N32C",
       OPU_STANDIN_CHIP_R31,
       true,
       NCHW_2N32C,
       false,
       nhwc,
       {1, 3, 5, 3},
       {1, 3, 8, 3},
       -1,
       0,
       0,
       "unsupport layout convert, please contact Runtime!"},
      {"Q5 Ca 3",
       OPU_STANDIN_CHIP_Q5,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 2, 3, 3},
       {1, 4, 8, 3},
       -1,
       0,
       0,
       "invalid padding shape"},
      {"H above Ha",
       OPU_STANDIN_CHIP_R31,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 5, 3, 3},
       {1, 4, 8, 3},
       -1,
       0,
       0,
       "invalid padding shape"},
      {"W above Wa",
       OPU_STANDIN_CHIP_Q6,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 2, 9, 3},
       {1, 4, 8, 8},
       -1,
       0,
       0,
       "invalid padding shape"},
      {"N 0",
       OPU_STANDIN_CHIP_Q6,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {0, 2, 3, 3},
       {0, 4, 8, 8},
       -1,
       0,
       0,
       "invalid padding shape"},
      {"too large",
       OPU_STANDIN_CHIP_Q6,
       true,
       NHWC_NATIVE,
       false,
       nhwc,
       {1, 2, 3, 3},
       {2, 32768, 32768, 8},
       -1,
       0,
       0,
       "invalid padding shape"},
  };
  for (const ColorCase& c : cases) {
    int h, w, ha, wa, ca;
    qxDNNTensorShape vs = {{c.valid[0], c.valid[1], c.valid[2], c.valid[3]}, 4};
    qxDNNTensorShape as = {{c.aligned[0], c.aligned[1], c.aligned[2], c.aligned[3]}, 4};
    // The extents are read with the same layout rules the padders use, so the reference agrees
    // with them on which entries are H, W and C.
    GetTensorHW(&vs, c.tensor_layout, &h, &w);
    GetTensorHW(&as, c.tensor_layout, &ha, &wa);
    GetTensorC(&as, c.tensor_layout, &ca);
    // Clamping keeps the refused cases with N = 0 or negative extents from producing a negative
    // loop count or size.
    const int n = std::max(c.aligned[0], 0);
    Bytes src;
    // For a packed source k / 3 is the pixel index. For a planar source each plane holds h * w
    // bytes, and k / (h * w) is the channel.
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 3 * std::max(h, 0) * std::max(w, 0); ++k) {
        const int pix = k / 3, ch = k % 3;
        if (c.packed_source) {
          src.push_back(Pix(i, pix / w, pix % w, ch));
        } else {
          const int plane = k / (h * w), at = k % (h * w);
          src.push_back(Pix(i, at / w, at % w, plane));
        }
      }
    // Per-image bytes of the padded form, for example 4 * 8 * 4 = 128 for the Q5 case.
    const size_t image = static_cast<size_t>(std::max(ha, 0)) * std::max(wa, 0) * std::max(ca, 0);
    const size_t total = image * n;
    // On failure only 64 bytes are mapped, since nothing is copied back.
    Shared out(c.status == 0 ? total + 64 : 64);
    // The padder runs in the child so that the chip setting and the blocks it allocates do not
    // carry over into later cases.
    ChildResult r = OnChip(c.chip, [&] {
      qxDNNTensor t =
          MakeTensor(src.data(), c.tensor_layout, QX_DNN_IMG_TYPE_RGB, c.valid, c.aligned);
      qxSysMem mem = {};
      opu_standin_stats before;
      opu_standin_get_stats(&before);
      // The opu_standin statistics before and after show whether this call allocated anything.
      const int status = c.packed_source ? TensorPaddingForPacked(&t, &mem, c.layout, c.resize)
                                         : TensorPaddingForPlanar(&t, &mem, c.layout, c.resize);
      opu_standin_stats after;
      opu_standin_get_stats(&after);
      // Exit codes 10 to 13 tell the parent which of the child's checks failed.
      if (status != c.status) return 10;
      const bool allocated = after.allocs > before.allocs;
      // An unsupported layout is refused only after the block is allocated, so it is checked like
      // a success, while no bytes are copied back.
      if (c.status == 0 ||
          c.text == std::string("unsupport layout convert, please contact Runtime!")) {
        // Sizes round up to 16: "Q6 packed" has 1 * 3 * 5 * 8 = 120 bytes and expects a 128-byte
        // block; "R31 NHWC packed" has 72 and expects 80.
        if (!allocated || mem.virtAddr == nullptr || mem.memSize != ((total + 15) & ~size_t{15}))
          return 11;
        // The three-channel padders are expected to give non-cached blocks.
        if (opu_mem_is_cacheable(mem.virtAddr) != 0) return 12;
        // The block is not freed; the child exits right after returning.
        std::memcpy(out.data(), mem.virtAddr, c.status == 0 ? total : 0);
      } else if (allocated || mem.virtAddr != nullptr) {
        return 13;
      }
      return 0;
    });
    // A crash in the child shows up as exited being false, with its stderr in the message.
    ASSERT_TRUE(r.exited) << c.name << r.err;
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    if (*c.text != '\0') {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << r.err;
    }
    if (c.form == 0) continue;
    Bytes expected;
    for (int i = 0; i < n; ++i) {
      // Each image gets its own reference, built with its index i so that images differ.
      Bytes one = ConvertReference([&](int y, int x, int ch) { return Pix(i, y, x, ch); }, h, w, ha,
                                   wa, c.form, c.offset);
      // The reference is shorter than `image` when the chip form keeps spare channels, as in the
      // Q6 (Ca = 8) and resize (Ca = 4) cases.
      one.resize(image, kPoison);  // channels beyond the converted ones stay as allocated
      expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(out.Get(total), expected) << c.name;
  }
}

TEST_F(TensorUtilTest, Q5EdgeCaseRows) {
  // A packed 2 x 3 image padded to 4 x 8: 4 rows of 32 bytes; pixels are 3
  // converted bytes and a zero, the rest of each row and the last rows zero.
  const Bytes expected = [] {
    // Each row holds 8 pixels of 4 bytes, so 32 bytes.
    Bytes e(4 * 32, 0);
    // XOR with 0x80 equals (v - 128) mod 256 for a byte, the Q5 storage rule.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c)
          e[i * 32 + j * 4 + c] = static_cast<uint8_t>(Pix(0, i, j, c) ^ 0x80);
    return e;
  }();
  Bytes src;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c) src.push_back(Pix(0, i, j, c));
  Bytes got(4 * 32, kPoison);
  // Unlike the padder test above, the converter here writes directly into a kPoison buffer, so
  // every padding byte must become 0.
  ConvertPackedTo8p4cs1WithStride(src.data(), reinterpret_cast<int8_t*>(got.data()), 2, 3, 4, 8,
                                  128);
  EXPECT_EQ(got, expected);
}

// ---- Readers -------------------------------------------------------------------

constexpr uint8_t kCanary = 0xEE;

// The resizer's output of an h x w image P(0, i, j, c) in the chip's form.
Bytes ResizerOutput(uint32_t chip, int h, int w) {
  // Q5 and Q5A rows hold 4 bytes per pixel at a width rounded up to 8. Channels are stored signed,
  // and the fourth byte and the tail hold filler.
  if (chip == OPU_STANDIN_CHIP_Q5 || chip == OPU_STANDIN_CHIP_Q5A) {
    // For example w = 7 rounds to 8 pixels, giving a 32-byte pitch.
    const int pitch = (w + 7) / 8 * 8 * 4;
    Bytes src(static_cast<size_t>(pitch) * h, 0x3C);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        for (int c = 0; c < 3; ++c) src[i * pitch + j * 4 + c] = Pix(0, i, j, c) ^ 0x80;
    return src;
  }
  // The Q6 form groups 4 rows into a band of wp * 32 bytes. Inside a band, each 4 x 4 pixel block
  // takes 128 bytes, rows within a block are 32 bytes apart, and pixels 8 bytes apart.
  if (chip == OPU_STANDIN_CHIP_Q6) {
    const int wp = (w + 15) / 16 * 16;
    // The band count rounds h up to a multiple of 4, and wp rounds w up to 16.
    Bytes src(static_cast<size_t>((h + 3) / 4) * wp * 32, 0x3C);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        for (int c = 0; c < 3; ++c)
          src[(i / 4) * wp * 32 + (i % 4) * 32 + (j / 4) * 128 + (j % 4) * 8 + c] =
              Pix(0, i, j, c) ^ 0x80;
    return src;
  }
  // On the other chips the image is first built unsigned in NHWC with four channels, height
  // rounded up to even and width up to 32, then laid out as NHCW_2H32W4C by the runtime's
  // converter.
  const int h2 = (h + 1) / 2 * 2, w32 = (w + 31) / 32 * 32;
  Bytes nhwc(static_cast<size_t>(h2) * w32 * 4, 0x3C);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) nhwc[(i * w32 + j) * 4 + c] = Pix(0, i, j, c);
  Bytes src(nhwc.size());
  // Whole rows of filler take part in the conversion, so the readers must pick out only the valid
  // pixels.
  EXPECT_EQ(qxrtConvertLayout(src.data(), NHCW_2H32W4C, nhwc.data(), NHWC_NATIVE,
                              QXRT_ELEMENT_UINT8, qxrt_dims_t{1, h2, w32, 4}, false),
            qxrtSuccess);
  return src;
}

struct ReaderRun {
  // ReFormatImage's return value.
  int status = 0;
  // Output records in order: sysMem[0], then sysMem[1].
  Bytes out0, out1;  // the two output records after the call
  // Number of flushes opu_standin recorded during the call. It can exceed the four copied into
  // flush_records.
  size_t flushes = 0;
  std::vector<opu_standin_flush_record> flush_records;
  // The child's addresses of the two records, for comparison with the flush records.
  const void* rec0 = nullptr;
  const void* rec1 = nullptr;
  std::string err;
};

// ReFormatImage in a child on `chip`; the output records are cached blocks
// of `bytes` bytes filled with kCanary.
ReaderRun Reformat(uint32_t chip, const Bytes& src, int type, int layout, int vh, int vw, int ah,
                   int aw, bool staged, size_t bytes) {
  // Plain data, so it can be copied through the shared mapping byte for byte.
  struct Result {
    int status;
    size_t flushes;
    opu_standin_flush_record records[4];
    const void* rec0;
    const void* rec1;
  };
  // Room for the result plus copies of both output records.
  Shared shared(sizeof(Result) + 2 * bytes);
  ChildResult r = OnChip(chip, [&] {
    qxSysMem m0 = {}, m1 = {};
    // Cached blocks, so the test can check that ReFormatImage cleans the ones it writes.
    if (qxSysAllocCachedMem(&m0, static_cast<uint32_t>(bytes)) != 0) return 1;
    if (qxSysAllocCachedMem(&m1, static_cast<uint32_t>(bytes)) != 0) return 1;
    std::memset(m0.virtAddr, kCanary, bytes);
    std::memset(m1.virtAddr, kCanary, bytes);
    // The aligned shape gets the extents the output is expected to carry. ReFormatImage also
    // receives them as arguments.
    qxDNNTensor t = MakeTensor(m0.virtAddr, layout, type, {1, vh, vw, 3}, {1, ah, aw, 3});
    t.sysMem[0] = m0;
    t.sysMem[1] = m1;
    // Only flushes made by ReFormatImage itself are counted.
    opu_standin_clear_records();
    Result res = {};
    res.status = ReFormatImage(src.data(), vh, vw, ah, aw, &t, staged);
    res.flushes = opu_standin_flush_records(res.records, 4);
    res.rec0 = m0.virtAddr;
    res.rec1 = m1.virtAddr;
    // The child's stack and heap vanish on exit, so the result and both records are copied into
    // the mapping first.
    std::memcpy(shared.data(), &res, sizeof(res));
    std::memcpy(shared.data() + sizeof(res), m0.virtAddr, bytes);
    std::memcpy(shared.data() + sizeof(res) + bytes, m1.virtAddr, bytes);
    return 0;
  });
  // The returned run is still filled from the mapping, so a failing child shows up as a failed
  // expectation, not a crash.
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  Result res;
  std::memcpy(&res, shared.data(), sizeof(res));
  ReaderRun run;
  run.status = res.status;
  run.flushes = res.flushes;
  // At most four records are copied, however many flushes were counted.
  run.flush_records.assign(res.records, res.records + std::min<size_t>(res.flushes, 4));
  run.rec0 = res.rec0;
  run.rec1 = res.rec1;
  const Bytes all = shared.Get(sizeof(res) + 2 * bytes);
  run.out0.assign(all.begin() + sizeof(res), all.begin() + sizeof(res) + bytes);
  run.out1.assign(all.begin() + sizeof(res) + bytes, all.end());
  run.err = r.err;
  return run;
}

// What the readers write for P(0, i, j, c), h x w valid of ah x aw.
void ExpectedImage(uint32_t chip, int type, int layout, int h, int w, int ah, int aw, Bytes* out0,
                   Bytes* out1) {
  // Q5 and Q6 pick the trimming and layout rules below. R31 takes the remaining branches.
  const bool q5 = chip == OPU_STANDIN_CHIP_Q5 || chip == OPU_STANDIN_CHIP_Q5A;
  const bool q6 = chip == OPU_STANDIN_CHIP_Q6;
  // Y, NV12 and separate NV12 take this branch. Their Y comes from channel 0 of the resizer image.
  if (type <= QX_DNN_IMG_TYPE_NV12_SEPARATE) {
    // On Q5 and Q5A, NV12 output keeps only even extents: 5 x 7 valid becomes 4 x 6.
    const int rows = q5 && type != QX_DNN_IMG_TYPE_Y ? h & ~1 : h;
    const int cols = q5 && type != QX_DNN_IMG_TYPE_Y ? w & ~1 : w;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) (*out0)[i * aw + j] = Pix(0, i, j, 0);
    if (type == QX_DNN_IMG_TYPE_Y) return;
    // Single-buffer NV12 puts UV after ah * aw Y bytes; the separate form puts it in the second
    // record.
    uint8_t* uv = type == QX_DNN_IMG_TYPE_NV12 ? out0->data() + ah * aw : out1->data();
    // UV row i / 2 takes U from channel 1 and V from channel 2 of pixel (i, j), for even i and j.
    // Rows are bounded by ah / 2, so an aligned height of 5 gives 2 UV rows.
    for (int i = 0; i < rows && i / 2 < ah / 2; i += 2)
      for (int j = 0; j < cols; j += 2) {
        uv[(i / 2) * aw + j] = Pix(0, i, j, 1);
        // A V that would fall past the row's aligned width is dropped.
        if (j + 1 < aw) uv[(i / 2) * aw + j + 1] = Pix(0, i, j, 2);
      }
    return;
  }
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) {
        // Q6 output is dense, with rows w * 3 bytes apart (or w apart within each plane). The
        // other chips place rows at the aligned width.
        if (layout == QX_DNN_LAYOUT_NHWC) {
          (*out0)[q6 ? (i * w + j) * 3 + c : i * 3 * aw + 3 * j + c] = Pix(0, i, j, c);
        } else {
          (*out0)[c * ah * aw + (q6 ? i * w + j : i * aw + j)] = Pix(0, i, j, c);
        }
      }
}

TEST_F(TensorUtilTest, ReadersOfEveryChip) {
  // Both aligned extents exceed the valid ones, and the odd valid extents exercise the Q5
  // trimming.
  const int h = 5, w = 7, ah = 6, aw = 8;
  // 3 * 6 * 8 + 32 = 176 bytes: every output form fits, with canary bytes left over to catch
  // overruns.
  const size_t bytes = 3 * ah * aw + 32;
  struct Type {
    int type, layout;
    const char* trace_q6;
    const char* trace_r31;
  } types[] = {
      {QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC, "get Y for kemra1", "get Y for kemra2"},
      {QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC, "get NV12 for kemra1", "get NV12 for kemra2"},
      {QX_DNN_IMG_TYPE_NV12_SEPARATE, QX_DNN_LAYOUT_NHWC, "get NV12 for kemra1",
       "get NV12 for kemra2"},
      {QX_DNN_IMG_TYPE_BGR, QX_DNN_LAYOUT_NHWC, "get BGR/YUV444/RGB for kemra1",
       "get BGR/YUV444/RGB for kemra2"},
      {QX_DNN_IMG_TYPE_RGB, QX_DNN_LAYOUT_NCHW, "get BGR/YUV444/RGB for kemra1",
       "get BGR/YUV444/RGB for kemra2"},
  };
  for (uint32_t chip :
       {OPU_STANDIN_CHIP_Q5, OPU_STANDIN_CHIP_Q5A, OPU_STANDIN_CHIP_Q6, OPU_STANDIN_CHIP_R31}) {
    // The resizer output depends only on the chip, so it is built once per chip.
    const Bytes src = ResizerOutput(chip, h, w);
    for (const Type& t : types) {
      // staged is true, so three-channel outputs are converted too.
      ReaderRun run = Reformat(chip, src, t.type, t.layout, h, w, ah, aw, true, bytes);
      Bytes e0(bytes, kCanary), e1(bytes, kCanary);
      ExpectedImage(chip, t.type, t.layout, h, w, ah, aw, &e0, &e1);
      const std::string name = std::to_string(chip) + " type " + std::to_string(t.type);
      EXPECT_EQ(run.status, 0) << name;
      EXPECT_EQ(run.out0, e0) << name;
      EXPECT_EQ(run.out1, e1) << name;
      const bool sep = t.type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
      // Separate NV12 writes two records and flushes each, and every other type flushes once.
      ASSERT_EQ(run.flushes, sep ? 2u : 1u) << name;
      EXPECT_EQ(run.flush_records[0].addr, run.rec0);
      // Flush operation 2 is expected for each written record.
      EXPECT_EQ(run.flush_records[0].op, 2u);
      // The flushed size is the record size rounded up to 16; 176 needs no rounding.
      EXPECT_EQ(run.flush_records[0].size, (bytes + 15) / 16 * 16);
      if (sep) {
        EXPECT_EQ(run.flush_records[1].addr, run.rec1);
      }
      // Q5 and Q5A log a record only for BGR, so the other types have no trace to look for.
      const char* trace = chip == OPU_STANDIN_CHIP_Q6     ? t.trace_q6
                          : chip == OPU_STANDIN_CHIP_R31  ? t.trace_r31
                          : t.type == QX_DNN_IMG_TYPE_BGR ? "get BGR for Y5/6"
                                                          : nullptr;
      if (trace != nullptr) {
        EXPECT_NE(run.err.find(trace), std::string::npos) << name << run.err;
      }
    }
  }
}

TEST_F(TensorUtilTest, Q5StoredBytesBecomeUnsigned) {
  // One row of 3 pixels: on Q5, pixels are 4 bytes apart and the pitch rounds to 8 pixels, 32
  // bytes.
  Bytes src(32, 0);
  src[0] = 0x80;
  src[4] = 0x00;
  src[8] = 0x7F;
  // staged is false, but gray output is rewritten whatever that flag says.
  ReaderRun run = Reformat(OPU_STANDIN_CHIP_Q5, src, QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC, 1, 3, 1,
                           16, false, 16);
  EXPECT_EQ(run.status, 0);
  // The stored bytes 0x80, 0x00, 0x7F read back as 0, 128 and 255, the inverse of the (v - 128)
  // mod 256 rule.
  EXPECT_EQ(run.out0[0], 0);
  EXPECT_EQ(run.out0[1], 128);
  EXPECT_EQ(run.out0[2], 255);
  // Row stride 16 and width 3, so byte 3 of the output is not written.
  EXPECT_EQ(run.out0[3], kCanary);
}

TEST_F(TensorUtilTest, Q6BlockedPosition) {
  // Pixel (5, 18) of a 20-wide image: channel 0 at byte 1584.
  Bytes src(2 * 32 * 32, 0x80);
  // Traced through ResizerOutput's layout: wp = 32, (5 / 4) * 1024 + (5 % 4) * 32 + (18 / 4) * 128
  // + (18 % 4) * 8 = 1024 + 32 + 512 + 16 = 1584. Every other byte is 0x80, which reads back as 0.
  src[1584] = 0x05;
  ReaderRun run = Reformat(OPU_STANDIN_CHIP_Q6, src, QX_DNN_IMG_TYPE_Y, QX_DNN_LAYOUT_NHWC, 6, 20,
                           6, 32, false, 6 * 32);
  EXPECT_EQ(run.status, 0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 20; ++j)
      EXPECT_EQ(run.out0[i * 32 + j], i == 5 && j == 18 ? 0x85 : 0) << i << "," << j;
  // Columns past the valid width at the 32-byte stride stay as they were.
  EXPECT_EQ(run.out0[5 * 32 + 20], kCanary);
}

TEST_F(TensorUtilTest, NarrowUvPlaneIsNotOverrun) {
  // R31, one buffer, alignedH = validH = 5: two UV rows, the canary after
  // them stays.
  const int h = 5, w = 8;
  // NV12 from the R31 form with aligned height equal to the odd valid height.
  const Bytes src = ResizerOutput(OPU_STANDIN_CHIP_R31, h, w);
  // 40 Y bytes, 2 UV rows of 8 bytes, then 16 canary bytes that must survive.
  const size_t bytes = h * w + 2 * w + 16;
  ReaderRun run = Reformat(OPU_STANDIN_CHIP_R31, src, QX_DNN_IMG_TYPE_NV12, QX_DNN_LAYOUT_NHWC, h,
                           w, h, w, false, bytes);
  EXPECT_EQ(run.status, 0);
  // A third UV row (image row 4) would land on these bytes, but an aligned height of 5 allows only
  // 5 / 2 = 2.
  for (size_t k = h * w + 2 * w; k < bytes; ++k) EXPECT_EQ(run.out0[k], kCanary) << k;
  // UV row 1 comes from image row 2, so its first byte is U of pixel (2, 0).
  EXPECT_EQ(run.out0[h * w + w], Pix(0, 2, 0, 1));
  // Q6 with an odd width equal to the aligned width: V of the last pair
  // would fall beyond the row.
  const Bytes q6 = ResizerOutput(OPU_STANDIN_CHIP_Q6, 4, 5);
  // Separate NV12 on Q6 with width 5 equal to the aligned width: UV rows are 5 bytes apart in the
  // second record.
  run = Reformat(OPU_STANDIN_CHIP_Q6, q6, QX_DNN_IMG_TYPE_NV12_SEPARATE, QX_DNN_LAYOUT_NHWC, 4, 5,
                 4, 5, false, 32);
  EXPECT_EQ(run.status, 0);
  // The last pair starts at column 4, so its U sits at the row's final byte.
  EXPECT_EQ(run.out1[4], Pix(0, 0, 4, 1));
  // V of that pair would be byte 5, which is UV row 1's first byte; it must hold that row's U.
  EXPECT_EQ(run.out1[5], Pix(0, 2, 0, 1)) << "the next UV row, not the V of (0, 4)";
  // Two UV rows of 5 bytes end at byte 10, so the canary from there on is untouched.
  EXPECT_EQ(run.out1[10], kCanary);
}

TEST_F(TensorUtilTest, ReFormatRefusals) {
  const Bytes src = ResizerOutput(OPU_STANDIN_CHIP_R31, 4, 8);
  // Three-channel output the resizer wrote directly: untouched, no flush.
  ReaderRun run = Reformat(OPU_STANDIN_CHIP_R31, src, QX_DNN_IMG_TYPE_BGR, QX_DNN_LAYOUT_NHWC, 4, 8,
                           4, 8, false, 128);
  // Unstaged BGR on R31 returns success without writing or flushing anything.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.flushes, 0u);
  EXPECT_EQ(run.out0, Bytes(128, kCanary));

  // Type 9 is outside the handled set, even with staged set.
  run = Reformat(OPU_STANDIN_CHIP_R31, src, 9, QX_DNN_LAYOUT_NHWC, 4, 8, 4, 8, true, 128);
  EXPECT_EQ(run.status, -1);
  EXPECT_NE(run.err.find("can't handle image type: 9"), std::string::npos);
  EXPECT_EQ(run.out0, Bytes(128, kCanary));

  // Each case breaks one rule: valid height above aligned, valid width above aligned, zero height,
  // zero width.
  struct Bad {
    int vh, vw, ah, aw;
  } bad[] = {{5, 8, 4, 8}, {4, 9, 4, 8}, {0, 8, 4, 8}, {4, 0, 4, 8}};
  const int types[] = {QX_DNN_IMG_TYPE_Y, QX_DNN_IMG_TYPE_NV12, QX_DNN_IMG_TYPE_RGB,
                       QX_DNN_IMG_TYPE_NV12_SEPARATE};
  // k runs through all twelve cases, so bad entry i is always paired with types[i], on every chip.
  int k = 0;
  for (uint32_t chip : {OPU_STANDIN_CHIP_Q5, OPU_STANDIN_CHIP_Q6, OPU_STANDIN_CHIP_R31}) {
    for (const Bad& b : bad) {
      const int type = types[k++ % 4];
      // Refusals must leave both records at the canary and flush nothing.
      run = Reformat(chip, src, type, QX_DNN_LAYOUT_NCHW, b.vh, b.vw, b.ah, b.aw, true, 128);
      EXPECT_EQ(run.status, -1) << chip << " " << type;
      EXPECT_EQ(run.flushes, 0u);
      EXPECT_EQ(run.out0, Bytes(128, kCanary));
      EXPECT_EQ(run.out1, Bytes(128, kCanary));
    }
  }
}

TEST_F(TensorUtilTest, FailedConversionWritesNothing) {
  // The layout conversion refuses a null source.
  Shared out(64);
  // The call runs in a child on R31, the chip whose output goes through the layout converter.
  ChildResult r = OnChip(OPU_STANDIN_CHIP_R31, [&] {
    Bytes image(64, kCanary);
    qxDNNTensor t =
        MakeTensor(image.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_Y, {1, 4, 8, 1}, {1, 4, 8, 1});
    // A null source makes the conversion fail, which must leave the output untouched.
    const int status = ReFormatImage(nullptr, 4, 8, 4, 8, &t, false);
    // The image lives on the child's heap, so it is copied into the mapping to be checked in the
    // parent.
    std::memcpy(out.data(), image.data(), 64);
    return status == -1 ? 0 : 2;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(out.Get(64), Bytes(64, kCanary));
}

TEST_F(TensorUtilTest, Q6UnpackerKeepsAnExactBuffer) {
  const Bytes src = ResizerOutput(OPU_STANDIN_CHIP_Q6, 5, 18);
  // Non-empty on entry, so the check also covers a vector that already held other data.
  std::vector<uint8_t> out(3, 9);
  // Width 18 rounds to wp = 32 and height 5 spans two bands, so both partial blocks and a partial
  // band are read.
  ConvertNHCW4H4W8C4PEWToNHWC(reinterpret_cast<const int8_t*>(src.data()), 5, 18, &out);
  ASSERT_EQ(out.size(), 5u * 18 * 3);
  // Capacity must equal the size exactly, not just be large enough.
  EXPECT_EQ(out.capacity(), 5u * 18 * 3);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 18; ++j)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[(i * 18 + j) * 3 + c], Pix(0, i, j, c));
}

// ---- Dumps -------------------------------------------------------------------------

// ---- Gray from memory -------------------------------------------------------

constexpr uint32_t kQxmInt8 = 1, kQxmInt16 = 2, kQxmNchwNative = 2;

// Gray images for inputs fed from memory, against a compiled model file
// from the qxm writer loaded into the accelerator runtime.
class YFromDdrTest : public TensorUtilTest {
 protected:
  // Three inputs: an int8 NCHW_NATIVE feature, an int16 NCHW_NATIVE feature, and an int8 feature
  // with layout code 0, which NhwcFeatureIsPaddedInItsOwnOrder pads in NHWC order.
  void SetUp() override {
    TensorUtilTest::SetUp();
    // Inputs: valid and aligned extents in N, H, W, C order.
    const fixtures::qb::Bytes file = fixtures::QxmFile({fixtures::OpuModel(
        "m",
        {fixtures::Feat("y8", {1, 5, 7, 1}, {1, 8, 16, 4}, kQxmInt8, 0, kQxmNchwNative),
         fixtures::Feat("y16", {2, 3, 5, 1}, {2, 4, 8, 1}, kQxmInt16, 0, kQxmNchwNative),
         fixtures::Feat("nhwc", {1, 3, 5, 1}, {1, 4, 8, 2}, kQxmInt8, 0, 0)},
        {fixtures::Feat("out", {1, 1, 1, 16}, {1, 1, 1, 16})})});
    // The model file is loaded from memory; the handle is released in TearDown.
    ASSERT_EQ(qxrtLoadQXMFromAddr(&qxm_, file.data(), file.size()), qxrtSuccess);
    qxrt_model_handle_t model = 0;
    ASSERT_EQ(qxrtGetModelHandle(&model, qxm_, "m"), qxrtSuccess);
    const qxrt_feature_handle_t* handles = nullptr;
    ASSERT_EQ(qxrtGetInputFeatureHandles(&handles, model), qxrtSuccess);
    // Indexes 0 to 2 follow the order the features were declared in above.
    features_.assign(handles, handles + 3);
  }
  void TearDown() override {
    qxrtOffloadQXM(qxm_);
    TensorUtilTest::TearDown();
  }

  // Zero until SetUp loads the model.
  qxrt_qxm_handle_t qxm_ = 0;
  std::vector<qxrt_feature_handle_t> features_;
};

// np.pad of a dense NCHW array to `aligned`, zeros after the data.
Bytes PadNchw(const Bytes& src, std::array<int, 4> valid, std::array<int, 4> aligned, int es) {
  // Zero-filled, so every padding element, in every dimension, is expected to be 0.
  Bytes out(static_cast<size_t>(aligned[0]) * aligned[1] * aligned[2] * aligned[3] * es, 0);
  // s walks the dense source in N, C, H, W order, es bytes per element.
  size_t s = 0;
  for (int n = 0; n < valid[0]; ++n)
    for (int c = 0; c < valid[1]; ++c)
      for (int h = 0; h < valid[2]; ++h)
        for (int w = 0; w < valid[3]; ++w, s += es) {
          // t is the element index in the aligned array. Its byte offset is t * es.
          const size_t t =
              ((static_cast<size_t>(n) * aligned[1] + c) * aligned[2] + h) * aligned[3] + w;
          std::memcpy(&out[t * es], &src[s], es);
        }
  return out;
}

// Feature 0 is int8 with NCHW extents {1, 4, 8, 16}, taken from its NHWC aligned {1, 8, 16, 4}.
// Feature 1 is int16 with {2, 1, 4, 8}.
TEST_F(YFromDdrTest, PadsToTheFeatureInNchwOrderAndCleansTheBlock) {
  struct Case {
    size_t feature;
    int es;
    std::array<int, 4> valid;    // N, C, H, W
    std::array<int, 4> aligned;  // N, C, H, W
  } cases[] = {
      {0, 1, {1, 1, 5, 7}, {1, 4, 8, 16}},
      {1, 2, {2, 1, 3, 5}, {2, 1, 4, 8}},
  };
  for (const Case& c : cases) {
    Bytes src(static_cast<size_t>(c.valid[0]) * c.valid[1] * c.valid[2] * c.valid[3] * c.es);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
    // The caller gives the tensor in NCHW, with aligned equal to valid; the padder takes its
    // aligned extents from the feature.
    qxDNNTensor t = MakeTensor(src.data(), QX_DNN_LAYOUT_NCHW, QX_DNN_IMG_TYPE_Y, c.valid, c.valid);
    qxSysMem* mem = Track();
    // Clears earlier flush records, so the single flush counted below is this call's cleaning of
    // the block.
    opu_standin_clear_records();
    // Feature 0 pads 35 one-byte elements into 1 * 4 * 8 * 16 = 512 bytes. Feature 1 pads 30
    // two-byte elements into 2 * 1 * 4 * 8 * 2 = 128 bytes.
    ASSERT_EQ(TensorPaddingForYFromDDR(&t, mem, features_[c.feature]), 0) << c.feature;
    const Bytes expected = PadNchw(src, c.valid, c.aligned, c.es);
    // The block may be larger than the padded data, so only the leading bytes are compared.
    ASSERT_GE(mem->memSize, expected.size());
    const auto* got = static_cast<const uint8_t*>(mem->virtAddr);
    EXPECT_EQ(Bytes(got, got + expected.size()), expected) << c.feature;
    EXPECT_NE(opu_mem_is_cacheable(mem->virtAddr), 0);
    opu_standin_flush_record flush[4];
    // Exactly one flush, with operation 2, covering at least the padded data.
    ASSERT_EQ(opu_standin_flush_records(flush, 4), 1u);
    EXPECT_EQ(flush[0].addr, mem->virtAddr);
    EXPECT_EQ(flush[0].op, 2u);
    EXPECT_GE(flush[0].size, expected.size());
    // Entries 1 and 3 receive the feature's aligned C and W: 4 and 16 for feature 0, 1 and 8 for
    // feature 1.
    EXPECT_EQ(t.properties.alignedShape.dimensions[1], c.aligned[1]);
    EXPECT_EQ(t.properties.alignedShape.dimensions[3], c.aligned[3]);
  }
}

TEST_F(YFromDdrTest, NhwcFeatureIsPaddedInItsOwnOrder) {
  Bytes src(15);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
  qxDNNTensor t =
      MakeTensor(src.data(), QX_DNN_LAYOUT_NCHW, QX_DNN_IMG_TYPE_Y, {1, 1, 3, 5}, {1, 1, 3, 5});
  qxSysMem* mem = Track();
  // The feature's aligned extents {1, 4, 8, 2} are used in NHWC order, and the caller's 15 bytes
  // are laid into them position by position as a (1, 3, 5, 1) array.
  ASSERT_EQ(TensorPaddingForYFromDDR(&t, mem, features_[2]), 0);
  // Positional padding of (1, 3, 5, 1) into (1, 4, 8, 2).
  const Bytes expected = PadNchw(src, {1, 3, 5, 1}, {1, 4, 8, 2}, 1);
  const auto* got = static_cast<const uint8_t*>(mem->virtAddr);
  EXPECT_EQ(Bytes(got, got + expected.size()), expected);
  // For an NHWC feature, entry 1 still receives C (2) and entry 3 receives W (8).
  EXPECT_EQ(t.properties.alignedShape.dimensions[1], 2);
  EXPECT_EQ(t.properties.alignedShape.dimensions[3], 8);
}

TEST_F(YFromDdrTest, RefusalsAllocateNothing) {
  Bytes src(64);
  qxDNNTensor nhwc =
      MakeTensor(src.data(), QX_DNN_LAYOUT_NHWC, QX_DNN_IMG_TYPE_Y, {1, 5, 7, 1}, {1, 5, 7, 1});
  qxDNNTensor nchw =
      MakeTensor(src.data(), QX_DNN_LAYOUT_NCHW, QX_DNN_IMG_TYPE_Y, {1, 1, 5, 7}, {1, 1, 5, 7});
  opu_standin_stats before, after;
  // Both refusals must happen before any allocation, checked through the statistics.
  opu_standin_get_stats(&before);
  {
    // Collects error records only inside this scope.
    test::LogRecords log(rtc::LS_ERROR);
    EXPECT_EQ(TensorPaddingForYFromDDR(&nhwc, Track(), features_[0]), -1);
    EXPECT_EQ(log.single(), "Y must be NCHW layout");
  }
  {
    test::LogRecords log(rtc::LS_ERROR);
    // Handle 0 is not a loaded feature, so the first error comes from the runtime.
    EXPECT_EQ(TensorPaddingForYFromDDR(&nchw, Track(), 0), -1);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0].rfind("[QXRT ERROR] ", 0), 0u) << log.messages()[0];
  }
  opu_standin_get_stats(&after);
  EXPECT_EQ(after.allocs, before.allocs);
  EXPECT_EQ(after.failed_allocs, before.failed_allocs);
}

TEST_F(YFromDdrTest, FailedAllocationLeavesMemUnchanged) {
  Bytes src(35);
  qxDNNTensor t =
      MakeTensor(src.data(), QX_DNN_LAYOUT_NCHW, QX_DNN_IMG_TYPE_Y, {1, 1, 5, 7}, {1, 1, 5, 7});
  qxSysMem* mem = Track();
  // Unlike FAIL_MEM_ALLOC in the gray test, this injects FAIL_ALLOC.
  opu_standin_fail(OPU_STANDIN_FAIL_ALLOC, 1, OPU_STANDIN_FAIL_FOREVER);
  EXPECT_EQ(TensorPaddingForYFromDDR(&t, mem, features_[0]), QX_SYS_STATUS_NO_MEMORY);
  opu_standin_fail(OPU_STANDIN_FAIL_ALLOC, 0, 0);
  // The tracked record stays empty, so TearDown has nothing to free for it.
  EXPECT_EQ(mem->virtAddr, nullptr);
  EXPECT_EQ(t.properties.alignedShape.dimensions[1], 1);
}

// ---- Dumps (typed records) ----------------------------------------------------

class DumpTest : public TensorUtilTest {
 protected:
  void SetUp() override {
    TensorUtilTest::SetUp();
    // mkdtemp replaces the X characters in place and creates the directory.
    char tmpl[] = "/tmp/dump_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    TensorUtilTest::TearDown();
  }
  // Sorted, so the comparisons do not depend on the order the directory lists files in.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that cannot be opened reads as an empty string.
  std::string Contents(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(DumpTest, CpuTensorFilesAndShapeTrace) {
  // Two int32 values, so the binary file is 8 bytes.
  NDArray a(TShape{2}, kInt32);
  a.Dptr<int>()[0] = -3;
  a.Dptr<int>()[1] = 70000;
  // The stem is a path inside the temporary directory; the suffixes are appended to it.
  std::string err = CaptureStderr([&] { DumpCpuTensor(&a, dir_ + "/t", true); });
  EXPECT_NE(err.find("Tensor shape: (2, )"), std::string::npos) << err;
  for (const char* text : {"save tensor for bin file begin...", "save tensor for bin file end",
                           "save tensor for txt file begin...", "save tensor for txt file end"}) {
    EXPECT_NE(err.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"t.data.bin", "t.data.txt"}));
  EXPECT_EQ(Contents("t.data.txt"), "-3\n70000\n");
  // The binary file holds the raw bytes of the array in memory.
  EXPECT_EQ(Contents("t.data.bin"), std::string(static_cast<const char*>(a.RawData()), 8));

  // A scalar float32 with an empty shape gives a 4-byte binary file and no text file.
  NDArray scalar(TShape(), kFloat32);
  err = CaptureStderr([&] { DumpCpuTensor(&scalar, dir_ + "/s", false); });
  EXPECT_NE(err.find("Tensor shape: ()"), std::string::npos);
  EXPECT_EQ(Files(), (std::vector<std::string>{"s.data.bin", "t.data.bin", "t.data.txt"}));
  EXPECT_EQ(Contents("s.data.bin").size(), 4u);
}

TEST_F(DumpTest, MemoryFedInputs) {
  QxmModelInputFeatureInfo info;
  // Only aligned_byte_size bytes are dumped, whatever the element type.
  info.aligned_byte_size = 8;
  // The same 8 bytes are decoded per element type. As int16: 0x01FF = 511, 0x7F80 = 32640, 0x1000
  // = 4096, 0xFFFE = -2. As int32: 0x7F8001FF = 2139095551, 0xFFFE1000 = -126976.
  const uint8_t data[8] = {0xFF, 0x01, 0x80, 0x7F, 0x00, 0x10, 0xFE, 0xFF};
  const uint64_t addr = reinterpret_cast<uintptr_t>(data);
  struct Case {
    qxrt_element_type_t type;
    std::string text;
    bool error;
  } cases[] = {
      {QXRT_ELEMENT_INT8, "-1\n1\n-128\n127\n0\n16\n-2\n-1\n", false},
      {QXRT_ELEMENT_INT16, "511\n32640\n4096\n-2\n", false},
      {QXRT_ELEMENT_INT32, "2139095551\n-126976\n", false},
      {QXRT_ELEMENT_UINT8, "", true},
      {QXRT_ELEMENT_FLOAT32, "", true},
  };
  // For uint8 and float32 the text is expected empty and an error is logged, but the binary file
  // is still written.
  for (const Case& c : cases) {
    info.element_type = c.type;
    std::string err =
        CaptureStderr([&] { DumpOpuInput(0, addr, 0, 0, &info, dir_ + "/in", true); });
    // Each case writes the same stem, so the file is overwritten every time.
    EXPECT_EQ(Contents("in.data.bin"), std::string(reinterpret_cast<const char*>(data), 8));
    EXPECT_EQ(Contents("in.data.txt"), c.text) << c.type;
    EXPECT_EQ(err.find("runtime onw only support dump qxm op DDR input and output when "
                       "element_type is [int8,,int16,int32]!") != std::string::npos,
              c.error);
    EXPECT_NE(err.find("opu op element type is " + std::to_string(c.type)), std::string::npos);
    EXPECT_NE(err.find("opu op input source is 0"), std::string::npos);
  }
  // Removing the text file shows that, with asText false, no new one is written.
  std::filesystem::remove(dir_ + "/in.data.txt");
  DumpOpuInput(0, addr, 0, 0, &info, dir_ + "/in", false);
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.data.bin"}));
}

TEST_F(DumpTest, PyramidAndResizerInputs) {
  QxmModelInputFeatureInfo info;
  info.element_type = QXRT_ELEMENT_UINT8;
  // An aligned height of 7 and width of 8 give a 56-byte Y plane.
  info.aligned_dims = {1, 7, 8, 1};
  // 24 UV bytes: three rows of 8 for the height of 7. The test expects the dump to write exactly
  // these.
  Bytes y(56), uv(24);
  // The values wrap after 255, so the text begins 250, 251, 252.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(250 + i);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i);
  const uint64_t ya = reinterpret_cast<uintptr_t>(y.data());
  const uint64_t uva = reinterpret_cast<uintptr_t>(uv.data());

  // uv = 0, so only the Y files are written.
  DumpOpuInput(2, 0, ya, 0, &info, dir_ + "/gray", true);
  EXPECT_EQ(Files(), (std::vector<std::string>{"gray.y.data.bin", "gray.y.data.txt"}));
  EXPECT_EQ(Contents("gray.y.data.txt").substr(0, 12), "250\n251\n252\n");

  // Without asText, neither plane gets a text twin.
  DumpOpuInput(2, 0, ya, uva, &info, dir_ + "/nv", false);
  EXPECT_EQ(Contents("nv.y.data.bin").size(), 56u);
  EXPECT_EQ(Contents("nv.uv.data.bin"), std::string(uv.begin(), uv.end()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nv.uv.data.txt"));

  // A fresh directory, so the empty check covers only the next call.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  // Source 1 is neither memory nor pyramid: nothing is written, but the begin and end records are
  // still logged.
  std::string err = CaptureStderr([&] { DumpOpuInput(1, 0, ya, uva, &info, dir_ + "/rs", true); });
  EXPECT_TRUE(Files().empty());
  EXPECT_NE(err.find("runtime onw only support dump qxm op input and output when input source is "
                     "DDR or pyramid!"),
            std::string::npos);
  EXPECT_NE(err.find("opu op input dump begin ..."), std::string::npos);
  EXPECT_NE(err.find("opu op input dump end."), std::string::npos);
}

TEST_F(DumpTest, InputInfosReadTheArrayTheSlotHoldsWhenCalled) {
  QxmModelInputFeatureInfo info;
  info.element_type = QXRT_ELEMENT_INT8;
  info.aligned_byte_size = 4;
  const uint8_t first[4] = {1, 2, 3, 4}, second[4] = {9, 8, 7, 6};
  // Two records, so the test can tell which one the dump used.
  qxrt_ri_input_info_t records[2] = {};
  records[0].feature_ptr = reinterpret_cast<uintptr_t>(first);
  records[1].feature_ptr = reinterpret_cast<uintptr_t>(second);
  // The slot is bound by address; its value at call time decides what is dumped.
  const qxrt_ri_input_info_t* slot = nullptr;
  {
    test::LogRecords log(rtc::LS_ERROR);
    // With a null array in the slot, an error is logged and no file is created.
    DumpOPUInputInfos(&slot, &info, dir_ + "/none", false);
    EXPECT_FALSE(log.messages().empty());
  }
  EXPECT_TRUE(Files().empty());
  slot = &records[1];  // re-pointed after binding: the dump reads this array
  // Dumps the first record of the array the slot now points to, records[1], whose feature_ptr
  // leads to `second`.
  DumpOPUInputInfos(&slot, &info, dir_ + "/in", true);
  // Four bytes, set by aligned_byte_size, read from that record's feature_ptr.
  EXPECT_EQ(Contents("in.data.bin"), "\x09\x08\x07\x06");
  EXPECT_EQ(Contents("in.data.txt"), "9\n8\n7\n6\n");
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
