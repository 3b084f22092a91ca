// The public run-instance queries.
#include "core/report.h"
#include "qxm/load.h"
#include "ri/ri_config.h"
#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;

constexpr uint32_t kId = 5;

qb::Feature Placed(const std::string& name, uint32_t region, uint32_t offset) {
  qb::Feature f = MakeFeature(name, region, {1, 2, 2, 16}, {1, 2, 2, 16});
  f.data_offset = offset;
  return f;
}

// Features: 0 in0 (memory), 1 in1 (resizer), 2..3 outputs, 4 intermediate
// at 0x40, 5 heap at 0x80, 6 parameter at 0x10, 7 ram, 8 region type 13.
class RiRecordsQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    l_ = LoadModel(
        MakeModel({DdrInput("in0"), MakeFeature("in1", 1, {1, 32, 64, 16}, {1, 32, 64, 1}, 1)}, 2,
                  {Placed("inter", 3, 0x40), Placed("heap", 4, 0x80), Placed("param", 6, 0x10),
                   Placed("ram", 5, 0), Placed("odd", 13, 0)}));
    ri_ = Claim(kId, l_.model);
    ri_->batch_count = 1;
    ri_->intermediate_region = 0x500000;
    ri_->segments = qxrtInternalGetModelSegmentTable(l_.Info());
    ri_->segment_count = 1;
  }
  void TearDown() override {
    if (qxrt_ri_table[kId].in_use != 0) Release(kId);
    EXPECT_EQ(qxrtOffloadQXM(l_.qxm), qxrtSuccess);
  }
  void Bind() {
    qxrt_ri_input_info_t infos[2] = {};
    infos[0].feature_handle = l_.Feature(0);
    infos[0].feature_ptr = 0x1230;
    infos[1].feature_handle = l_.Feature(1);
    infos[1].input_source = QXRT_INPUT_SOURCE_RESIZER;
    ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos, 2), qxrtSuccess);
  }
  enumqxrtError Address(uint64_t* address, qxrt_feature_handle_t feature) {
    enumqxrtError status = qxrtSuccess;
    err_ = CaptureStderr([&] { status = qxrtRiGetFeatureOpuAddress(address, kId, feature); });
    return status;
  }
  Loaded l_;
  qxrt_ri_record_t* ri_ = nullptr;
  std::string err_;
};

TEST_F(RiRecordsQueries, CommonChecks) {
  qxrt_model_handle_t model = 0;
  ASSERT_EQ(qxrtRiGetModelHandle(&model, kId), qxrtSuccess);
  EXPECT_EQ(model, l_.model);
  const qxrt_ri_config_t* config = nullptr;
  ASSERT_EQ(qxrtRiGetConfig(&config, kId), qxrtSuccess);
  EXPECT_EQ(config, &ri_->config);
  enumqxrtError status = qxrtSuccess;
  err_ = CaptureStderr([&] { status = qxrtRiGetModelHandle(nullptr, kId); });
  EXPECT_EQ(status, qxrtErrorMemoryOverflow);
  EXPECT_EQ(Reports(err_, "qxrtErrorMemoryOverflow"), 1u);
  err_ = CaptureStderr([&] { status = qxrtRiGetConfig(&config, 256); });
  EXPECT_EQ(status, qxrtErrorIllegalRIID);
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalRIID"), 2u);
  uint64_t bits = 0;
  err_ = CaptureStderr([&] { status = qxrtRiGetOutputStatus(&bits, kId + 1); });
  EXPECT_EQ(status, qxrtErrorRiIsNotInUse);
  EXPECT_EQ(Reports(err_, "qxrtErrorRiIsNotInUse"), 1u);
}

TEST_F(RiRecordsQueries, InputInfoBeforeAndAfterBinding) {
  const qxrt_ri_input_info_t* infos = nullptr;
  ASSERT_EQ(qxrtRiGetInputInfo(&infos, kId), qxrtSuccess);
  EXPECT_EQ(infos, ri_->bound_input_storage);
  Bind();
  ASSERT_EQ(qxrtRiGetInputInfo(&infos, kId), qxrtSuccess);
  EXPECT_EQ(infos, ri_->bound_input_storage);
  EXPECT_EQ(infos[0].feature_ptr, 0x1230u);
}

