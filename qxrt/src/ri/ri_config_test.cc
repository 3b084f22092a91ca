// Configuration takeover, output regions, input infos and binding.
#include "ri/ri_config.h"

#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStderr;

// Tests how a run instance takes over its configuration and checks its output regions, and how
// input infos are checked and bound to input slots. StartRegions claims slot kId, runs
// qxrtInternalRiTakeOverConfig and then qxrtInternalRiCheckOutputRegions on the record, and
// returns whatever went to stderr, so each case asserts both the status and the message text. The
// fixture loads one model per test through Load. TearDown releases kId if a test left it claimed
// and offloads the loaded model, so a test may stop at any point. Every test uses the single slot
// kId, so each start after the first in a test is preceded by Release.
constexpr uint32_t kId = 1;

// Builds a current-version config with reserved_word 3. A nonzero region selects the combined form
// and a non-null spaces array the separate form, and the tests below expect exactly one of the two
// to be set.
qxrt_ri_config_t Tagged(uint64_t region, uint32_t size, qxrt_output_tensor_space_t* spaces) {
  qxrt_ri_config_t c = {};
  c.version = QXRT_RI_CONFIG_VERSION;
  c.reserved_word = 3;
  c.output_region = region;
  c.output_region_size = size;
  c.output_spaces = spaces;
  return c;
}

// Claims kId for the model, takes the configuration over and runs the
// region checks; the stderr text is returned through err.
enumqxrtError StartRegions(const Loaded& l, const qxrt_ri_config_t& config, uint32_t batch,
                           std::string* err) {
  // Claim returns the record whose batch_count the region checks multiply each output's size by,
  // so batch_count is set before the checks run.
  qxrt_ri_record_t* ri = Claim(kId, l.model);
  ri->batch_count = batch;
  enumqxrtError status = qxrtSuccess;
  *err = CaptureStderr([&] {
    status = qxrtInternalRiTakeOverConfig(kId, &config);
    // The region check runs only after a successful take-over, so a take-over failure is the
    // status returned.
    if (status == qxrtSuccess) status = qxrtInternalRiCheckOutputRegions(ri);
  });
  return status;
}

// Holds the loaded model in l_ and the last captured stderr in err_ across the steps of one test.
class RiRecordsConfig : public ::testing::Test {
 protected:
  void Load(const qb::Model& model) { l_ = LoadModel(model); }
  void TearDown() override {
    // Releasing only when in_use is set keeps tests that already called Release from releasing
    // twice.
    if (qxrt_ri_table[kId].in_use != 0) Release(kId);
    if (l_.qxm != 0) {
      EXPECT_EQ(qxrtOffloadQXM(l_.qxm), qxrtSuccess);
    }
  }
  qxrt_ri_record_t* ri() { return &qxrt_ri_table[kId]; }
  Loaded l_;
  std::string err_;
};

