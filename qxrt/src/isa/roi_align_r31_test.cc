/*
 * Tests the R31 ROI-align generator by running one call on a fresh stream, decoding the emitted
 * words into named groups and checking the group order and the fields each group carries. SetUp
 * configures march R31 and creates the 8-byte-element stream; TearDown destroys it and resets the
 * log level to 0. Run wraps every call: it empties the stream unless asked to keep it, presets the
 * done counter to a sentinel, and captures stdout and stderr. On success it checks the stream and
 * decodes the groups, and on failure it checks that the sentinel is untouched. The cases cover
 * pyramid levels, start offsets and step modes, quiet fallbacks, refused parameters and another
 * march.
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
using qxrt_isa_testing::ReadExtents;
using qxrt_isa_testing::ReadLocation;
using qxrt_isa_testing::ReadResizePass;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::RefReadR31Field;
using qxrt_isa_testing::ResizePass;
using qxrt_isa_testing::StreamWords;

// One call; the defaults are the region (320, 384)-(960, 896) in quarter
// pixels of a 64 x 64 x 256 map at stride 8, pooled to 7 x 7 x 256 at
// level 0.
struct Call {
  int32_t x_lo = 320, y_lo = 384, x_hi = 960, y_hi = 896;
  // Every test starts from these defaults and changes only the fields under study, so a failing
  // case points at one parameter.
  uint32_t e = 2, f = 8, cap = 0;
  int32_t level = 0;
  uint32_t mode = 0, sy0 = 8, sx0 = 8, step_mode = 0;
  uint32_t map_h = 64, map_w = 64, map_c = 256, map_row = 64, map_cs = 256;
  uint32_t out_h = 7, out_w = 7, out_c = 256, ha = 8, wa = 16, ca = 256;
};

class IsaGenR31RoiAlign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ConfigureMarch(QXRT_MARCH_R31), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDynArrayCreate(&stream_, 8, 0), qxrtSuccess);
  }
  void TearDown() override {
    qxrtInternalDynArrayDestroy(&stream_);
    qxrt_log_level.store(0);
  }

  // Runs c on an empty stream, or after the words there with keep.
  enumqxrtError Run(const Call& c, bool keep = false) {
    // Reserving zero empties the stream, so the word count and the decoded groups come from this
    // call alone.
    if (!keep) {
      EXPECT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    }
    // The value 77 is a sentinel: success must overwrite it with 0, and any failure must leave it
    // as it was.
    done_ = 77;
    enumqxrtError status = qxrtSuccess;
    const auto call = [&] {
      // The literals 5, 3, 0x1000, 1 and 8192 stay fixed in every call made through Run.
      status = qxrt_internal_genRoiAlignInstForOneRoiR31(
          &stream_, c.x_lo, c.y_lo, c.x_hi, c.y_hi, c.e, c.f, c.cap, c.level, c.mode, c.sy0, c.sx0,
          c.step_mode, 5, 3, 0x1000, Pair(1, c.map_h), Pair(c.map_w, c.map_c), Pair(1, c.map_h),
          Pair(c.map_row, c.map_cs), 1, 8192, Pair(1, c.out_h), Pair(c.out_w, c.out_c),
          Pair(1, c.ha), Pair(c.wa, c.ca), &done_);
    };
    // Stdout is captured inside the stderr capture so both streams are kept: log lines land in
    // out_, reports in err_.
    err_ = vrt_testing::CaptureStderr([&] { out_ = vrt_testing::CaptureStdout(call); });
    // Cleared before decoding so a failed run never leaves the previous run's groups behind.
    groups_.clear();
    if (status == qxrtSuccess) {
      EXPECT_EQ(done_, 0u);
      const std::vector<uint64_t> words = StreamWords(stream_);
      EXPECT_TRUE(CheckR31Groups(words));
      groups_ = DecodeR31Groups(words);
    } else {
      EXPECT_EQ(done_, 77u);
    }
    return status;
  }

  qxrt_dyn_array_t stream_ = {};
  uint64_t done_ = 0;
  std::vector<R31Group> groups_;
  std::string out_, err_;
};

// Steps here are scaled by 8 x 256, so 174080 is 85 x 2048 and 217088 is 106 x 2048.
TEST_F(IsaGenR31RoiAlign, LevelZero) {
  ASSERT_EQ(Run({}), qxrtSuccess);
  EXPECT_EQ(stream_.count, 37u);
  ASSERT_EQ(GroupNames(groups_), "load resize copy store");

  const auto load = ReadTransfer(groups_[0]);
  EXPECT_EQ(load.chip.count, 396u);
  EXPECT_EQ(load.f18[0], 11u);  // column pairs
  EXPECT_EQ(load.f18[1], 4u);   // channel groups of 64
  EXPECT_EQ(load.f18[2], 9u);   // row pairs
  EXPECT_EQ(load.address, 12624u);
  EXPECT_EQ(load.reg, 3u);

  const ResizePass pass = ReadResizePass(groups_[1]);
  EXPECT_EQ(pass.src_ext, (Extents{17, 21, 256}));
  EXPECT_EQ(pass.dst_ext, (Extents{7, 7, 256}));
  EXPECT_EQ(pass.x_start, 0);
  EXPECT_EQ(pass.y_start, 0);
  EXPECT_EQ(pass.y_step, 174080);  // dy 85
  EXPECT_EQ(pass.x_step, 217088);  // dx 106
  EXPECT_EQ(pass.dst.block, 32u);
  EXPECT_EQ(pass.dst.count, 64u);
  // The resize reads the same 396 units that the load fills.
  EXPECT_EQ(pass.src.count, 396u);

  EXPECT_EQ(ReadLocation(groups_[2].words[4]).count, 64u);
  EXPECT_EQ(ReadLocation(groups_[2].words[1]).count, 128u);
  EXPECT_EQ(RefReadR31Field(groups_[2].words[6], 12, 1), 15u);

  const auto store = ReadTransfer(groups_[3]);
  EXPECT_EQ(store.chip.count, 128u);
  EXPECT_EQ(store.chip.block, 0u);
  EXPECT_EQ(store.address, 512u);
  EXPECT_EQ(store.f20[2], 2048u);
  EXPECT_EQ(store.f20[0], 1u);
  EXPECT_EQ(store.f20[1], 1u);
  EXPECT_EQ(store.f18[0], 1u);   // Wa / 16
  EXPECT_EQ(store.f18[1], 32u);  // Ca / 8
  EXPECT_EQ(store.f18[2], 4u);   // Ha / 2
}

// Each extra level adds one pool group. Negative levels with cap 0 give exactly the level-2
// stream. Level -1 with cap 1 matches level 1, including its steps and its 14 x 14 resize output.
TEST_F(IsaGenR31RoiAlign, Levels) {
  struct Case {
    int32_t level;
    uint32_t cap;
    const char* groups;
    int32_t y_step, x_step;
  };
  const Case cases[] = {
      {1, 0, "load resize copy pool store", 79872, 100352},
      {2, 0, "load resize copy pool pool store", 0, 0},
      {-1, 0, "load resize copy pool pool store", 0, 0},
      {-2, 0, "load resize copy pool pool store", 0, 0},
      {-1, 1, "load resize copy pool store", 79872, 100352},
  };
  std::vector<uint64_t> level_two;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " cap " + std::to_string(c.cap));
    Call call;
    call.level = c.level;
    call.cap = c.cap;
    ASSERT_EQ(Run(call), qxrtSuccess);
    EXPECT_EQ(GroupNames(groups_), c.groups);
    const ResizePass pass = ReadResizePass(groups_[1]);
    // A zero y_step in a case means its steps and extents are not checked.
    if (c.y_step != 0) {
      EXPECT_EQ(pass.y_step, c.y_step);
      EXPECT_EQ(pass.x_step, c.x_step);
      EXPECT_EQ(pass.dst_ext, (Extents{14, 14, 256}));
    }
    // This relies on the level-2 case coming before the negative cases in the array.
    if (c.level == 2) level_two = StreamWords(stream_);
    if (c.level < 0 && c.cap == 0) {
      EXPECT_EQ(StreamWords(stream_), level_two);
    }
  }
  // The pooling passes go back and forth and end in the output layout.
  Call call;
  call.level = 2;
  ASSERT_EQ(Run(call), qxrtSuccess);
  ASSERT_EQ(groups_.size(), 6u);
  const auto first = groups_[3].words;
  const auto second = groups_[4].words;
  EXPECT_EQ(ReadLocation(first[4]).block, 0u);  // reads the copy at {0, 0}
  // The first pool writes to the block the resize wrote to.
  EXPECT_EQ(ReadLocation(first[1]).block, ReadLocation(groups_[1].words[1]).block);
  // Each pool pass halves height and width: 28 to 14 to 7.
  EXPECT_EQ(ReadExtents(first[5]), (Extents{28, 28, 256}));
  EXPECT_EQ(ReadExtents(first[2]), (Extents{14, 14, 256}));
  EXPECT_EQ(ReadExtents(second[2]), (Extents{7, 7, 256}));
  EXPECT_EQ(ReadLocation(second[1]).block, 0u);
  // 8 x 16 x 256 / 256 is 128.
  EXPECT_EQ(ReadLocation(second[1]).count, 8u * 16 * 256 / 256);  // Ha x Wa x Ca
  EXPECT_EQ(RefReadR31Field(second[8], 14, 2), 1u);               // mode 0
  EXPECT_EQ(RefReadR31Field(second[8], 14, 3), 1u);
  EXPECT_EQ(ReadTransfer(groups_[5]).chip.block, 0u);
}

// x_lo and y_lo move by 10 and 22 quarter pixels, so the starts are 10 x 2048 = 20480 and 22 x
// 2048 = 45056.
TEST_F(IsaGenR31RoiAlign, StartsAndStepModes) {
  Call c;
  c.x_lo = 330, c.y_lo = 406;
  ASSERT_EQ(Run(c), qxrtSuccess);
  ResizePass pass = ReadResizePass(groups_[1]);
  EXPECT_EQ(pass.x_start, 20480);
  EXPECT_EQ(pass.y_start, 45056);

  Call s;
  s.step_mode = 1;
  ASSERT_EQ(Run(s), qxrtSuccess);
  pass = ReadResizePass(groups_[1]);
  // Step mode 1 gives 77 and 96 where mode 0 gives 85 and 106.
  EXPECT_EQ(pass.y_step, 77 * 8 * 256);
  EXPECT_EQ(pass.x_step, 96 * 8 * 256);
  EXPECT_EQ(ReadTransfer(groups_[0]).f18[0], 10u);  // a window of 20 columns
  EXPECT_FALSE(pass.ff);
  // Only the step mode changes between these runs, and the ff flag becomes set at mode 3.
  s.step_mode = 3;
  ASSERT_EQ(Run(s), qxrtSuccess);
  EXPECT_TRUE(ReadResizePass(groups_[1]).ff);

  Call m;
  m.mode = 1;
  m.level = 1;
  ASSERT_EQ(Run(m), qxrtSuccess);
  const auto pool = groups_[3].words;
  EXPECT_EQ(RefReadR31Field(pool[7], 17, 1), 0x80u);  // -128
  // In Levels with mode 0 the same field reads 1.
  EXPECT_EQ(RefReadR31Field(pool[8], 14, 2), 0u);
}

// Every case must return qxrtErrorInvalidRoi and leave only the preceding nop, with nothing on
// stderr. A case's line goes to stdout only at log level 1; at level 0 every case is silent.
TEST_F(IsaGenR31RoiAlign, Fallbacks) {
  struct Case {
    const char* what;
    void (*change)(Call&);
    const char* line;
  };
  const Case cases[] = {
      {"start beyond", [](Call& c) { c.x_lo = 3200, c.x_hi = 3400; },
       "Encounter exceeding start point (100.000, 12.000, 106.250, 28.000), feature h/w=64,64, "
       "jit failed!.\n"},
      {"sram too small",
       [](Call& c) {
         // Maps this large make the SRAM check refuse the ROI.
         c.map_h = c.map_w = c.map_row = 256;
         c.map_c = c.map_cs = c.out_c = c.ca = 4096;
         c.x_lo = c.y_lo = 0, c.x_hi = c.y_hi = 8160;
       },
       "OPU SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
      {"x_lo -8", [](Call& c) { c.x_lo = -8; }, ""},
      {"y_lo -8", [](Call& c) { c.y_lo = -8; }, ""},
      {"reversed", [](Call& c) { c.x_hi = c.x_lo - 1; }, ""},
      {"reversed rows", [](Call& c) { c.y_hi = c.y_lo - 4; }, ""},
      {"level 13", [](Call& c) { c.level = 13; }, ""},
      {"sampled width over 4096", [](Call& c) { c.level = 10; }, ""},
  };
  for (const int level : {0, 1}) {
    qxrt_log_level.store(level);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at log level " + std::to_string(level));
      ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
      // The nop, run with keep, shows that a refused ROI neither adds words nor removes ones
      // already there.
      ASSERT_EQ(qxrt_internal_genR31NopInst(&stream_), qxrtSuccess);
      Call call;
      c.change(call);
      EXPECT_EQ(Run(call, true), qxrtErrorInvalidRoi);
      EXPECT_EQ(stream_.count, 1u);
      EXPECT_EQ(err_, "");
      // Cases with an empty line must stay silent even at log level 1.
      if (level == 0 || c.line[0] == '\0') {
        EXPECT_EQ(out_, "");
      } else {
        EXPECT_NE(out_.find(c.line), std::string::npos) << out_;
      }
    }
  }
}

// Each case must be refused as qxrtErrorIllegalCPUOperator with an empty stream and a report on
// stderr naming that error.
TEST_F(IsaGenR31RoiAlign, RefusedParameters) {
  const struct {
    const char* what;
    void (*change)(Call&);
  } cases[] = {
      {"f 17", [](Call& c) { c.f = 17; }},
      {"sy0 0", [](Call& c) { c.sy0 = 0; }},
      {"sx0 0", [](Call& c) { c.sx0 = 0; }},
      {"shift 31", [](Call& c) { c.e = 28, c.sx0 = 8; }},
      {"output width 4097", [](Call& c) { c.out_w = 4097; }},
      {"channels 8193", [](Call& c) { c.out_c = 8193; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call;
    c.change(call);
    EXPECT_EQ(Run(call), qxrtErrorIllegalCPUOperator);
    EXPECT_EQ(stream_.count, 0u);
    EXPECT_TRUE(qxrt_test::Matches(err_, qxrt_test::ReportPattern("qxrtErrorIllegalCPUOperator")))
        << err_;
  }
  // A direct call that passes zeros where Run passes 5, 0x1000 and 8192, and a null done pointer,
  // must fail as qxrtErrorForDeveloper without emitting words.
  enumqxrtError status = qxrtSuccess;
  const std::string err = vrt_testing::CaptureStderr([&] {
    status = qxrt_internal_genRoiAlignInstForOneRoiR31(
        &stream_, 320, 384, 960, 896, 2, 8, 0, 0, 0, 8, 8, 0, 0, 3, 0, Pair(1, 64), Pair(64, 256),
        Pair(1, 64), Pair(64, 256), 1, 0, Pair(1, 7), Pair(7, 256), Pair(1, 8), Pair(16, 256),
        nullptr);
  });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(stream_.count, 0u);
}

TEST_F(IsaGenR31RoiAlign, NoBudgetOffTheAcceleratorMarches) {
  // With march Q6 configured, the default call is refused as qxrtErrorInvalidRoi and emits
  // nothing.
  ASSERT_EQ(ConfigureMarch(QXRT_MARCH_Q6), qxrtSuccess);
  EXPECT_EQ(Run({}), qxrtErrorInvalidRoi);
  EXPECT_EQ(stream_.count, 0u);
}

}  // namespace
