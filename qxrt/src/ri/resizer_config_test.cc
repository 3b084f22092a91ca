// Resizer configuration: fill, pull-back, validation, second layout.
#include "ri/funccall.h"
#include "ri/ri_config.h"
#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStderr;

// Index into qxrt_ri_table that the fixture claims and releases.
constexpr uint32_t kId = 3;

// A valid first-march configuration: 64 x 64 Y image, 32 x 64 output.
qxrt_resizer_config_t Valid() {
  // With dest 32 at step 256, the reach from row 0 ends at row 31, so bottom 31 passes the
  // bottom-reach test (1 group against 2).
  qxrt_resizer_config_t c = {};
  c.y_addr = 0x1000;
  c.resizer_img_height = 64;
  c.resizer_img_width = 64;
  c.img_stride = 64;
  c.roi_bottom = 31;
  c.roi_right = 63;
  c.step_h = 256;
  c.step_w = 256;
  c.dest_height = 32;
  c.dest_width = 64;
  return c;
}

// Runs fn while capturing stderr, and returns both its status and everything it logged.
template <typename Fn>
std::pair<enumqxrtError, std::string> Capture(Fn fn) {
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = fn(); });
  return {status, err};
}

TEST(RiRecordsResizer, FirstMarchValidation) {
  const qxrt_resizer_config_t valid = Valid();
  EXPECT_EQ(qxrtInternalValidateResizerConfig(&valid, QXRT_MARCH_Q5), qxrtSuccess);
  struct Case {
    const char* what;
    void (*edit)(qxrt_resizer_config_t&);
    std::string message;
    std::string function;
  };
  // Each case edits a fresh Valid() and is validated under Q5A. The expected function name is
  // matched in the log's "in <function> from" text.
  const std::vector<Case> cases = {
      {"top 3", [](auto& c) { c.roi_top = 3; }, "Resizer config ROI top should be even \n, but 3\n",
       "ResizerConfigCheckEven"},
      {"UV bottom 10",
       [](auto& c) {
         // A UV address switches on the odd-bottom rule, so bottom 10 now fails.
         c.uv_addr = 0x2000;
         c.roi_bottom = 10;
         c.roi_right = 63;
       },
       "Resizer config ROI bottom should be odd in YUV mode, but 10\n", "ResizerConfigCheckOdd"},
      {"dest width 40", [](auto& c) { c.dest_width = 40; },
       "Resizer config dest width should be a multiple of 16, but 40\n",
       "ResizerConfigCheckAlignment"},
      {"256 x 256",
       [](auto& c) {
         // The tiled size is 16 * 128 * 32 = 65536, over the limit.
         c.dest_width = 256;
         c.dest_height = 256;
       },
       "Resizer config dest height * dest width should be no greater than \n 18432, but 65536\n",
       "ResizerConfigCheckNoGreaterThan"},
      {"negative right",
       [](auto& c) {
         // Both corners are inside the -256 range and left ≤ right, so only the overlap check
         // catches this.
         c.roi_left = -10;
         c.roi_right = -5;
       },
       "Resizer config ROI right should be no less than the left bound of image 0, but -5\n",
       "ResizerConfigCheckNoLessThan"},
      {"subpixel", [](auto& c) { c.roi_top_subpixel = 8; },
       "Vostrelli/Vostrelli2 doest not support ROI top subpixel, but 8\n",
       "qxrtInternalValidateQ5Q5AResizerConfig"},
      {"step h 0", [](auto& c) { c.step_h = 0; },
       "Resizer config step h should be positive, but 0\n", "ResizerConfigCheckPostive"},
      {"pad 2", [](auto& c) { c.nearest_padding = 2; },
       "Resizer config pad setting should be bool (0 or 1), but 2\n",
       "qxrtInternalValidateCommonResizerConfig"},
      {"bottom reach",
       [](auto& c) {
         // The bottom-reach case: g = 32 and r = 100 give 2 < 4, with a reported minimum of 31.
         c.resizer_img_height = 128;
         c.roi_bottom = 100;
       },
       "The value of bottom 100 is too much more than the minimum required bottom 31\n",
       "qxrtInternalValidateQ5Q5AResizerConfig"},
  };
  // The step h 0 case fails in the common checks before the Q5 maximum is reached, and pad 2 is
  // reported under the common function because __func__ is passed.
  for (const Case& c : cases) {
    qxrt_resizer_config_t config = Valid();
    c.edit(config);
    auto [status, err] =
        Capture([&] { return qxrtInternalValidateResizerConfig(&config, QXRT_MARCH_Q5A); });
    EXPECT_EQ(status, qxrtErrorInvalidResizerParam) << c.what;
    EXPECT_TRUE(HasError(err, c.message)) << c.what << ": " << err;
    EXPECT_NE(err.find("in " + c.function + " from"), std::string::npos) << c.what << ": " << err;
  }
  qxrt_resizer_config_t tall = Valid();
  // A 256-row output at step 256 reaches row 255, so bottom 255 on a 512-row image passes (9
  // groups against 8).
  tall.resizer_img_height = 512;
  tall.roi_bottom = 255;
  tall.dest_height = 256;
  EXPECT_EQ(qxrtInternalValidateResizerConfig(&tall, QXRT_MARCH_Q5), qxrtSuccess);
  // Other marches only get the common checks.
  qxrt_resizer_config_t odd_top = Valid();
  odd_top.roi_top = 3;
  EXPECT_EQ(qxrtInternalValidateResizerConfig(&odd_top, QXRT_MARCH_R31), qxrtSuccess);
}

