// The public run-instance queries.
#include "ri/ri_query.h"

#include "core/report.h"
#include "qxm/load.h"
#include "ri/ri_config.h"
#include "ri/ri_run_test_util.h"
#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;

// Every test uses this slot, so each one releases it for the next to claim.
constexpr uint32_t kId = 5;

qb::Feature Placed(const std::string& name, uint32_t region, uint32_t offset) {
  // The shape 1x2x2x16 gives the 64 stored bytes the refusal messages report.
  qb::Feature f = MakeFeature(name, region, {1, 2, 2, 16}, {1, 2, 2, 16});
  f.data_offset = offset;
  return f;
}

// The intermediate region: "inter" (64 bytes at 0x40) ends with it.
constexpr uint32_t kIntermediateBytes = 0x80;

// Features: 0 in0 (memory), 1 in1 (resizer), 2..3 outputs, 4 intermediate
// at 0x40, 5 heap at 0x80, 6 parameter at 0x10, 7 ram, 8 region type 13.
class RiRecordsQueries : public ::testing::Test {
 protected:
  // Two inputs, two outputs and five placed features; the instance runs batch 1 over the model's
  // own segment table.
  void SetUp() override {
    qb::Model m =
        MakeModel({DdrInput("in0"), MakeFeature("in1", 1, {1, 32, 64, 16}, {1, 32, 64, 1}, 1)}, 2,
                  {Placed("inter", 3, 0x40), Placed("heap", 4, 0x80), Placed("param", 6, 0x10),
                   Placed("ram", 5, 0), Placed("odd", 13, 0)});
    m.intermediate_size = kIntermediateBytes;
    l_ = LoadModel(m);
    // Claims the slot for the loaded model; TearDown releases it.
    ri_ = Claim(kId, l_.model);
    ri_->batch_count = 1;
    ri_->intermediate_region = 0x500000;
    ri_->intermediate_region_size = kIntermediateBytes;
    // One segment with cursor 0: nothing is done yet, and heap lookups use segment 0's core.
    ri_->segments = qxrtInternalGetModelSegmentTable(l_.Info());
    ri_->segment_count = 1;
  }
  void TearDown() override {
    // A test may already have released the slot, so release only while it is still in use.
    if (qxrt_ri_table[kId].in_use != 0) Release(kId);
    EXPECT_EQ(qxrtOffloadQXM(l_.qxm), qxrtSuccess);
  }
  // Binds in0 from DDR at 0x1230 and in1 from the resizer, which address queries refuse.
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
    // Keeps stderr so the tests can count logs and reports of each call.
    err_ = CaptureStderr([&] { status = qxrtRiGetFeatureOpuAddress(address, kId, feature); });
    return status;
  }
  Loaded l_;
  qxrt_ri_record_t* ri_ = nullptr;
  std::string err_;
};

// The shared id and output checks, reached through three different queries.
TEST_F(RiRecordsQueries, CommonChecks) {
  qxrt_model_handle_t model = 0;
  ASSERT_EQ(qxrtRiGetModelHandle(&model, kId), qxrtSuccess);
  EXPECT_EQ(model, l_.model);
  const qxrt_ri_config_t* config = nullptr;
  ASSERT_EQ(qxrtRiGetConfig(&config, kId), qxrtSuccess);
  EXPECT_EQ(config, &ri_->config);
  enumqxrtError status = qxrtSuccess;
  // A null output fails with one report.
  err_ = CaptureStderr([&] { status = qxrtRiGetModelHandle(nullptr, kId); });
  EXPECT_EQ(status, qxrtErrorMemoryOverflow);
  EXPECT_EQ(Reports(err_, "qxrtErrorMemoryOverflow"), 1u);
  // 256 is past the highest id and is reported twice.
  err_ = CaptureStderr([&] { status = qxrtRiGetConfig(&config, 256); });
  EXPECT_EQ(status, qxrtErrorIllegalRIID);
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalRIID"), 2u);
  uint64_t bits = 0;
  // The neighbouring slot was never claimed.
  err_ = CaptureStderr([&] { status = qxrtRiGetOutputStatus(&bits, kId + 1); });
  EXPECT_EQ(status, qxrtErrorRiIsNotInUse);
  EXPECT_EQ(Reports(err_, "qxrtErrorRiIsNotInUse"), 1u);
}

