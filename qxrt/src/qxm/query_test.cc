/*
 * Checks the model-file query functions against files made with the builder, written and loaded
 * through LoadFile. LoadFile keeps each handle so TearDown can offload it and fail the test if
 * offloading fails. Most cases change a few fields of the default R31 file, query through handles
 * from ModelOf and FeatureOf, and check both the return code and what reached standard error.
 * CountReports counts failure reports and CountOccurrences counts given text. On failure the tests
 * often also check that an output argument still holds the value it had before the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/report.h"
#include "qxm/format.h"
#include "qxm/load_test_util.h"
#include "qxm/qxm_test_util.h"

namespace {

using namespace qxm_load_test;
using qxm_test::CountOccurrences;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;

// Loaded files share one process: every file here is "R31" (the stand-in's
// chip), so the march never conflicts.
class QxmQueryTest : public ::testing::Test {
 protected:
  // Writes the builder file to bytes, loads them, and records the handle for TearDown.
  qxrt_qxm_handle_t LoadFile(const qb::QxmFile& file) {
    const qb::Written w = qb::Write(file);
    const qxrt_qxm_handle_t h = Load(w.bytes);
    loaded_.push_back(h);
    return h;
  }
  // Every file loaded by the test is offloaded, and any failed offload fails the test.
  void TearDown() override {
    for (qxrt_qxm_handle_t h : loaded_) EXPECT_EQ(qxrtOffloadQXM(h), qxrtSuccess);
  }
  std::vector<qxrt_qxm_handle_t> loaded_;
};

// The builder's default file for the "R31" march, with one model named model0.
qb::QxmFile R31() { return qb::DefaultFile("R31"); }

TEST_F(QxmQueryTest, ModelFileAndModelHandles) {
  const qxrt_qxm_handle_t qxm = LoadFile(R31());
  uint32_t u = 77;
  // A model-file handle as a model handle: model index all ones.
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelMarch(&u, qxm), qxrtErrorInvalidModelHandle); });
  // 67108863 is 26 one-bits, the model index decoded from the model-file handle.
  EXPECT_EQ(CountOccurrences(err, "model id from handle: 67108863, but model number in qxm: 1\n"), 1);
  // A refused model handle here leaves two failure reports.
  EXPECT_EQ(CountReports(err), 2);
  err = CaptureStderr([&] {
    // Clearing bit 63 turns a valid model handle into a refused one.
    EXPECT_EQ(qxrtGetModelMarch(&u, ModelOf(qxm, 0) & ~(1ull << 63)), qxrtErrorInvalidModelHandle);
  });
  EXPECT_EQ(CountReports(err), 2);
  // Neither failed call wrote to u.
  EXPECT_EQ(u, 77u);
  const qxrt_qxm_handle_t none = 0xFFFFFFFFFFFFFFFFull;  // slot 0x7fff
  const char* const* names = nullptr;
  // The names query refuses this handle without writing anything to standard error.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelNamesInQXM(&names, none), qxrtErrorIllegalQXMHandle); });
  EXPECT_EQ(err, "");
  // The number query refuses the same handle with one report.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelNumberInQXM(&u, none), qxrtErrorIllegalQXMHandle); });
  EXPECT_EQ(CountReports(err), 1);
  ASSERT_EQ(qxrtGetModelNumberInQXM(&u, qxm & ~(1ull << 63)), qxrtSuccess);  // bit 63 not tested
  EXPECT_EQ(u, 1u);
  // A null output pointer gives qxrtErrorMemoryOverflow with one report.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelName(nullptr, ModelOf(qxm, 0)), qxrtErrorMemoryOverflow); });
  EXPECT_EQ(CountReports(err), 1);

  const qxrt_model_handle_t m = ModelOf(qxm, 0);
  const char* name = nullptr;
  ASSERT_EQ(qxrtGetModelName(&name, m), qxrtSuccess);
  EXPECT_STREQ(name, "model0");
  ASSERT_EQ(qxrtGetModelMarch(&u, m), qxrtSuccess);
  EXPECT_EQ(u, qb::MarchTag("R31"));
  // Bits 0..21 of a model handle are not read.
  ASSERT_EQ(qxrtGetModelMarch(&u, m & ~0x3FFFFFull), qxrtSuccess);
  uint8_t b = 0;
  ASSERT_EQ(qxrtGetInputFeatureNumber(&u, m), qxrtSuccess);
  EXPECT_EQ(u, 1u);
  const qxrt_feature_handle_t* outputs = nullptr;
  ASSERT_EQ(qxrtGetOutputFeatureHandles(&outputs, m), qxrtSuccess);
  EXPECT_EQ(outputs[0], FeatureOf(qxm, 0, 1));
  // The builder file has no preset instruction addresses, so the flag reads 0.
  ASSERT_EQ(qxrtInternalQxmHasPresetInstAddr(&b, qxm), qxrtSuccess);
  EXPECT_EQ(b, 0);
  // A description offset of 0 gives the record itself.
  const char* description = nullptr;
  ASSERT_EQ(qxrtGetModelDescription(&description, m), qxrtSuccess);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(description), ModelRecord(qxm, 0));
}

// Two calls, 700 µs on core 0 and 900 µs on core 1, in one segment using both cores (mask 3).
TEST_F(QxmQueryTest, CoresTimesAndLatency) {
  qb::QxmFile f = R31();
  f.models[0].core_number = 2;
  qb::Funccall second = f.models[0].segments[0].calls[0];
  f.models[0].segments[0].calls[0].time_us = 700;
  second.core = 1;
  second.time_us = 900;
  f.models[0].segments[0].calls.push_back(second);
  f.models[0].segments[0].core_mask = 3;
  const qxrt_model_handle_t m = ModelOf(LoadFile(f), 0);
  uint8_t cores = 0;
  std::string out = CaptureStdout([&] {
    // Two calls are made, one at log level 4 and one at level 3, and the core number is printed
    // once, so only the higher level prints it. The level is put back to 0 afterwards.
    qxrt_log_level.store(4);
    EXPECT_EQ(qxrtGetModelCoreNumber(&cores, m), qxrtSuccess);
    qxrt_log_level.store(3);
    EXPECT_EQ(qxrtGetModelCoreNumber(&cores, m), qxrtSuccess);
    qxrt_log_level.store(0);
  });
  EXPECT_EQ(CountOccurrences(out, "CORE NUMBER = 2\n"), 1);
  uint32_t t = 0;
  for (uint8_t core : {0, 1}) {
    ASSERT_EQ(qxrtInternalGetModelCoreEstimatedTime(&t, m, core), qxrtSuccess);
    EXPECT_EQ(t, core == 0 ? 700u : 900u);
  }
  // Core 2 lies beyond the model's two cores.
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtInternalGetModelCoreEstimatedTime(&t, m, 2), qxrtErrorForDeveloper); });
  EXPECT_EQ(CountReports(err), 1);
  // The latency is the larger of the two core times, 900.
  ASSERT_EQ(qxrtGetModelEstimatedLatency(&t, m), qxrtSuccess);
  EXPECT_EQ(t, 900u);
  const qxrt_model_runtime_info_t* info = nullptr;
  ASSERT_EQ(qxrtInternalGetModelRuntimeInfo(&info, m), qxrtSuccess);
  EXPECT_EQ(info->core0_estimated_time, 700u);
  EXPECT_EQ(info->core1_estimated_time, 900u);
  // A model index at the model count is refused.
  const qxrt_model_handle_t past = ModelOf(m | 0xFFFFFFFFFFFFull, 0) + (1ull << 22);
  err = CaptureStderr([&] { EXPECT_EQ(qxrtInternalGetModelRuntimeInfo(&info, past), qxrtErrorInvalidModelHandle); });
  EXPECT_EQ(CountReports(err), 1);
  uint32_t stages = 5;
  // The stage-number query reports the refusal twice and leaves stages at 5.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelStageNumber(&stages, past), qxrtErrorInvalidModelHandle); });
  EXPECT_EQ(CountReports(err), 2);
  EXPECT_EQ(stages, 5u);
}

// Each case lists segment types. Segments of a non-zero type lose their calls, and the flag is
// expected to be 1 for {0} and {14, 0} and 0 for two or three type-0 segments.
TEST_F(QxmQueryTest, OneSegmentFlag) {
  struct Case {
    std::vector<uint32_t> types;
    uint8_t expected;
  };
  for (const Case& c : std::vector<Case>{{{0}, 1}, {{14, 0}, 1}, {{0, 0}, 0}, {{0, 0, 0}, 0}}) {
    qb::QxmFile f = R31();
    qb::Segment base = f.models[0].segments[0];
    f.models[0].segments.clear();
    for (uint32_t type : c.types) {
      qb::Segment s = base;
      s.type = type;
      if (type != 0) s.calls.clear();
      f.models[0].segments.push_back(s);
    }
    const qxrt_model_handle_t m = ModelOf(LoadFile(f), 0);
    // Starts at 9, so a missing write would fail the comparison.
    uint8_t one = 9;
    ASSERT_EQ(qxrtIsOneSegmentModel(&one, m), qxrtSuccess);
    EXPECT_EQ(one, c.expected) << c.types.size();
  }
}

TEST_F(QxmQueryTest, FeatureQueries) {
  qb::QxmFile f = R31();
  qb::Model& model = f.models[0];
  qb::Feature in = model.features[0];
  in.elem_type = 1;
  // 1 × 2 × 3 × 4 = 24 elements. With element type 1 the valid total below is 24 bytes, one per
  // element.
  in.valid = {1, 2, 3, 4};
  in.aligned = {1, 2, 3, 4};
  in.SetScales({1.f, 2.f, 3.f, 4.f});
  in.flags = 1u << 4;
  qb::Feature out = model.features[1];
  // Output sizes 112 and 64 bytes are set so the output total can be checked as 176.
  out.aligned = {1, 1, 7, 16};  // 112 bytes
  qb::Feature out2 = out;
  out2.aligned = {1, 1, 4, 16};  // 64 bytes
  out2.name = "output1";
  out2.description = "second";
  model.features = {in, out, out2};
  model.outputs = {1, 2};
  model.segments[0].outputs = {1, 2};
  const qxrt_qxm_handle_t qxm = LoadFile(f);
  const qxrt_feature_handle_t fin = FeatureOf(qxm, 0, 0), fout = FeatureOf(qxm, 0, 1);

  uint32_t u = 5;
  // A model handle is refused as a feature handle with one report. The same feature handle with
  // bit 63 cleared is refused with two.
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetFeatureOperatorType(&u, ModelOf(qxm, 0)), qxrtErrorInvalidFeatureHandle); });
  EXPECT_EQ(CountReports(err), 1);
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetFeatureOperatorType(&u, fin & ~(1ull << 63)), qxrtErrorInvalidFeatureHandle); });
  EXPECT_EQ(CountReports(err), 2);
  EXPECT_EQ(u, 5u);

  ASSERT_EQ(qxrtGetFeatureValidTotalByteSize(&u, fin), qxrtSuccess);
  EXPECT_EQ(u, 24u);
  ASSERT_EQ(qxrtGetFeatureAlignedTotalByteSize(&u, fin), qxrtSuccess);
  EXPECT_EQ(u, 32u);
  const uint8_t* shifts = reinterpret_cast<const uint8_t*>(1);
  // The input has scales but no shifts, so the shift query returns qxrtErrorAccessToEmptyData
  // silently and leaves the sentinel pointer 1 in place.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetFeatureShiftValues(&shifts, fin), qxrtErrorAccessToEmptyData); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(shifts, reinterpret_cast<const uint8_t*>(1));
  const float* scales = nullptr;
  ASSERT_EQ(qxrtGetFeatureScaleValues(&scales, fin), qxrtSuccess);
  EXPECT_EQ(scales[3], 4.f);
  ASSERT_EQ(qxrtGetFeatureScaleValueNumber(&u, fin), qxrtSuccess);
  EXPECT_EQ(u, 4u);
  const char* text = "x";
  ASSERT_EQ(qxrtGetFeatureDescription(&text, fout), qxrtSuccess);
  // A feature without a description yields a null pointer.
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(qxrtGetFeatureDescription(&text, FeatureOf(qxm, 0, 2)), qxrtSuccess);
  EXPECT_STREQ(text, "second");
  ASSERT_EQ(qxrtGetOutputFeatureTotalSize(&u, ModelOf(qxm, 0)), qxrtSuccess);
  EXPECT_EQ(u, 176u);
  qxrt_dimension_t dims;
  ASSERT_EQ(qxrtGetFeatureAlignedDimension(&dims, fout), qxrtSuccess);
  EXPECT_EQ(dims.w, 7u);
  EXPECT_EQ(dims.c, 16u);
}

// Tables handed out by address are aligned for their element types and hold
// the file's values, wherever the file puts its header and records.
TEST_F(QxmQueryTest, HandedOutTablesAreAlignedAtEveryRecordPosition) {
  // True when the pointer is a multiple of the alignment.
  auto aligned = [](const void* p, size_t alignment) {
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
  };
  // Lengthening the header by 0 to 3 bytes moves every later record to each remainder modulo 4.
  for (uint32_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    qb::QxmFile f = R31();
    f.header_length = 168 + shift;
    f.models.push_back(qb::DefaultModel("model1"));
    qb::Feature& out = f.models[1].features[1];
    out.flags = 1u << 4;
    out.valid = {1, 1, 1, 3};
    // Three scales on model1's output, checked below for value and float alignment.
    out.SetScales({0.5f, 0.25f, 0.125f});
    const qxrt_qxm_handle_t qxm = LoadFile(f);

    const char* const* names = nullptr;
    ASSERT_EQ(qxrtGetModelNamesInQXM(&names, qxm), qxrtSuccess);
    EXPECT_TRUE(aligned(names, alignof(const char*)));
    EXPECT_STREQ(names[0], "model0");
    EXPECT_STREQ(names[1], "model1");
    for (uint32_t m = 0; m < 2; ++m) {
      const qxrt_feature_handle_t* inputs = nullptr;
      const qxrt_feature_handle_t* outputs = nullptr;
      ASSERT_EQ(qxrtGetInputFeatureHandles(&inputs, ModelOf(qxm, m)), qxrtSuccess);
      ASSERT_EQ(qxrtGetOutputFeatureHandles(&outputs, ModelOf(qxm, m)), qxrtSuccess);
      EXPECT_TRUE(aligned(inputs, alignof(qxrt_feature_handle_t)));
      EXPECT_TRUE(aligned(outputs, alignof(qxrt_feature_handle_t)));
      EXPECT_EQ(inputs[0], FeatureOf(qxm, m, 0));
      EXPECT_EQ(outputs[0], FeatureOf(qxm, m, 1));
    }
    const float* scales = nullptr;
    ASSERT_EQ(qxrtGetFeatureScaleValues(&scales, FeatureOf(qxm, 1, 1)), qxrtSuccess);
    EXPECT_TRUE(aligned(scales, alignof(float)));
    EXPECT_EQ(std::vector<float>(scales, scales + 3), (std::vector<float>{0.5f, 0.25f, 0.125f}));
  }
}

// Each case sets the input's element type and valid dims. Type 1 yields one byte per element (24),
// type 5 four bytes (96), type 13 zero, and {1, 1, 1, 3} of type 1 yields 3.
TEST_F(QxmQueryTest, ValidByteSizes) {
  struct Case {
    uint32_t type;
    std::array<uint32_t, 4> valid;
    uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{{1, {1, 2, 3, 4}, 24}, {13, {1, 2, 3, 4}, 0},
                                         {5, {1, 2, 3, 4}, 96}, {1, {1, 1, 1, 3}, 3}}) {
    qb::QxmFile f = R31();
    f.models[0].features[0].elem_type = c.type;
    f.models[0].features[0].valid = c.valid;
    f.models[0].features[0].quant.clear();
    const qxrt_qxm_handle_t qxm = LoadFile(f);
    uint32_t u = 0;
    ASSERT_EQ(qxrtGetFeatureValidTotalByteSize(&u, FeatureOf(qxm, 0, 0)), qxrtSuccess);
    EXPECT_EQ(u, c.expected) << c.type;
  }
  // Wider than 32 bits: refused, output unchanged.
  qb::QxmFile f = R31();
  // 65536 × 65536 = 2^32 elements of 4 bytes is 2^34 bytes, beyond 32 bits.
  f.models[0].features[1].valid = {65536, 65536, 1, 1};
  f.models[0].features[1].quant.clear();
  f.models[0].features[1].flags = 1u << 3;
  f.models[0].features[1].elem_type = 5;
  const qxrt_qxm_handle_t qxm = LoadFile(f);
  uint32_t u = 3;
  // One report, and u keeps 3.
  const std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetFeatureValidTotalByteSize(&u, FeatureOf(qxm, 0, 1)), qxrtErrorNumericOverflow); });
  EXPECT_EQ(CountReports(err), 1);
  EXPECT_EQ(u, 3u);
}

// A copy of the output with element type 17 is added as a second output. The total then fails with
// qxrtErrorIllegalElementType and u keeps 8.
TEST_F(QxmQueryTest, SecondOutputOfAnUnknownTypeFailsTheTotal) {
  qb::QxmFile f = R31();
  qb::Feature bad = f.models[0].features[1];
  bad.elem_type = 17;
  bad.quant.clear();
  f.models[0].features.push_back(bad);
  f.models[0].outputs = {1, 2};
  const qxrt_qxm_handle_t qxm = LoadFile(f);
  uint32_t u = 8;
  CaptureStderr([&] { EXPECT_EQ(qxrtGetOutputFeatureTotalSize(&u, ModelOf(qxm, 0)), qxrtErrorIllegalElementType); });
  EXPECT_EQ(u, 8u);
}

// Adds a third feature with source 2 and 4096 in field80, read back below as the pyramid stride.
TEST_F(QxmQueryTest, InputSourceAndPyramidStride) {
  qb::QxmFile f = R31();
  qb::Feature pyramid = f.models[0].features[0];
  pyramid.source = 2;
  pyramid.field80 = 4096;
  pyramid.name = "pyramid";
  f.models[0].features.push_back(pyramid);
  const qxrt_qxm_handle_t qxm = LoadFile(f);
  qxrt_input_source_t source = QXRT_INPUT_SOURCE_RESIZER;
  // Feature 1 is the model's output, so the source query is refused with only the warning. The
  // last 76 characters are the warning text.
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetInputFeatureSource(&source, FeatureOf(qxm, 0, 1)), qxrtErrorInvalidFeatureHandle); });
  EXPECT_EQ(CountReports(err), 0);
  EXPECT_EQ(err.substr(err.size() - 76),
            "this api should only be called for input feature, given feature is not input");
  uint32_t stride = 0;
  // Feature 0 is an input but not from the pyramid, so the source check fails first, with one
  // report.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetInputPyramidStride(&stride, FeatureOf(qxm, 0, 0)), qxrtErrorIllegalInputSourceType); });
  EXPECT_EQ(CountOccurrences(err, "Only input from pyramid can have pyramid stride\n"), 1);
  EXPECT_EQ(CountReports(err), 1);
  ASSERT_EQ(qxrtGetInputPyramidStride(&stride, FeatureOf(qxm, 0, 2)), qxrtSuccess);
  EXPECT_EQ(stride, 4096u);
}

// Three stages: accelerator; host; accelerator of a later group.
qb::QxmFile StagedFile() {
  // Gives the input 10 × 10 valid rows and columns with 4 channels, the extent that stage regions
  // are checked against.
  qb::QxmFile f = R31();
  f.models[0].features[0].valid = {1, 10, 10, 4};
  f.models[0].features[0].aligned = {1, 10, 10, 16};
  f.models[0].features[0].SetShifts({1, 1, 1, 1});
  f.models[0].extension = true;
  qb::Segment a = f.models[0].segments[0];
  qb::Segment host = a;
  host.type = 1;
  // The host segment has no calls, while b runs on core 1 only.
  host.calls.clear();
  qb::Segment b = a;
  b.core_mask = 2;
  b.calls[0].core = 1;
  a.ext = qb::SegmentExt{};
  host.ext = qb::SegmentExt{};
  b.ext = qb::SegmentExt{};
  b.ext->group = 1;  // a later group opens stage 2
  f.models[0].core_number = 2;
  f.models[0].segments = {a, host, b};
  return f;
}

// Stage 2's region for the input starts at c 2 with size 3.
TEST_F(QxmQueryTest, StageRegions) {
  qb::QxmFile f = StagedFile();
  f.models[0].segments[2].ext->rois = {qb::Roi{{0, 0, 0, 2}, {1, 10, 10, 3}}};
  f.models[0].segments[2].ext->roi_handles_first = 0;
  const qxrt_qxm_handle_t qxm = LoadFile(f);
  const qxrt_model_handle_t m = ModelOf(qxm, 0);
  const qxrt_feature_handle_t in = FeatureOf(qxm, 0, 0);
  uint32_t stages = 0;
  ASSERT_EQ(qxrtGetModelStageNumber(&stages, m), qxrtSuccess);
  ASSERT_EQ(stages, 3u);
  qxrt_roi_t roi = {9, 9, 9, 9, 9, 9, 9, 9};
  // Stage 3 is not below the stage count 3, so it is refused with one report.
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelStageRequiredInputRoi(&roi, m, 3, in), qxrtErrorInvalidField); });
  EXPECT_EQ(CountReports(err), 1);
  // Start C 2 with size 3 passes the valid extent 4.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelStageRequiredInputRoi(&roi, m, 2, in), qxrtErrorForDeveloper); });
  EXPECT_EQ(CountReports(err), 1);
  // The refused region left roi untouched.
  EXPECT_EQ(roi.size_c, 9);
  // A model without extension records needs the whole input.
  const qxrt_qxm_handle_t plain = LoadFile(R31());
  ASSERT_EQ(qxrtGetModelStageRequiredInputRoi(&roi, ModelOf(plain, 0), 0, FeatureOf(plain, 0, 0)), qxrtSuccess);
  EXPECT_EQ(roi.start_c, 0);
  EXPECT_EQ(roi.size_n, 1);
  // The default input's valid dims are 1 × 4 × 4 × 3.
  EXPECT_EQ(roi.size_h, 4);
  EXPECT_EQ(roi.size_w, 4);
  EXPECT_EQ(roi.size_c, 3);
  // Feature 1 is an output, not one of the model's inputs.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtGetModelStageRequiredInputRoi(&roi, m, 0, FeatureOf(qxm, 0, 1)), qxrtErrorInvalidFeatureHandle); });
}

TEST_F(QxmQueryTest, StageRegionAcceptedAndOthersOnly) {
  qb::QxmFile f = StagedFile();
  // Starts at c 1 with size 3, so 4 fits the extent of 4 and is returned.
  f.models[0].segments[2].ext->rois = {qb::Roi{{0, 0, 0, 1}, {1, 10, 10, 3}}};
  f.models[0].segments[1].ext->rois = {qb::Roi{{0, 0, 0, 0}, {1, 1, 1, 1}}};
  // Segment 1's only region belongs to feature 1, so a query for the input finds no entry. Segment
  // 0's extension has no regions.
  f.models[0].segments[1].ext->roi_handles_first = 1;  // the output's handle: another feature
  const qxrt_qxm_handle_t qxm = LoadFile(f);
  const qxrt_model_handle_t m = ModelOf(qxm, 0);
  const qxrt_feature_handle_t in = FeatureOf(qxm, 0, 0);
  qxrt_roi_t roi;
  ASSERT_EQ(qxrtGetModelStageRequiredInputRoi(&roi, m, 2, in), qxrtSuccess);
  EXPECT_EQ(roi.start_c, 1);
  EXPECT_EQ(roi.size_c, 3);
  // Extensions listing only other inputs (or none): eight zeros.
  for (uint32_t stage : {0u, 1u}) {
    roi = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(qxrtGetModelStageRequiredInputRoi(&roi, m, stage, in), qxrtSuccess);
    EXPECT_EQ(roi.start_n + roi.start_c + roi.size_n + roi.size_h + roi.size_w + roi.size_c, 0);
  }
}

// Slot 4000 holds no file. The refusal is reported twice, as each report line shows.
TEST_F(QxmQueryTest, EmptySlotStageNumber) {
  uint32_t stages = 0;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtGetModelStageNumber(&stages, qxrtInternalMakeModelHandle(4000, 0)), qxrtErrorInvalidQXMHandle);
  });
  EXPECT_EQ(CountOccurrences(err, "qxrtErrorInvalidQXMHandle\nfile="), 2);
}

// Unknown slots give address 0 instead of an offset sum.
TEST_F(QxmQueryTest, AddressesOfABadSlotAreNull) {
  const uint8_t byte = 0;
  EXPECT_EQ(qxrtInternalGetModelInstAddr(&byte, 0xFFFFFFFFFFFFFFFFull), 0u);
  EXPECT_EQ(qxrtInternalGetModelParamAddr(&byte, qxrtInternalMakeQxmHandle(1234)), 0u);
}

}  // namespace