// Covers the step limit at 511 and 512, the march check taking precedence, a zero multiple
// returning a developer error with no log, and negative aligned values.
TEST(RiRecordsResizer, StepsAndAlignmentHelper) {
  auto [status, err] =
      Capture([] { return qxrtInternalValidateResizerStepForMarch(512, QXRT_MARCH_Q5); });
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "resizer step overflow, 512 > 511\n"));
  EXPECT_EQ(qxrtInternalValidateResizerStepForMarch(512, QXRT_MARCH_R31), qxrtErrorIllegalMARCH);
  EXPECT_EQ(qxrtInternalValidateResizerStepForMarch(511, QXRT_MARCH_Q5A), qxrtSuccess);
  std::tie(status, err) = Capture([] { return ResizerConfigCheckAlignment(5, 0, "x"); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ResizerConfigCheckAlignment(-32, 16, "x"), qxrtSuccess);
}

// Builds a model whose single input is fed by the resizer, and bound input info for a 480 x 640
// image with a 32 x 64 ROI at row 100, column 200.
class RiRecordsResizerModel : public ::testing::Test {
 protected:
  // A resizer input of valid 32 x 64 x C, the call's output window 64 x 32.
  void Build(uint32_t channels, uint32_t h = 32, uint32_t flags = 0,
             const std::string& march = "Q5 ", std::array<int32_t, 4> window = {0, 0, 64, 32}) {
    qb::Feature in = MakeFeature("img", 1, {1, h, 64, 16}, {1, h, 64, channels}, 1);
    in.flags = flags;
    qb::Model m = MakeModel({in}, 1);
    m.segments[0].calls[0].roi_flag = 1;
    // Window order is x0, y0, x1, y1, so the default gives a 32 x 64 output.
    m.segments[0].calls[0].window = window;
    l_ = LoadModel(m, march);
    Claim(kId, l_.model);
    info_.input_source = QXRT_INPUT_SOURCE_RESIZER;
    info_.y_ptr = 0x10000;
    info_.img_height = 480;
    info_.img_width = 640;
    info_.img_stride = 640;
    info_.roi.start_h = 100;
    info_.roi.start_w = 200;
    info_.roi.size_h = 32;
    info_.roi.size_w = 64;
  }
  std::pair<enumqxrtError, std::string> Fill(qxrt_resizer_config_t* out,
                                             uint32_t march = QXRT_MARCH_Q5) {
    // Binds info_ again on every call, so edits made to info_ between Fill calls take effect.
    EXPECT_EQ(qxrtInternalRiBindInputInfo(kId, &info_, 1), qxrtSuccess);
    return Capture([&] { return qxrtInternalFillResizerConfig(out, ri(), l_.Stored(), march); });
  }
  void TearDown() override {
    if (qxrt_ri_table[kId].in_use != 0) Release(kId);
    if (l_.qxm != 0) {
      EXPECT_EQ(qxrtOffloadQXM(l_.qxm), qxrtSuccess);
    }
  }
  const qxrt_ri_record_t* ri() { return &qxrt_ri_table[kId]; }
  Loaded l_;
  qxrt_ri_input_info_t info_ = {};
};

