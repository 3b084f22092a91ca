/*
 * Tests the R31 FPN resize generator, which appends instruction groups for one region of interest
 * to an instruction stream. The fixture configures the march and owns the stream. Its Run helper
 * calls the generator with a Call record and captures stdout and stderr. On success Run checks the
 * whole stream's group structure and decodes it into named groups, which the tests read back field
 * by field. Cases cover one block, splitting into row blocks, fallbacks that leave the stream as
 * found, refused arguments, negative starts and another march's block sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "core/report.h"
#include "core/test_util.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "isa/testing/r31_groups.h"
#include "isa/testing/stream_check.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::CheckR31Groups;
using qxrt_isa_testing::ConfigureMarch;
using qxrt_isa_testing::DecodeR31Groups;
using qxrt_isa_testing::Extents;
using qxrt_isa_testing::GroupNames;
using qxrt_isa_testing::Pair;
using qxrt_isa_testing::R31Group;
using qxrt_isa_testing::ReadLocation;
using qxrt_isa_testing::ReadResizePass;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::RefReadR31Field;
using qxrt_isa_testing::ResizePass;
using qxrt_isa_testing::StreamWords;

// Converts to 16.16 fixed point, truncating toward zero: Fixed(10.5) is 688128 and Fixed(12.25) is
// 802816.
int32_t Fixed(double v) { return static_cast<int32_t>(v * 65536); }

// One call; the defaults are the region (10.5, 12.25) of 20 x 16 input
// units resized to 7 x 7 x 64 from a 64 x 64 x 64 map in NHCW_2H32W4C.
struct Call {
  int32_t x0 = Fixed(10.5), y0 = Fixed(12.25), width = Fixed(20), height = Fixed(16);
  uint32_t mode = 0, in_offset = 0x1000;
  uint32_t in_h = 64, in_w = 64, in_c = 64, pitch = 64, chans = 64;
  qxrt_layout_type_t layout = NHCW_2H32W4C;
  uint32_t out_offset = 8192, out_h = 7, out_w = 7, out_c = 64;
  uint32_t row_w = 32, row_c = 64;
};

// Each test starts on march R31 with an empty stream; a test may switch the march or log level
// itself.
class IsaGenR31Fpn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ConfigureMarch(QXRT_MARCH_R31), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDynArrayCreate(&stream_, 8, 0), qxrtSuccess);
  }
  void TearDown() override {
    qxrtInternalDynArrayDestroy(&stream_);
    // Restores log level 0 because the fallback test raises it to 1, which would otherwise make
    // later runs print lines.
    qxrt_log_level.store(0);
  }

  enumqxrtError Run(const Call& c) {
    enumqxrtError status = qxrtSuccess;
    // The literals 3 and 1 reach the load and the store as their registers, as OneBlock checks
    // through load.reg and store.reg.
    const auto call = [&] {
      status = qxrt_internal_genFPNResizeInstForOneRoiR31(
          &stream_, c.x0, c.y0, c.width, c.height, 0, c.mode, 3, c.in_offset, Pair(1, c.in_h),
          Pair(c.in_w, c.in_c), Pair(1, c.in_h), Pair(c.pitch, c.chans), c.layout, 1, c.out_offset,
          Pair(1, c.out_h), Pair(c.out_w, c.out_c), Pair(1, c.out_h), Pair(c.row_w, c.row_c));
    };
    out_.clear();
    // Stdout is captured inside the stderr capture, so one call records both streams.
    err_ = vrt_testing::CaptureStderr([&] { out_ = vrt_testing::CaptureStdout(call); });
    // After a failure groups_ keeps the previous decode; only the status, stream count and
    // captured text describe that run.
    if (status == qxrtSuccess) {
      const std::vector<uint64_t> words = StreamWords(stream_);
      EXPECT_TRUE(CheckR31Groups(words));
      groups_ = DecodeR31Groups(words);
    }
    return status;
  }

  qxrt_dyn_array_t stream_ = {};
  std::vector<R31Group> groups_;
  std::string out_, err_;
};

TEST_F(IsaGenR31Fpn, OneBlock) {
  ASSERT_EQ(Run({}), qxrtSuccess);
  // One block gives four groups, load, resize, copy and store, 37 words in all.
  EXPECT_EQ(stream_.count, 37u);
  ASSERT_EQ(GroupNames(groups_), "load resize copy store");

  const auto load = ReadTransfer(groups_[0]);
  EXPECT_EQ(load.chip.count, 128u);
  EXPECT_EQ(load.f18[0], 1u);   // 32 columns in blocks of 32
  EXPECT_EQ(load.f18[1], 16u);  // 64 channels in blocks of 4
  EXPECT_EQ(load.f18[2], 8u);   // rows 12 to 27: 8 row pairs
  EXPECT_EQ(load.address, (0x1000u + 12 * 64 * 64) / 16);
  EXPECT_EQ(load.reg, 3u);

  const ResizePass pass = ReadResizePass(groups_[1]);
  // Each step is the input span over the output count in 16.16: 16/7 × 65536 truncates to 149796,
  // and 20/7 × 65536 truncates to 187245.
  EXPECT_EQ(pass.y_step, 149796);
  EXPECT_EQ(pass.x_step, 187245);
  // Starts are relative to the loaded window. The window begins at row 12, so the y start is 0.25
  // (16384). Columns begin at 0, so the x start keeps the full 10.5.
  EXPECT_EQ(pass.y_start, 16384);
  EXPECT_EQ(pass.x_start, 688128);
  EXPECT_EQ(pass.dst.count, 64u);
  EXPECT_EQ(pass.dst.block, 32u);
  EXPECT_EQ(pass.src.count, 128u);
  EXPECT_EQ(pass.src_ext, (Extents{15, 29, 64}));  // rows 12 to 26, columns 0 to 28
  EXPECT_EQ(pass.dst_ext, (Extents{7, 7, 64}));
  EXPECT_TRUE(pass.fc);  // a two-row layout

  EXPECT_EQ(ReadLocation(groups_[2].words[1]).count, 32u);
  EXPECT_EQ(ReadLocation(groups_[2].words[4]).count, 64u);
  EXPECT_EQ(RefReadR31Field(groups_[2].words[6], 12, 1), 13u);

  const auto store = ReadTransfer(groups_[3]);
  EXPECT_EQ(store.chip.count, 32u);
  // The store writes at the output offset, counted in 16-byte units.
  EXPECT_EQ(store.address, 8192u / 16);
  EXPECT_EQ(store.reg, 1u);
}

TEST_F(IsaGenR31Fpn, ThreeBlocks) {
  Call c;
  c.x0 = Fixed(3.5), c.y0 = Fixed(2.25), c.width = Fixed(200), c.height = Fixed(180);
  c.in_h = c.in_w = c.in_c = c.pitch = c.chans = 256;
  c.out_h = c.out_w = 100, c.out_c = 256, c.out_offset = 0;
  c.row_w = 112, c.row_c = 256;
  ASSERT_EQ(Run(c), qxrtSuccess);
  // Each of the three row blocks repeats the 37-word pattern.
  EXPECT_EQ(stream_.count, 3 * 37u);
  std::vector<const R31Group*> resizes, stores;
  for (const R31Group& g : groups_) {
    if (g.name == "resize") resizes.push_back(&g);
    if (g.name == "store") stores.push_back(&g);
  }
  ASSERT_EQ(resizes.size(), 3u);
  const uint32_t rows[] = {44, 44, 12};
  // The expected values follow from a y step of 117964, which is 180/100 in 16.16 truncated. Block
  // 1 starts at 147456 + 44 × 117964 = 5337872, which is 94992 above row 80. Block 2 starts 88
  // rows in, at 42528 above row 160.
  const int32_t starts[] = {16384, 94992, 42528};  // 0.25, 1.449, 0.649
  for (int i = 0; i < 3; ++i) {
    const ResizePass pass = ReadResizePass(*resizes[i]);
    EXPECT_EQ(pass.dst_ext.x, rows[i]) << i;
    EXPECT_EQ(pass.y_start, starts[i]) << i;
    // Each block's store lands 44 output rows later, and one row is row_w × row_c = 112 × 256 =
    // 28672 bytes.
    EXPECT_EQ(ReadTransfer(*stores[i]).address, i * 44u * 28672 / 16) << i;
  }
}

TEST_F(IsaGenR31Fpn, FallbacksLeaveTheStreamAsFound) {
  // The nop gives the stream one word, so a count of 1 after each case shows that the failure left
  // the stream at its entry length.
  ASSERT_EQ(qxrt_internal_genR31NopInst(&stream_), qxrtSuccess);
  ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 64), qxrtSuccess);
  struct Case {
    const char* what;
    Call call;
    const char* line;
  };
  auto with = [](auto change) {
    Call c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"rows never fit", with([](Call& c) {
         c.in_w = c.pitch = 4096, c.chans = c.in_c = 8192, c.width = Fixed(4000);
       }),
       "OPU SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
      {"x step 300.0", with([](Call& c) { c.width = Fixed(300), c.out_w = 1; }),
       "RoiResize step absolute value too large.\n"},
      {"start -600.0", with([](Call& c) { c.x0 = Fixed(-600); }), ""},
  };
  // Each case runs at log levels 0 and 1. No case writes to stderr, and stdout carries the case's
  // line only at level 1.
  for (const int level : {0, 1}) {
    qxrt_log_level.store(level);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at log level " + std::to_string(level));
      EXPECT_EQ(Run(c.call), qxrtErrorInvalidRoi);
      EXPECT_EQ(stream_.count, 1u);
      EXPECT_EQ(err_, "");
      if (level == 0 || c.line[0] == '\0') {
        EXPECT_EQ(out_, "");
      } else {
        EXPECT_NE(out_.find(c.line), std::string::npos) << out_;
      }
    }
  }
}

TEST_F(IsaGenR31Fpn, RefusedArguments) {
  Call c;
  c.layout = static_cast<qxrt_layout_type_t>(301);
  EXPECT_EQ(Run(c), qxrtErrorIllegalLayout);
  EXPECT_TRUE(qxrt_test::Matches(err_, qxrt_test::ReportPattern("qxrtErrorIllegalLayout")));
  const auto zero_width = [](Call& k) { k.out_w = 0; };
  const auto zero_height = [](Call& k) { k.out_h = 0; };
  const auto wide = [](Call& k) { k.out_w = 4097; };
  const auto channels = [](Call& k) { k.out_c = 8193; };
  // Unary plus turns each capture-less lambda into a function pointer, so the four share one
  // element type. Each out-of-range output size is refused before any word is appended.
  for (void (*change)(Call&) : {+zero_width, +zero_height, +wide, +channels}) {
    Call bad;
    change(bad);
    EXPECT_EQ(Run(bad), qxrtErrorIllegalCPUOperator);
    EXPECT_TRUE(qxrt_test::Matches(err_, qxrt_test::ReportPattern("qxrtErrorIllegalCPUOperator")));
    EXPECT_EQ(stream_.count, 0u);
  }
}

TEST_F(IsaGenR31Fpn, NegativeStartsClampTheWindowAtZero) {
  Call c;
  c.x0 = -19005;  // -0.29
  c.y0 = -19005;
  ASSERT_EQ(Run(c), qxrtSuccess);
  ASSERT_EQ(GroupNames(groups_), "load resize copy store");
  EXPECT_EQ(ReadTransfer(groups_[0]).address, 0x1000u / 16);  // row 0, column 0
  const ResizePass pass = ReadResizePass(groups_[1]);
  // With the window clamped at zero, the negative offsets pass unchanged into the resize pass.
  EXPECT_EQ(pass.x_start, -19005);
  EXPECT_EQ(pass.y_start, -19005);
}

TEST_F(IsaGenR31Fpn, SixteenBlockGranulesOffR31) {
  // The same default call on march Q6 gives twice OneBlock's load count (256 against 128) and half
  // its resize destination block (16 against 32).
  ASSERT_EQ(ConfigureMarch(QXRT_MARCH_Q6), qxrtSuccess);
  ASSERT_EQ(Run({}), qxrtSuccess);
  ASSERT_EQ(GroupNames(groups_), "load resize copy store");
  EXPECT_EQ(ReadTransfer(groups_[0]).chip.count, 256u);  // 128-byte blocks
  EXPECT_EQ(ReadResizePass(groups_[1]).dst.block, 16u);
}

}  // namespace