TEST_F(RiRecordsQueries, FeatureAddresses) {
  uint64_t address = 0;
  // Input before binding: 30 without a word.
  EXPECT_EQ(Address(&address, l_.Feature(0)), qxrtErrorInvalidFeatureHandle);
  EXPECT_EQ(err_, "");
  Bind();
  ASSERT_EQ(Address(&address, l_.Feature(0)), qxrtSuccess);
  EXPECT_EQ(address, 0x1230u);
  EXPECT_EQ(Address(&address, l_.Feature(1)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_,
                       "can not get opu address for NON-DDR tensor. It may locate at several "
                       "separate memory chunks.\n"));
  ri_->batch_count = 2;
  EXPECT_EQ(Address(&address, l_.Feature(0)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "can not get opu address for batch-input tensor."));
  EXPECT_EQ(Reports(err_, "qxrtErrorInvalidFeatureHandle"), 0u);
  ri_->batch_count = 1;

  ri_->config.output_region = 0x900000;
  ASSERT_EQ(Address(&address, l_.Feature(3)), qxrtSuccess);
  EXPECT_EQ(address, 0x900000u + kOutputBytes);
  ASSERT_EQ(Address(&address, l_.Feature(4)), qxrtSuccess);
  EXPECT_EQ(address, 0x500040u);
  ASSERT_EQ(Address(&address, l_.Feature(6)), qxrtSuccess);
  EXPECT_EQ(
      address,
      qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(l_.Info()), l_.model) + 0x10);

  address = 0x77;
  EXPECT_EQ(Address(&address, l_.Feature(7)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "getting address of feature in ram_region is not implemented"));
  EXPECT_EQ(Address(&address, l_.Feature(8)), qxrtErrorIllegalRegionType);
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalRegionType"), 1u);
  EXPECT_EQ(address, 0x77u);
}

TEST_F(RiRecordsQueries, HeapFeatureFollowsTheCurrentSegmentsCore) {
  qxrt_heap_t saved = {};
  memcpy(static_cast<void*>(&saved), &qxrt_heap_table.heaps[0], sizeof(saved));
  qxrt_heap_table.heaps[0].core0_buffer = 0xA0000;
  uint64_t address = 0;
  ASSERT_EQ(Address(&address, l_.Feature(5)), qxrtSuccess) << err_;
  EXPECT_EQ(address, 0xA0080u);
  ri_->current_segment = 1;  // past the last segment
  EXPECT_EQ(Address(&address, l_.Feature(5)), qxrtErrorIllegalMemoryRead);
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalMemoryRead"), 1u);
  memcpy(static_cast<void*>(&qxrt_heap_table.heaps[0]), &saved, sizeof(saved));
}

TEST_F(RiRecordsQueries, FeatureOfAnotherModel) {
  qb::Model other = MakeModel({DdrInput()}, 1);
  other.name = "other";
  Loaded o = LoadModel(other);
  uint64_t address = 0;
  EXPECT_EQ(Address(&address, o.Feature(0)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "Got feature handle does not belong to RI 5 (m)"));
  EXPECT_EQ(Reports(err_, "qxrtErrorInvalidFeatureHandle"), 0u);
  EXPECT_EQ(qxrtOffloadQXM(o.qxm), qxrtSuccess);
}

TEST(RiRecordsQueryStatus, SeventyOutputsAllProduced) {
  Loaded l = LoadModel(MakeModel({DdrInput()}, 70));
  qxrt_ri_record_t* ri = Claim(kId, l.model);
  ri->segments = qxrtInternalGetModelSegmentTable(l.Info());
  ri->segment_count = 1;
  uint64_t bits[2] = {0, 0};
  ASSERT_EQ(qxrtRiGetOutputStatus(bits, kId), qxrtSuccess);  // cursor 0: nothing yet
  EXPECT_EQ(bits[0], 0u);
  EXPECT_EQ(bits[1], 0u);
  ri->current_segment = 1;
  qxrt_log_level.store(4);
  const std::string out =
      CaptureStdout([&] { EXPECT_EQ(qxrtRiGetOutputStatus(bits, kId), qxrtSuccess); });
  qxrt_log_level.store(0);
  EXPECT_EQ(bits[0], ~0ull);
  EXPECT_EQ(bits[1], 0x3Full);
  EXPECT_EQ(qxrt_test::Count(out, "output status will write more than 64 bit."), 6u);
  Release(kId);
  EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
}

TEST(RiRecordsQueryStatus, InputInfoOfManySlotsIsTheSeparateBlock) {
  Loaded l = LoadModel(MakeModel({DdrInput("a", 17)}, 1));
  Claim(kId, l.model);
  std::vector<qxrt_ri_input_info_t> infos(17);
  for (auto& i : infos) i.feature_handle = l.Feature(0);
  ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos.data(), 17), qxrtSuccess);
  const qxrt_ri_input_info_t* bound = nullptr;
  ASSERT_EQ(qxrtRiGetInputInfo(&bound, kId), qxrtSuccess);
  EXPECT_EQ(bound, qxrt_ri_table[kId].input_info_of[0]);
  EXPECT_NE(bound, qxrt_ri_table[kId].bound_input_storage);
  Release(kId);
  EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
}

}  // namespace