// Two infos fit the inline storage, so the inline block comes back both before and after binding,
// then holding the bound pointer.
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
  // in1 comes from the resizer and is refused with a log line.
  EXPECT_EQ(Address(&address, l_.Feature(1)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_,
                       "can not get opu address for NON-DDR tensor. It may locate at several "
                       "separate memory chunks.\n"));
  // Batch 2 is refused whatever the source; the refusal is logged but not reported.
  ri_->batch_count = 2;
  EXPECT_EQ(Address(&address, l_.Feature(0)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "can not get opu address for batch-input tensor."));
  EXPECT_EQ(Reports(err_, "qxrtErrorInvalidFeatureHandle"), 0u);
  ri_->batch_count = 1;

  // Feature 3 is the second output, so it lies one output's bytes past the region's start.
  ri_->config.output_region = 0x900000;
  ASSERT_EQ(Address(&address, l_.Feature(3)), qxrtSuccess);
  EXPECT_EQ(address, 0x900000u + kOutputBytes);
  // Intermediate: region base 0x500000 plus offset 0x40.
  ASSERT_EQ(Address(&address, l_.Feature(4)), qxrtSuccess);
  EXPECT_EQ(address, 0x500040u);
  ASSERT_EQ(Address(&address, l_.Feature(6)), qxrtSuccess);
  EXPECT_EQ(
      address,
      qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(l_.Info()), l_.model) + 0x10);

  // A sentinel: failed queries must leave it as it was.
  address = 0x77;
  EXPECT_EQ(Address(&address, l_.Feature(7)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "getting address of feature in ram_region is not implemented"));
  // Region type 13 has no name, so the name lookup's status comes back, reported once.
  EXPECT_EQ(Address(&address, l_.Feature(8)), qxrtErrorIllegalRegionType);
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalRegionType"), 1u);
  EXPECT_EQ(address, 0x77u);
}