TEST_F(RiRecordsConfig, CombinedAndSeparateRegionsAreExclusive) {
  Load(MakeModel({DdrInput()}, 3));
  qxrt_output_tensor_space_t spaces[3] = {};
  EXPECT_EQ(StartRegions(l_, Tagged(0x10000, 3 * kOutputBytes, spaces), 1, &err_),
            qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(HasError(err_,
                       "Ri config should set combined output region or separate ones, but "
                       "not both. Combined output region ptr is configured as 0x10000 while"));
  // The message is expected, but no report line naming qxrtErrorIllegalOutputRegion.
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalOutputRegion"), 0u);
  Release(kId);

  EXPECT_EQ(StartRegions(l_, Tagged(0, 0, nullptr), 1, &err_), qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(HasError(err_, "but both are NULL."));
  Release(kId);

  // Too small and both set: the size message comes first.
  EXPECT_EQ(StartRegions(l_, Tagged(0x10000, 10, spaces), 2, &err_), qxrtErrorIllegalOutputRegion);
  // The combined need is the per-batch total of the three outputs, printed as 192, times batch 2,
  // against the 10 bytes given.
  EXPECT_TRUE(
      HasError(err_, "output region is not large enough, need 192 * 2 bytes, given 10 bytes\n"));
  // No exclusivity message follows, so the checks stop after the size failure.
  EXPECT_EQ(err_.find("not both"), std::string::npos);
}

// In the separate form each address must be 16-byte aligned; 0x1008 is printed in decimal as 4104.
TEST_F(RiRecordsConfig, SeparateRegionChecks) {
  Load(MakeModel({DdrInput()}, 2));
  qxrt_output_tensor_space_t spaces[2] = {{0x1008, 64, 0, 0}, {0x2000, 64, 0, 0}};
  EXPECT_EQ(StartRegions(l_, Tagged(0, 0, spaces), 1, &err_), qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(
      HasError(err_, "output[0]'s separate region address should be 16-byte aligned, but 4104"));
  Release(kId);

  // Handle 0 takes the output's own; the caller's array is copied.
  spaces[0].address = 0x1000;
  ASSERT_EQ(StartRegions(l_, Tagged(0, 0, spaces), 1, &err_), qxrtSuccess) << err_;
  // The record keeps its own copy of the array, queued once on free_at_destroy. It fills each zero
  // handle with the output's feature handle, Feature(1) and Feature(2), and leaves the caller's
  // entries at 0.
  EXPECT_NE(ri()->config.output_spaces, spaces);
  EXPECT_EQ(ri()->config.output_spaces[0].feature_handle, l_.Feature(1));
  EXPECT_EQ(ri()->config.output_spaces[1].feature_handle, l_.Feature(2));
  EXPECT_EQ(spaces[0].feature_handle, 0u);
  EXPECT_EQ(ri()->free_at_destroy.count, 1u);
  Release(kId);

  // Listed in reverse: sizes are checked on the matching region and both
  // addresses resolve.
  qxrt_output_tensor_space_t reversed[2] = {{0x3000, 2 * 64, 0, l_.Feature(2)},
                                            {0x4000, 2 * 64 - 1, 0, l_.Feature(1)}};
  // The size message indexes the caller's array: entry 1 gives 127 bytes, one short of 64 * 2 for
  // batch 2.
  EXPECT_EQ(StartRegions(l_, Tagged(0, 0, reversed), 2, &err_), qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(HasError(
      err_, "output[1]'s region is not large enough, need 64 * 2 bytes, given 127 bytes\n"));
  Release(kId);
  reversed[1].size = 128;
  ASSERT_EQ(StartRegions(l_, Tagged(0, 0, reversed), 2, &err_), qxrtSuccess) << err_;
  uint64_t address = 0;
  // Addresses are looked up by output index through the handles. Output 0 is Feature(1), found in
  // entry 1 at 0x4000, and output 1 is found in entry 0 at 0x3000. Index 2 is past the two
  // outputs.
  ASSERT_EQ(qxrtInternalRiGetOutputOpuAddress(&address, 0, kId), qxrtSuccess);
  EXPECT_EQ(address, 0x4000u);
  ASSERT_EQ(qxrtInternalRiGetOutputOpuAddress(&address, 1, kId), qxrtSuccess);
  EXPECT_EQ(address, 0x3000u);
  EXPECT_EQ(qxrtInternalRiGetOutputOpuAddress(&address, 2, kId), qxrtErrorInvalidOutputIndex);
}

// Uses one output of 1 x 1024 x 1024 x 16 = 16777216 bytes per batch and checks both the separate
// and the combined form at batch 257.
TEST_F(RiRecordsConfig, RegionSizesDoNotWrapAt32Bits) {
  qb::Model m = MakeModel({DdrInput()}, 0);
  m.features.push_back(MakeFeature("big", 2, {1, 1024, 1024, 16}, {1, 1024, 1024, 16}));
  m.outputs = {1, 1};
  m.segments[0].outputs = m.outputs;
  Load(m);
  // 257 x 16 MiB wraps to 16 MiB in 32 bits.
  qxrt_output_tensor_space_t spaces[1] = {{0x1000, (1u << 24) + 16, 0, 0}};
  // The given 2^24 + 16 bytes would pass a comparison against a product cut to 32 bits, so this
  // error shows the need is computed wider.
  EXPECT_EQ(StartRegions(l_, Tagged(0, 0, spaces), 257, &err_), qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(HasError(err_, "need 16777216 * 257 bytes"));
  Release(kId);
  EXPECT_EQ(StartRegions(l_, Tagged(0x1000, (1u << 24) + 16, nullptr), 257, &err_),
            qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(HasError(err_, "output region is not large enough, need 16777216 * 257 bytes"));
}

// With 40 outputs the combined region is not split into the record's storage, so output_spaces
// stays null and addresses are computed: output i at batch 2 sits at base + 2 * i * kOutputBytes,
// so output 5 is at base + 10 * kOutputBytes.
TEST_F(RiRecordsConfig, CombinedRegionAddresses) {
  Load(MakeModel({DdrInput()}, 40));
  ASSERT_EQ(StartRegions(l_, Tagged(0x100000, 2 * 40 * kOutputBytes, nullptr), 2, &err_),
            qxrtSuccess)
      << err_;
  EXPECT_EQ(ri()->config.output_spaces, nullptr);
  uint64_t address = 0;
  ASSERT_EQ(qxrtInternalRiGetOutputOpuAddress(&address, 5, kId), qxrtSuccess);
  EXPECT_EQ(address, 0x100000u + 2 * 5 * kOutputBytes);
  ASSERT_EQ(qxrtInternalRiGetOutputOpuAddress(&address, 0, kId), qxrtSuccess);
  EXPECT_EQ(address, 0x100000u);
}

// With three outputs the combined region is split into output_space_storage. Entry i starts at
// base + 2 * i * kOutputBytes, is 2 * kOutputBytes long and carries the handle of feature 1 + i.
// Address lookups then read those entries.
TEST_F(RiRecordsConfig, CombinedRegionOfFewOutputsFillsTheRecordsRegions) {
  Load(MakeModel({DdrInput()}, 3));
  ASSERT_EQ(StartRegions(l_, Tagged(0x100000, 2 * 3 * kOutputBytes, nullptr), 2, &err_),
            qxrtSuccess);
  ASSERT_EQ(ri()->config.output_spaces, ri()->output_space_storage);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ri()->output_space_storage[i].address, 0x100000u + 2 * i * kOutputBytes);
    EXPECT_EQ(ri()->output_space_storage[i].size, 2 * kOutputBytes);
    EXPECT_EQ(ri()->output_space_storage[i].feature_handle, l_.Feature(1 + i));
    uint64_t address = 0;
    ASSERT_EQ(qxrtInternalRiGetOutputOpuAddress(&address, i, kId), qxrtSuccess);
    EXPECT_EQ(address, ri()->output_space_storage[i].address);
  }
}

// The legacy layout written here holds a 32-bit word at byte 0 (kept as reserved_word), the 64-bit
// combined region at 8 and its 32-bit size at 16. It is followed by 32 inline regions of 24 bytes
// from byte 24, each with its address first, filling 24 + 32 * 24 = 792 bytes.
TEST_F(RiRecordsConfig, LegacyConfigurations) {
  Load(MakeModel({DdrInput()}, 40));
  uint8_t legacy[792] = {};
  qxrt::Store<uint32_t>(legacy, 0, 77);
  qxrt::Store<uint64_t>(legacy, 8, 0x200000);
  qxrt::Store<uint32_t>(legacy, 16, 40 * kOutputBytes);
  {
    MallocCounter counter;
    Claim(kId, l_.model)->batch_count = 1;
    const int claimed = counter.mallocs;  // the dynamic-N table
    ASSERT_EQ(qxrtInternalRiTakeOverConfig(kId, reinterpret_cast<qxrt_ri_config_t*>(legacy)),
              qxrtSuccess);
    // Taking over a legacy config that has a combined region allocates nothing beyond the claim,
    // and the version is raised to the current one.
    EXPECT_EQ(counter.mallocs, claimed);
    EXPECT_EQ(ri()->config.version, QXRT_RI_CONFIG_VERSION);
    EXPECT_EQ(ri()->config.reserved_word, 77u);
    EXPECT_EQ(ri()->config.output_region, 0x200000u);
    EXPECT_EQ(ri()->config.output_spaces, nullptr);
    Release(kId);
  }
  // Size 0: 32 inline regions, the outputs beyond them have none.
  qxrt::Store<uint64_t>(legacy, 8, 0);
  qxrt::Store<uint32_t>(legacy, 16, 0);
  // Region i gets address 0x10000 * (i + 1), so region 31 is 0x200000 and outputs 32 to 39 of the
  // 40 are left at address 0.
  for (uint32_t i = 0; i < 32; ++i) qxrt::Store<uint64_t>(legacy, 24 + 24 * i, 0x10000 * (i + 1));
  // Batch 0 is passed, so the failure reported is the missing address of output 32, not a size.
  EXPECT_EQ(StartRegions(l_, *reinterpret_cast<qxrt_ri_config_t*>(legacy), 0, &err_),
            qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(HasError(err_, "output[32]'s separate region address is not set"));
  // The converted array stays on the record after the failure, queued once for release at destroy.
  EXPECT_EQ(ri()->free_at_destroy.count, 1u);
  EXPECT_EQ(ri()->config.output_spaces[31].address, 0x200000u);
  EXPECT_EQ(ri()->config.output_spaces[39].address, 0u);
}

// ---- Input infos --------------------------------------------------------------

TEST_F(RiRecordsConfig, InputInfoChecks) {
  // MakeFeature's last argument is the input source. Source 2, the pyramid input, needs y_ptr and
  // uv_ptr; source 3 is rejected as an invalid source.
  qb::Feature pyramid = MakeFeature("pyr", 1, {1, 8, 32, 16}, {1, 8, 32, 3}, 2);
  qb::Feature odd = MakeFeature("odd", 1, {1, 8, 32, 16}, {1, 8, 32, 3}, 3);
  Load(MakeModel({DdrInput("ddr"), pyramid, odd}, 1));
  const qxrt_feature_handle_t ddr = l_.Feature(0), pyr = l_.Feature(1), bad = l_.Feature(2);

  qxrt_ri_input_info_t info = {};
  info.feature_ptr = 0x1000;
  ASSERT_EQ(qxrtInternalRiCheckInputInfo(&info, ddr, 0), qxrtSuccess);
  EXPECT_EQ(info.img_stride, 4u);  // aligned W
  // A zero stride is filled in: from the aligned width when img_width is 0, and from img_width (7
  // here) otherwise.
  info.img_width = 7;
  info.img_stride = 0;
  ASSERT_EQ(qxrtInternalRiCheckInputInfo(&info, ddr, 0), qxrtSuccess);
  EXPECT_EQ(info.img_stride, 7u);

  struct Case {
    qxrt_ri_input_info_t info;
    qxrt_feature_handle_t input;
    uint8_t multi;
    enumqxrtError expected;
    std::string message;
  };
  // Each case starts from an info with all three pointers set, width 32 and stride 0, and changes
  // one field.
  auto with = [](auto edit) {
    qxrt_ri_input_info_t i = {};
    i.feature_ptr = 0x1000;
    i.y_ptr = 0x2000;
    i.uv_ptr = 0x3000;
    i.img_width = 32;
    edit(i);
    return i;
  };
  // The stride cases appear twice so the prefix and the text are matched separately. With multi 0
  // a short stride is an error; with multi 1 only a warning is printed, though the status is
  // qxrtErrorInvalidConfig either way.
  const std::vector<Case> cases = {
      {with([](auto& i) { i.img_stride = 16; }), ddr, 0, qxrtErrorInvalidConfig, "[QXRT ERROR]"},
      {with([](auto& i) { i.img_stride = 16; }), ddr, 0, qxrtErrorInvalidConfig,
       "input image stride must be not smaller than width, but stride = 16, width = 32!\n"},
      {with([](auto& i) { i.img_stride = 16; }), ddr, 1, qxrtErrorInvalidConfig, "[QXRT WARN]"},
      {with([](auto& i) { i.img_stride = 16; }), ddr, 1, qxrtErrorInvalidConfig,
       "input image stride = 16 is smaller than image width = 32. May cause undefined behavior!\n"},
      {with([](auto& i) { i.feature_ptr = 0; }), ddr, 0, qxrtErrorInvalidConfig,
       "Expect non-null feature_ptr of the input_info for ddr\n"},
      {with([](auto&) {}), bad, 0, qxrtErrorInvalidFeatureHandle,
       "Invalid feature input source 3\n"},
      {with([](auto& i) { i.y_ptr = 0; }), pyr, 0, qxrtErrorInvalidConfig,
       "Expect non-null y_ptr of the input_info for pyr\n"},
      {with([](auto& i) { i.uv_ptr = 0; }), pyr, 0, qxrtErrorInvalidConfig,
       "Expect non-null uv_ptr of the input_info for pyr\n"},
  };
  for (const Case& c : cases) {
    // Works on a copy because the check may write img_stride into its argument.
    qxrt_ri_input_info_t i = c.info;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        CaptureStderr([&] { status = qxrtInternalRiCheckInputInfo(&i, c.input, c.multi); });
    EXPECT_EQ(status, c.expected) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // A pyramid input with all pointers set and stride 64 over width 32 passes.
  info = with([](auto& i) { i.img_stride = 64; });
  EXPECT_EQ(qxrtInternalRiCheckInputInfo(&info, pyr, 0), qxrtSuccess);
}

// With one input of one slot the bind succeeds even though the info's feature_handle is 0. The
// info is copied into bound_input_storage, and input_info_of[0] points there.
TEST_F(RiRecordsConfig, BindingOfOneInputWithOneSlotIgnoresTheHandle) {
  Load(MakeModel({DdrInput()}, 1));
  Claim(kId, l_.model);
  qxrt_ri_input_info_t info = {};
  info.feature_ptr = 0x5000;
  ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, &info, 1), qxrtSuccess);
  ASSERT_NE(ri()->input_info_of, nullptr);
  EXPECT_EQ(ri()->input_info_of[0], ri()->bound_input_storage);
  EXPECT_EQ(ri()->bound_input_storage[0].feature_ptr, 0x5000u);
}

TEST_F(RiRecordsConfig, BindingChecksHandlesAndCounts) {
  // Input a has four slots and b has one, so five infos bind in order; the fifth, with handle 0,
  // does not match b.
  Load(MakeModel({DdrInput("a", 4), DdrInput("b")}, 1));
  Claim(kId, l_.model);
  std::vector<qxrt_ri_input_info_t> infos(5);
  for (int k = 0; k < 4; ++k)
    infos[k].feature_handle = l_.Feature(0), infos[k].feature_ptr = 16 * k;
  infos[4].feature_handle = 0;
  enumqxrtError status = qxrtSuccess;
  std::string err =
      CaptureStderr([&] { status = qxrtInternalRiBindInputInfo(kId, infos.data(), 5); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_TRUE(HasError(err, "input info bind failed! feature handle mismatch.\n"));

  // Three infos for five slots are refused with exactly one report.
  err = CaptureStderr([&] { status = qxrtInternalRiBindInputInfo(kId, infos.data(), 3); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(Reports(err, "qxrtErrorForDeveloper"), 1u);

  infos[4].feature_handle = l_.Feature(1);
  ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos.data(), 5), qxrtSuccess);
  // Input b's slot follows a's four. Slot 3 of a holds the info with feature_ptr 16 * 3 = 48, and
  // input b has no slot 1.
  EXPECT_EQ(ri()->input_info_of[1], ri()->bound_input_storage + 4);
  const qxrt_ri_input_info_t* bound = nullptr;
  ASSERT_EQ(qxrtInternalRiGetBoundInputInfo(&bound, ri(), 0, 3), qxrtSuccess);
  EXPECT_EQ(bound->feature_ptr, 48u);
  err = CaptureStderr([&] { status = qxrtInternalRiGetBoundInputInfo(&bound, ri(), 1, 1); });
  EXPECT_EQ(status, qxrtErrorInvalidInputIndex);
  EXPECT_EQ(Reports(err, "qxrtErrorInvalidInputIndex"), 1u);
}

// Asking for a bound info before any bind is refused as a developer error.
TEST_F(RiRecordsConfig, BoundInfoBeforeBindingIsRefused) {
  Load(MakeModel({DdrInput()}, 1));
  Claim(kId, l_.model);
  const qxrt_ri_input_info_t* bound = nullptr;
  enumqxrtError status = qxrtSuccess;
  const std::string err =
      CaptureStderr([&] { status = qxrtInternalRiGetBoundInputInfo(&bound, ri(), 0, 0); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(Reports(err, "qxrtErrorForDeveloper"), 1u);
}

// Seventeen slots do not fit bound_input_storage, so the first bind allocates a separate block.
// The second bind rewrites that block in place with no new allocation. Release then leaves no
// allocation live that was counted since before the claim.
TEST_F(RiRecordsConfig, SeventeenSlotsUseOneSeparateBlockAcrossBindings) {
  Load(MakeModel({DdrInput("a", 17)}, 1));
  MallocCounter counter;
  Claim(kId, l_.model);
  std::vector<qxrt_ri_input_info_t> infos(17);
  for (auto& i : infos) i.feature_handle = l_.Feature(0);
  ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos.data(), 17), qxrtSuccess);
  const int after_first = counter.mallocs;
  qxrt_ri_input_info_t* block = ri()->input_info_of[0];
  EXPECT_NE(block, ri()->bound_input_storage);
  infos[16].feature_ptr = 0x7700;
  ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos.data(), 17), qxrtSuccess);
  EXPECT_EQ(counter.mallocs, after_first);
  EXPECT_EQ(ri()->input_info_of[0], block);
  EXPECT_EQ(block[16].feature_ptr, 0x7700u);
  Release(kId);
  EXPECT_EQ(counter.live, 0);
}

}  // namespace