// Step (31 * 256 + 15) / 31 = 256, bottom 100 + 31 = 131, and right 200 + 63 = 263.
TEST_F(RiRecordsResizerModel, FillsFromTheBoundInfoAndTheWindow) {
  Build(1);
  qxrt_resizer_config_t c = {};
  auto [status, err] = Fill(&c);
  ASSERT_EQ(status, qxrtSuccess) << err;
  EXPECT_EQ(c.y_addr, 0x10000u);
  EXPECT_EQ(c.uv_addr, 0u);
  EXPECT_EQ(c.resizer_img_height, 480);
  EXPECT_EQ(c.img_stride, 640);
  EXPECT_EQ(c.step_h, 256);
  EXPECT_EQ(c.step_w, 256);
  EXPECT_EQ(c.roi_top, 100);
  EXPECT_EQ(c.roi_bottom, 131);
  EXPECT_EQ(c.roi_left, 200);
  EXPECT_EQ(c.roi_right, 263);
  EXPECT_EQ(c.dest_height, 32);
  EXPECT_EQ(c.dest_width, 64);
}

// Each failure comes from a different stage: the even-top check, narrowing of the ROI top,
// narrowing of the stride, and the step limit. The final memcmp shows c was never written.
TEST_F(RiRecordsResizerModel, FillFailuresLeaveTheConfigurationAlone) {
  Build(1);
  const qxrt_resizer_config_t before = Valid();
  qxrt_resizer_config_t c = before;
  info_.roi.start_h = 3;
  auto [status, err] = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "Resizer config ROI top should be even \n, but 3\n"));
  // 65636 would read as 100 in 16 bits.
  info_.roi.start_h = 65636;
  std::tie(status, err) = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err,
                       "Resizer config ROI top should be between \n -32768(inclusive) and \n "
                       "32767(inclusive), but 65636\n"));
  info_.roi.start_h = 100;
  info_.img_stride = 70000;
  std::tie(status, err) = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "image stride should be between \n 0(inclusive) and \n 65535"));
  info_.img_stride = 640;
  info_.roi.size_h = 64;  // step (63 x 256 + 15) / 31 = 520
  std::tie(status, err) = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "resizer step overflow, 520 > 511\n"));
  EXPECT_EQ(memcmp(&c, &before, sizeof(c)), 0);
}

TEST_F(RiRecordsResizerModel, StepModeSubpixelIsRefused) {
  // Step 33 x 256 / 32 = 264; window row 1 starts at 100 x 256 + 264.
  Build(1, 32, 1u << 7, "Q5 ", {0, 1, 64, 33});
  info_.roi.size_h = 33;
  qxrt_resizer_config_t c = {};
  auto [status, err] = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "Vostrelli/Vostrelli2 doest not support ROI top subpixel, but 8\n"))
      << err;
}

// Model height 1 without step mode makes the end-to-end step 0.
TEST_F(RiRecordsResizerModel, HeightOneWithoutStepModeHasStepZero) {
  Build(1, 1);
  qxrt_resizer_config_t c = {};
  auto [status, err] = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "Resizer config step h should be positive, but 0\n")) << err;
}

// Three channels keep the Y plane (odd count) and also require UV. Once UV is given, the bottom is
// made odd.
TEST_F(RiRecordsResizerModel, UvPlaneIsRequiredForColour) {
  Build(3);
  qxrt_resizer_config_t c = {};
  auto [status, err] = Fill(&c);
  EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err, "The input requires image UV, but UV address is NULL\n"));
  info_.uv_ptr = 0x40000;
  std::tie(status, err) = Fill(&c);
  ASSERT_EQ(status, qxrtSuccess) << err;
  EXPECT_EQ(c.y_addr, 0x10000u);
  EXPECT_EQ(c.uv_addr, 0x40000u);
  EXPECT_EQ(c.roi_bottom % 2, 1);
}