// Extents the load check refuses, injected into the loaded record and the
// instance: the address and the read-back are refused with 30 and a report
// naming the feature, and nothing is handed out.
TEST_F(RiRecordsQueries, ExtentOutsideTheIntermediateRegionIsRefused) {
  // The loaded record is patched in place, so every case rewrites both fields it uses and the end
  // restores them.
  const uint8_t* inter = nullptr;
  ASSERT_EQ(qxrt::GetFeatureRecord(&inter, l_.Feature(4)), qxrtSuccess);
  const struct {
    const char* what;
    uint32_t offset, field80, region_size;
    uint64_t region;
    const char* message;
  } cases[] = {
      {"offset at the region's end", 0x80, 0, kIntermediateBytes, 0x500000,
       "\"inter\" of model \"m\" at offset 128 with 64 bytes leaves its intermediate region of "
       "128 bytes"},
      {"straddling the end by 16 bytes", 0x50, 0, kIntermediateBytes, 0x500000,
       "at offset 80 with 64 bytes leaves its intermediate region of 128 bytes"},
      {"offset that wraps 32 bits", 0xFFFFFFF0u, 0, kIntermediateBytes, 0x500000,
       "at offset 4294967280 with 64 bytes leaves"},
      {"region smaller than the feature", 0, 0, 32, 0x500000,
       "at offset 0 with 64 bytes leaves its intermediate region of 32 bytes"},
      {"explicit size larger than the region", 0, 0x100, kIntermediateBytes, 0x500000,
       "at offset 0 with 256 bytes leaves its intermediate region of 128 bytes"},
      {"no intermediate region", 0, 0, 0, 0, "model \"m\" has no intermediate region"},
  };
  // Each case must fail the address query, keep the sentinel, and make every data kind of
  // qxrtInternalRiGetFeatureData refuse with a null result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An offset of 0xFFFFFFF0 already exceeds the 0x80-byte region, so the offset-first comparison
    // refuses it before any sum could wrap 32 bits.
    ri_run_test::Poke<uint32_t>(inter + offsetof(qxrt_feature_info_t, region_offset), c.offset);
    // A non-zero size80 changes the stored size, as the 256-byte message shows.
    ri_run_test::Poke<uint32_t>(inter + offsetof(qxrt_feature_info_t, size80), c.field80);
    ri_->intermediate_region = c.region;
    ri_->intermediate_region_size = c.region_size;
    uint64_t address = 0x77;
    EXPECT_EQ(Address(&address, l_.Feature(4)), qxrtErrorInvalidFeatureHandle);
    EXPECT_EQ(address, 0x77u);
    EXPECT_TRUE(HasError(err_, c.message)) << err_;
    EXPECT_GE(Reports(err_, "qxrtErrorInvalidFeatureHandle"), 1u);
    for (uint32_t kind :
         {QXRT_FEATURE_DATA_RAW, QXRT_FEATURE_DATA_FLOAT32, QXRT_FEATURE_DATA_OPU_ADDRESS}) {
      void* data = nullptr;
      enumqxrtError status = qxrtSuccess;
      err_ = CaptureStderr(
          [&] { status = qxrtInternalRiGetFeatureData(&data, kId, l_.Feature(4), kind, 0); });
      EXPECT_EQ(status, qxrtErrorInvalidFeatureHandle) << kind;
      EXPECT_EQ(data, nullptr);
    }
  }
  // Offset 0x40 and size80 0 put the feature back at the region's end, so the range succeeds with
  // room 0x80 - 0x40.
  ri_run_test::Poke<uint32_t>(inter + offsetof(qxrt_feature_info_t, region_offset), 0x40u);
  ri_run_test::Poke<uint32_t>(inter + offsetof(qxrt_feature_info_t, size80), 0u);
  ri_->intermediate_region = 0x500000;
  ri_->intermediate_region_size = kIntermediateBytes;
  uint64_t address = 0, room = 0;
  ASSERT_EQ(qxrtInternalRiGetFeatureOpuRange(&address, &room, kId, l_.Feature(4)), qxrtSuccess);
  EXPECT_EQ(address, 0x500040u);
  EXPECT_EQ(room, 0x40u);
}

// The shared heap and the parameter section bound their features the same
// way; model outputs get the room their region holds for them.
TEST_F(RiRecordsQueries, HeapParameterAndOutputRooms) {
  // Heap entry 0 is process-wide, so it is saved here and copied back at the end.
  qxrt_heap_t saved = {};
  memcpy(static_cast<void*>(&saved), &qxrt_heap_table.heaps[0], sizeof(saved));
  // Base 0xA0000 and 0xC0 bytes: the heap feature at 0x80 with 64 bytes ends with the heap.
  qxrt_heap_table.heaps[0].core0_buffer = 0xA0000;
  qxrt_heap_table.heaps[0].size = 0xC0;
  ri_->config.output_region = 0x900000;
  uint64_t address = 0, room = 0;
  ASSERT_EQ(qxrtInternalRiGetFeatureOpuRange(&address, &room, kId, l_.Feature(5)), qxrtSuccess);
  EXPECT_EQ(room, 0x40u);
  ASSERT_EQ(qxrtInternalRiGetFeatureOpuRange(&address, &room, kId, l_.Feature(6)), qxrtSuccess);
  EXPECT_EQ(room, 256u - 0x10);  // the parameter section holds 256 bytes
  // An output's room is batch 1 times its stored size, the bytes the output region holds for it.
  ASSERT_EQ(qxrtInternalRiGetFeatureOpuRange(&address, &room, kId, l_.Feature(3)), qxrtSuccess);
  EXPECT_EQ(room, kOutputBytes);

  // 0xB0 is 176 bytes, 16 short of the 0x80 + 64 the feature needs.
  qxrt_heap_table.heaps[0].size = 0xB0;
  address = 0x77;
  EXPECT_EQ(Address(&address, l_.Feature(5)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "at offset 128 with 64 bytes leaves its shared heap of 176 bytes"));
  const uint8_t* param = nullptr;
  ASSERT_EQ(qxrt::GetFeatureRecord(&param, l_.Feature(6)), qxrtSuccess);
  // Offset 0xF0 (240) plus 64 bytes passes the end of the 256-byte parameter section.
  ri_run_test::Poke<uint32_t>(param + offsetof(qxrt_feature_info_t, region_offset), 0xF0u);
  EXPECT_EQ(Address(&address, l_.Feature(6)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "at offset 240 with 64 bytes leaves its parameter section of 256"));
  EXPECT_EQ(address, 0x77u);
  memcpy(static_cast<void*>(&qxrt_heap_table.heaps[0]), &saved, sizeof(saved));
}

