/*
 * Runs the resize generator under the R31 march, and under Q6 in one test, then decodes the
 * emitted words into named instruction groups. The fixture configures the march and creates the
 * stream in SetUp. Run issues one call from a Call, captures stderr, and on success checks and
 * decodes the stream into groups_. Passes and Named filter those groups. The expected fields are
 * the values worked out from the default region and its variants.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "core/test_util.h"
#include "isa/gen_r31.h"
#include "isa/testing/r31_groups.h"
#include "isa/testing/stream_check.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::CheckR31Groups;
using qxrt_isa_testing::ConfigureMarch;
using qxrt_isa_testing::DecodeR31Groups;
using qxrt_isa_testing::Extents;
using qxrt_isa_testing::GroupNames;
using qxrt_isa_testing::R31Group;
using qxrt_isa_testing::ReadResizePass;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::RefReadR31Field;
using qxrt_isa_testing::ResizePass;
using qxrt_isa_testing::StreamWords;

// The generator's -512.0 marker in 16.16.
constexpr uint32_t kBelow = 0xFE000000;

// The arguments of one call; the defaults are the 300 x 400 region at
// (100, 200) of a 1080 x 1920 NV12 image resized to 224 x 224.
struct Call {
  int32_t top = 100, left = 200, height = 300, width = 400;
  uint32_t out_h = 224, out_w = 224, pitch = 224;
  uint32_t image_h = 1080, image_w = 1920, stride = 1920;
  uint8_t nv12 = 1;
  uint32_t out_offset = 0, pad_mode = 0;
  uint8_t three = 0;
  // pad_second 128 and pad_first 0 give pass offsets 0 and 0x80.
  uint32_t pad_first = 0, pad_second = 128;
  uint8_t flag_e = 0, clear = 0;
};

class IsaGenR31ImageResize : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ConfigureMarch(QXRT_MARCH_R31), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDynArrayCreate(&stream_, 8, 0), qxrtSuccess);
  }
  void TearDown() override { qxrtInternalDynArrayDestroy(&stream_); }

  // Passes fixed registers: 3 to 6 for the image planes and 1 for the output.
  enumqxrtError Run(const Call& c) {
    qxrt_roi_t roi = {};
    roi.start_h = c.top;
    roi.start_w = c.left;
    roi.size_h = c.height;
    roi.size_w = c.width;
    // Seeded nonzero so the check below shows that the generator resets it.
    uint64_t estimate = 77;
    enumqxrtError status = qxrtSuccess;
    // stderr is kept in err_ so refused calls can be matched against their log lines.
    err_ = vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genImageRoiresizeInstR31(
          &stream_, &estimate, &roi, c.out_h, c.out_w, c.pitch, c.image_h, c.image_w, c.stride,
          c.nv12, 3, 4, 5, 6, 1, c.out_offset, c.pad_mode, c.three, c.pad_first, c.pad_second,
          c.flag_e, c.clear);
    });
    EXPECT_EQ(estimate, 0u);
    if (status == qxrtSuccess) {
      const std::vector<uint64_t> words = StreamWords(stream_);
      EXPECT_TRUE(CheckR31Groups(words));
      groups_ = DecodeR31Groups(words);
    }
    return status;
  }

  std::vector<ResizePass> Passes() const {
    std::vector<ResizePass> passes;
    for (const R31Group& g : groups_) {
      if (g.name == "resize") passes.push_back(ReadResizePass(g));
    }
    return passes;
  }
  // The pointers point into groups_ and stay valid only until groups_ is reassigned.
  std::vector<const R31Group*> Named(const std::string& name) const {
    std::vector<const R31Group*> found;
    for (const R31Group& g : groups_) {
      if (g.name == name) found.push_back(&g);
    }
    return found;
  }

  qxrt_dyn_array_t stream_ = {};
  std::vector<R31Group> groups_;
  std::string err_;
};

// The default call fits one block of 224 rows and one piece of 7 column units, so it yields one
// fetch, one resize and one store.
TEST_F(IsaGenR31ImageResize, OneBlockOnePiece) {
  ASSERT_EQ(Run({}), qxrtSuccess);
  EXPECT_EQ(stream_.count, 30u);
  ASSERT_EQ(GroupNames(groups_), "fetch resize store");

  const std::vector<uint64_t>& fetch = groups_[0].words;
  // 301 rows, from even row 100 to row 400, and 416 columns as 13 units of 32, starting at column
  // 192.
  EXPECT_EQ(qxrt_isa_testing::ReadExtents(fetch[2]), (Extents{301, 416, 1}));
  EXPECT_EQ(RefReadR31Field(fetch[3], 18, 2) + 1, 13u);   // blocks
  EXPECT_EQ(RefReadR31Field(fetch[3], 18, 3) + 1, 151u);  // row pairs
  // The stride is counted in 16-byte units.
  EXPECT_EQ(RefReadR31Field(fetch[6], 21, 2), 1920u / 16);
  EXPECT_EQ(RefReadR31Field(fetch[7], 23, 2) * 16, 192192u);
  EXPECT_EQ(RefReadR31Field(fetch[7], 23, 1), 3u);
  EXPECT_EQ(RefReadR31Field(fetch[7], 23, 5), 0u);  // parity of row 100
  EXPECT_EQ(RefReadR31Field(fetch[8], 24, 2) * 16, 96192u);

  const ResizePass pass = Passes()[0];
  // (299 x 65536 + 111) / 223 = 87871; the 400 columns give 117259.
  EXPECT_EQ(pass.y_step, 87871);
  EXPECT_EQ(pass.x_step, 117259);
  // 8.0: column 200 lies 8 past the fetched column 192.
  EXPECT_EQ(pass.x_start, 524288);
  EXPECT_EQ(pass.y_start, 0);
  EXPECT_EQ(pass.src_ext, (Extents{301, 408, 1}));
  // 151 row pairs of 13 units.
  EXPECT_EQ(pass.src.count, 151u * 13);
  EXPECT_EQ(pass.src_stride_a, 13u);
  // 7 units x 112 row pairs.
  EXPECT_EQ(pass.dst.count, 784u);
  EXPECT_EQ(pass.dst.block, 64u);  // right behind the fetched input
  EXPECT_EQ(pass.dst_ext, (Extents{224, 224, 1}));
  EXPECT_EQ(pass.dst_stride_a, 7u);
  EXPECT_EQ(pass.offset_a, 0u);     // 128 - 128
  EXPECT_EQ(pass.offset_b, 0x80u);  // 0 - 128
  EXPECT_TRUE(pass.fa && pass.fc);
  EXPECT_FALSE(pass.fb || pass.fd || pass.fe || pass.ff);

  const auto store = ReadTransfer(groups_[2]);
  EXPECT_EQ(store.chip.block, 64u);
  EXPECT_EQ(store.f18[0], 7u);
  EXPECT_EQ(store.f18[2], 112u);
  EXPECT_EQ(store.f20[2], 7u * 16);  // memory extents a x Q
  EXPECT_EQ(store.f20[0], 112u);
  EXPECT_EQ(store.f21[0], 16u * 7);  // Q x G
  EXPECT_EQ(store.address, 0u);
  EXPECT_EQ(store.reg, 1u);
}

// Clear adds two fills: the output area (784 rounded up to 1024) at unit 64, then the input area
// (13 x 151 = 1963 rounded up to 2048) at {0, 0}.
TEST_F(IsaGenR31ImageResize, ClearFlagFillsBothAreas) {
  Call c;
  c.clear = 1;
  ASSERT_EQ(Run(c), qxrtSuccess);
  EXPECT_EQ(stream_.count, 48u);
  ASSERT_EQ(GroupNames(groups_), "fetch resize store fill fill");
  const auto first = qxrt_isa_testing::ReadLocation(groups_[3].words[1]);
  EXPECT_EQ(first.count, 1024u);
  EXPECT_EQ(first.block, 64u);
  const auto second = qxrt_isa_testing::ReadLocation(groups_[4].words[1]);
  EXPECT_EQ(second.count, 2048u);
  EXPECT_EQ(second.block, 0u);
  EXPECT_EQ(second.offset, 0u);
}

// Step (999 x 65536 + 449) / 899 = 72826; blocks of 440 rows leave 20. Blocks start at 101.0,
// 589.94 and 1078.89, which less the fetched even rows 100, 588 and 1078 give the starts below.
TEST_F(IsaGenR31ImageResize, ThreeBlocks) {
  Call c;
  c.top = 101, c.left = 201, c.height = 1000, c.width = 1800;
  c.out_h = 900, c.out_w = 1600, c.pitch = 1600;
  ASSERT_EQ(Run(c), qxrtSuccess);
  const std::vector<ResizePass> passes = Passes();
  ASSERT_EQ(passes.size(), 3u);
  const uint32_t rows[] = {440, 440, 20};
  const int32_t starts[] = {65536, 127408, 58208};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(passes[i].dst_ext.x, rows[i]) << i;
    EXPECT_EQ(passes[i].y_start, starts[i]) << i;
  }
  const auto stores = Named("store");
  ASSERT_EQ(stores.size(), 3u);
  // A pitch of 1600 is 50 units of 32: 32 x 440 x 50 x 4 / 16 = 176000 per block.
  EXPECT_EQ(ReadTransfer(*stores[1]).address, 176000u);
  EXPECT_EQ(ReadTransfer(*stores[2]).address, 352000u);
}

// -50 lies above -512.0, so one pass takes the negative start 0xFFCE0000 directly.
TEST_F(IsaGenR31ImageResize, RegionsLeftOfAndAboveTheImage) {
  {
    Call c;
    c.left = -50;
    ASSERT_EQ(Run(c), qxrtSuccess);
    ASSERT_EQ(Passes().size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(Passes()[0].x_start), 0xFFCE0000u);
  }
  {
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    Call c;
    // Step 234813 puts 53 columns below -512.0, rounded up to 64. That gives a pad-only left pass,
    // then 160 main columns 2 units to the right whose pairs are 7 x 112 - 2 = 782.
    c.left = -700, c.width = 800;
    ASSERT_EQ(Run(c), qxrtSuccess);
    const std::vector<ResizePass> passes = Passes();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].dst_ext.y, 64u);
    EXPECT_EQ(static_cast<uint32_t>(passes[0].x_start), kBelow);
    EXPECT_EQ(passes[0].x_step, 0);
    EXPECT_EQ(passes[0].src_ext.y, 1u);
    EXPECT_EQ(passes[1].dst_ext.y, 160u);
    EXPECT_EQ(static_cast<uint32_t>(passes[1].x_start), 0xFE294F40u);
    EXPECT_EQ(passes[1].dst.count, 782u);
    EXPECT_EQ(passes[1].dst.offset - passes[0].dst.offset, 2u);
  }
  {
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    Call c;
    // Rows likewise: 54 top rows below -512.0 and 170 main rows give corner, top, left and main
    // passes.
    c.top = -700, c.left = -700, c.height = 800, c.width = 800;
    ASSERT_EQ(Run(c), qxrtSuccess);
    const std::vector<ResizePass> passes = Passes();
    ASSERT_EQ(passes.size(), 4u);
    const Extents expected[] = {{54, 64, 1}, {54, 160, 1}, {170, 64, 1}, {170, 160, 1}};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(passes[i].dst_ext, expected[i]) << i;
    EXPECT_EQ(static_cast<uint32_t>(passes[0].y_start), kBelow);
    EXPECT_EQ(static_cast<uint32_t>(passes[1].y_start), kBelow);
    EXPECT_EQ(passes[1].y_step, 0);
    EXPECT_EQ(passes[3].y_step, passes[2].y_step);
    // The left and main passes start below the top rows: 7 blocks x 27 pairs.
    EXPECT_EQ(passes[2].dst.offset - passes[0].dst.offset, 7u * 27);
  }
}

// Each refused call appends nothing and logs both its own line and the error report.
TEST_F(IsaGenR31ImageResize, RefusedArguments) {
  struct Case {
    const char* what;
    Call call;
    enumqxrtError code;
    const char* line;
  };
  auto with = [](auto change) {
    Call c;
    change(c);
    return c;
  };
  // 40 x 65536 + 5 over 10 is 262144, one past the limit. 5000 rows to 10 fail the step check
  // before the 4096 check, while 5000 rows to 4000 pass it. The huge out_h gives step 0 and fails
  // the block-count bound. Width 4096 at output width 1000000 leaves the row search nothing that
  // fits.
  const Case cases[] = {
      {"region 1x10", with([](Call& c) { c.height = 1, c.width = 10; }), qxrtErrorInvalidRoi,
       "resize ROI size can not be smaller than 2, but receive 1x10\n"},
      {"output 1x10", with([](Call& c) { c.out_h = 1, c.out_w = 10; }),
       qxrtErrorInvalidResizerParam,
       "resize output size can not be smaller than 2, but receive 1x10\n"},
      {"h step 262144", with([](Call& c) { c.height = 41, c.out_h = 11; }),
       qxrtErrorInvalidResizerParam,
       "= 262144. step must be in range [0, 262143], which means the scale factor should be "
       "greater than or equal to 0.25).\n"},
      {"w step", with([](Call& c) { c.width = 41, c.out_w = 11; }), qxrtErrorInvalidResizerParam,
       "resize w scale is invalid, ROI width = 41, output width = 11. step = ((ROI width - 1) * "
       "65536 + (output width - 1) / 2) / (output width - 1) = 262144. step must be in range [0, "
       "262143], which means the scale factor should be greater than or equal to 0.25.\n"},
      {"5000 rows to 10", with([](Call& c) { c.height = 5000, c.out_h = 10; }),
       qxrtErrorInvalidResizerParam, "resize h scale is invalid, ROI height = 5000"},
      {"5000 rows to 4000", with([](Call& c) { c.height = 5000, c.out_h = 4000; }),
       qxrtErrorInvalidRoi,
       "resize ROI height and width can not exceed 4096, but receive 5000x400\n"},
      {"image width 4097", with([](Call& c) { c.image_w = 4097; }), qxrtErrorInvalidResizerParam,
       "resize image width can not exceed 4096, but 4097\n"},
      {"output height", with([](Call& c) { c.out_h = 0xFFFFF800; }), qxrtErrorInvalidResizerParam,
       "resize output height 4294965248 is too large\n"},
      {"no row block fits",
       with([](Call& c) { c.width = 4096, c.out_w = 1000000, c.pitch = 1000000; }),
       qxrtErrorForDeveloper,
       "resize ROI 300x4096@(100x200) from image 1080x1920(1920) code gen failed!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.call), c.code);
    EXPECT_EQ(stream_.count, 0u);
    EXPECT_NE(err_.find(c.line), std::string::npos) << err_;
    EXPECT_NE(err_.find("[QXRT ERROR]"), std::string::npos) << err_;
    EXPECT_TRUE(qxrt_test::Matches(err_, qxrt_test::ReportPattern("qxrtError[A-Za-z]+"))) << err_;
  }
}

// Under Q6 the column unit is 16, so the same 416 columns take 26 units and the 224 pitch takes
// 14.
TEST_F(IsaGenR31ImageResize, SixteenColumnBlocksOffR31) {
  ASSERT_EQ(ConfigureMarch(QXRT_MARCH_Q6), qxrtSuccess);
  ASSERT_EQ(Run({}), qxrtSuccess);
  ASSERT_EQ(GroupNames(groups_), "fetch resize store");
  EXPECT_EQ(RefReadR31Field(groups_[0].words[3], 18, 2) + 1, 26u);  // 416 / 16 blocks
  EXPECT_EQ(RefReadR31Field(groups_[0].words[3], 18, 5), 15u);
  const auto store = ReadTransfer(groups_[2]);
  EXPECT_EQ(store.f18[0], 14u);
  EXPECT_EQ(store.f20[2], 14u * 8);
  EXPECT_EQ(store.f21[0], 8u * 14);
  const ResizePass pass = Passes()[0];
  EXPECT_EQ(pass.dst.count, 14u * 112);
  EXPECT_EQ(pass.dst.block % 16, 0u);
}

}  // namespace