// The first pass has no UV, so right goes to 0. The second has UV, so right stops at 1, to stay
// odd. The ROI width and the Y address are unchanged in both.
TEST_F(RiRecordsResizerModel, PullsARegionLeftOfTheImageBack) {
  Build(1);
  for (uint64_t uv : {0ull, 0x2000ull}) {
    qxrt_resizer_config_t c = Valid();
    c.uv_addr = uv;
    c.roi_left = -40;
    c.roi_right = -10;
    c.nearest_padding = 1;
    ASSERT_EQ(qxrtInternalAdjustResizerRoiQ5Q5A(&c, l_.model), qxrtSuccess);
    EXPECT_EQ(c.roi_right, uv ? 1 : 0);
    EXPECT_EQ(c.roi_right - c.roi_left, 30);
    EXPECT_EQ(c.y_addr, 0x1000u);
  }
}

// Top 100 lies below the 64-row image, and there is no padding, so the blank placeholder is used.
// The expectations take it as 32 x 32.
TEST_F(RiRecordsResizerModel, RegionOutsideWithoutPaddingReadsTheBlankImage) {
  Build(1);
  const qxrt_qxm_slot_t* slot = qxrtInternalGetQxmSlot(l_.slot());
  ASSERT_NE(slot, nullptr);
  qxrt_resizer_config_t c = Valid();
  c.uv_addr = 0x2000;
  c.roi_top = 100;
  c.roi_bottom = 131;
  c.roi_top_subpixel = 3;
  ASSERT_EQ(qxrtInternalAdjustResizerRoiQ5Q5A(&c, l_.model), qxrtSuccess);
  EXPECT_EQ(c.y_addr, slot->placeholder_luma);
  EXPECT_EQ(c.uv_addr, slot->placeholder_chroma);
  EXPECT_EQ(c.resizer_img_height, 32);
  EXPECT_EQ(c.resizer_img_width, 32);
  EXPECT_EQ(c.img_stride, 32);
  EXPECT_EQ(c.roi_top, 0);
  EXPECT_EQ(c.roi_left, 0);
  EXPECT_EQ(c.roi_top_subpixel, 0);
  EXPECT_EQ(c.step_h, 256);  // ((32 - 1) / 2 + 31 x 256) / 31
  EXPECT_EQ(c.step_w, 126);  // ((64 - 1) / 2 + 31 x 256) / 63
  // (31 * 256 + 255) / 256 = 31. The right edge would reach 32 and is capped to the blank's last
  // column, 31. Both are already odd.
  EXPECT_EQ(c.roi_bottom, 31);
  EXPECT_EQ(c.roi_right, 31);
}

TEST_F(RiRecordsResizerModel, ThirdMarchFunccallHasNoResizer) {
  InChild([this] {
    // The body calls TearDown itself, and l_ is reset afterwards.
    Build(1, 32, 0, "R31");
    qxrt_resizer_config_t c = {};
    auto [status, err] = Fill(&c, QXRT_MARCH_R31);
    EXPECT_EQ(status, qxrtErrorIllegalMARCH);
    EXPECT_TRUE(HasError(err, "R31 does not support resizer")) << err;
    TearDown();
  });
  l_ = {};
}

// ---- Second layout ---------------------------------------------------------------

qxrt_resizer_config_type2_t Valid2() {
  qxrt_resizer_config_type2_t c = {};
  c.y_addr = 0x1000;
  c.resizer_img_height = 64;
  c.resizer_img_width = 64;
  c.img_stride = 64;
  c.roi_bottom = 31;
  c.roi_right = 63;
  // 65536 is one source pixel per output sample in 16.16.
  c.step_h = 65536;
  c.step_w = 65536;
  c.dest_height = 32;
  c.dest_width = 64;
  return c;
}