// Segment 0's core selects the core-0 buffer: 0xA0000 + 0x80.
TEST_F(RiRecordsQueries, HeapFeatureFollowsTheCurrentSegmentsCore) {
  qxrt_heap_t saved = {};
  memcpy(static_cast<void*>(&saved), &qxrt_heap_table.heaps[0], sizeof(saved));
  qxrt_heap_table.heaps[0].core0_buffer = 0xA0000;
  qxrt_heap_table.heaps[0].size = 0xC0;  // "heap" ends with it
  uint64_t address = 0;
  ASSERT_EQ(Address(&address, l_.Feature(5)), qxrtSuccess) << err_;
  EXPECT_EQ(address, 0xA0080u);
  ri_->current_segment = 1;  // past the last segment
  // Cursor 1 equals segment_count, so no segment names a core; one report.
  EXPECT_EQ(Address(&address, l_.Feature(5)), qxrtErrorIllegalMemoryRead);
  EXPECT_EQ(Reports(err_, "qxrtErrorIllegalMemoryRead"), 1u);
  memcpy(static_cast<void*>(&qxrt_heap_table.heaps[0]), &saved, sizeof(saved));
}

// A second model is loaded beside the first; its input's record leads to its own model info, not
// the instance's.
TEST_F(RiRecordsQueries, FeatureOfAnotherModel) {
  qb::Model other = MakeModel({DdrInput()}, 1);
  other.name = "other";
  Loaded o = LoadModel(other);
  uint64_t address = 0;
  EXPECT_EQ(Address(&address, o.Feature(0)), qxrtErrorInvalidFeatureHandle);
  EXPECT_TRUE(HasError(err_, "Got feature handle does not belong to RI 5 (m)"));
  // The mismatch is only logged.
  EXPECT_EQ(Reports(err_, "qxrtErrorInvalidFeatureHandle"), 0u);
  EXPECT_EQ(qxrtOffloadQXM(o.qxm), qxrtSuccess);
}

// 70 outputs need two status words; the single segment lists all of them.
TEST(RiRecordsQueryStatus, SeventyOutputsAllProduced) {
  Loaded l = LoadModel(MakeModel({DdrInput()}, 70));
  qxrt_ri_record_t* ri = Claim(kId, l.model);
  ri->segments = qxrtInternalGetModelSegmentTable(l.Info());
  ri->segment_count = 1;
  uint64_t bits[2] = {0, 0};
  ASSERT_EQ(qxrtRiGetOutputStatus(bits, kId), qxrtSuccess);  // cursor 0: nothing yet
  EXPECT_EQ(bits[0], 0u);
  EXPECT_EQ(bits[1], 0u);
  // Cursor 1 marks the one segment done, so every output's bit gets set.
  ri->current_segment = 1;
  // Level 4 lets the 64-bit message through to stdout for this call only.
  qxrt_log_level.store(4);
  const std::string out =
      CaptureStdout([&] { EXPECT_EQ(qxrtRiGetOutputStatus(bits, kId), qxrtSuccess); });
  qxrt_log_level.store(0);
  EXPECT_EQ(bits[0], ~0ull);
  // Bits 0 to 5 of word 1 for outputs 64 to 69, with one log line for each.
  EXPECT_EQ(bits[1], 0x3Full);
  EXPECT_EQ(qxrt_test::Count(out, "output status will write more than 64 bit."), 6u);
  Release(kId);
  EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
}

// Seventeen slots exceed the inline storage, so the binding goes to the separate block and the
// query must return it.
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