TEST(RiRecordsResizer, SecondLayoutValidation) {
  const qxrt_resizer_config_type2_t valid = Valid2();
  EXPECT_EQ(qxrtInternalValidateResizerConfigType2(&valid), qxrtSuccess);
  using C = qxrt_resizer_config_type2_t;
  const std::vector<std::pair<void (*)(C&), std::string>> cases = {
      {[](C& c) { c.y_addr = 0x1008; }, "Y address should be a multiple of 16, but 4104\n"},
      {[](C& c) { c.uv_addr = 0x1004; }, "UV address should be a multiple of 16, but 4100\n"},
      {[](C& c) { c.resizer_img_height = 0; },
       "image height should be between \n 1(inclusive) and \n 4096(inclusive), but 0\n"},
      {[](C& c) { c.resizer_img_width = 4097; }, "image width should be between"},
      {[](C& c) { c.img_stride = 68; }, "image stride should be a multiple of 16, but 68\n"},
      {[](C& c) { c.img_stride = 4112; },
       "image stride should be no greater than \n 4096, but 4112\n"},
      {[](C& c) { c.resizer_img_width = 80; },
       "image width should be no greater than image stride 64, but 80\n"},
      {[](C& c) { c.roi_top = 40 * 65536; },
       "ROI top should be no greater than ROI bottom 2031616, but 2621440\n"},
      {[](C& c) { c.roi_left = 64 * 65536; }, "ROI left should be no greater than ROI right"},
      {[](C& c) { c.step_h = 0; }, "step h should be between"},
      {[](C& c) { c.step_w = 262145; }, "step w should be between"},
      {[](C& c) { c.roi_top = 31 * 65536; },
       "Roi height should be between \n 1(inclusive) and \n 67108864(inclusive), but 0\n"},
      {[](C& c) { c.roi_left = 63 * 65536; }, "Roi width should be between"},
      {[](C& c) { c.nearest_padding = 2; }, "pad setting should be bool (0 or 1), but 2\n"},
      {[](C& c) { c.dest_height = 0; }, "dest height should be between"},
      {[](C& c) { c.dest_width = 257; }, "dest width should be between"},
      {[](C& c) { c.dest_width = c.dest_height = 256; },
       "dest_h * dest_w should be between \n 1(inclusive) and \n 18432(inclusive), but 65536\n"},
      {[](C& c) {
         c.resizer_img_height = 512;
         c.roi_bottom = 200;
       },
       "The value of bottom 200 is too much more than the minimum required bottom 31\n"},
  };
  for (const auto& [edit, message] : cases) {
    C config = Valid2();
    edit(config);
    auto [status, err] = Capture([&] { return qxrtInternalValidateResizerConfigType2(&config); });
    EXPECT_EQ(status, qxrtErrorInvalidResizerParam) << message;
    EXPECT_TRUE(HasError(err, message)) << message << ": " << err;
  }
  // Calls the bottom-reach helper directly: bottom 200 exceeds the reach, and bottom 31 fits.
  EXPECT_EQ(qxrtInternalCheckResizerBottomType2(32, 65536, 0, 200, 512),
            qxrtErrorInvalidResizerParam);
  EXPECT_EQ(qxrtInternalCheckResizerBottomType2(32, 65536, 0, 31, 512), qxrtSuccess);
}

TEST(RiRecordsResizer, SecondLayoutPullBack) {
  qxrt_resizer_config_type2_t c = Valid2();
  c.nearest_padding = 1;
  // Top lies ten rows above the image plus half a row, and the bottom lies three rows above it.
  c.roi_top = -10 * 65536 + 0x8000;
  c.roi_bottom = -3;
  ASSERT_EQ(qxrtInternalAdjustResizerRoiType2(&c), qxrtSuccess);
  EXPECT_EQ(c.roi_bottom, 0);
  EXPECT_EQ(c.roi_top, -7 * 65536 + 0x8000);
  c = Valid2();
  c.nearest_padding = 1;
  c.roi_top = 70 * 65536 + 0x100;
  c.roi_bottom = 80;
  ASSERT_EQ(qxrtInternalAdjustResizerRoiType2(&c), qxrtSuccess);
  EXPECT_EQ(c.roi_top, 63 * 65536 + 0x100);
  EXPECT_EQ(c.roi_bottom, 63 + 80 - 70);
  c = Valid2();
  c.roi_bottom = -3;  // without padding nothing moves
  ASSERT_EQ(qxrtInternalAdjustResizerRoiType2(&c), qxrtSuccess);
  EXPECT_EQ(c.roi_bottom, -3);
}

}  // namespace
