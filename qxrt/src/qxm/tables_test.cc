// The loader's tables: the scale count each feature's table was built with.
#include "qxm/tables.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "qxm/format.h"
#include "qxm/load_test_util.h"
#include "qxm/qxm_test_util.h"

namespace {

using namespace qxm_load_test;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

// Output features of the second model of a file, each with its expected
// table length: scales along C count the valid C, along N the valid N,
// shifts and float32 none. The tables hold the file's values at that length.
TEST(QxmTables, ScaleCountIsTheLengthOfEachFeatureTable) {
  struct Case {
    uint32_t flags, elem_type;
    std::array<uint32_t, 4> valid;
    std::vector<float> scales;    // written when the scale flag is set
    std::vector<uint8_t> shifts;  // written otherwise
    uint32_t expected;
  };
  constexpr uint32_t kScale = QXRT_FEATURE_FLAG_SCALE, kAlongN = QXRT_FEATURE_FLAG_QUANT_ALONG_N;
  const Case cases[] = {
      {kScale, 1, {1, 1, 2, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 8},
      {kScale | kAlongN, 1, {1, 1, 2, 8}, {0.5f}, {}, 1},
      {kScale | kAlongN, 2, {2, 1, 2, 8}, {0.5f, 0.25f}, {}, 2},
      {kAlongN, 1, {2, 1, 2, 8}, {}, {3, 4}, 0},
      {0, 1, {1, 1, 2, 8}, {}, {1, 1, 1, 1, 1, 1, 1, 1}, 0},
      {kScale, 5, {1, 1, 2, 8}, {}, {}, 0},
  };
  InChild([&] {
    qb::QxmFile f = qb::DefaultFile("R31");
    f.models.push_back(qb::DefaultModel("model1"));
    qb::Model& m = f.models[1];
    const qb::Feature out = m.features[1];
    m.features.resize(1);
    for (const Case& c : cases) {
      qb::Feature feature = out;
      feature.name = "f" + std::to_string(m.features.size());
      feature.flags = c.flags;
      feature.elem_type = c.elem_type;
      feature.valid = c.valid;
      feature.aligned = {c.valid[0], c.valid[1], c.valid[2], 16};
      if ((c.flags & kScale) != 0) {
        feature.SetScales(c.scales);
      } else {
        feature.SetShifts(c.shifts);
      }
      m.features.push_back(feature);
    }
    m.outputs = {1, static_cast<uint32_t>(m.features.size() - 1)};
    m.segments[0].outputs = m.outputs;
    const qxrt_qxm_handle_t qxm = Load(qb::Write(f).bytes);
    for (size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      SCOPED_TRACE(k);
      const qxrt_feature_handle_t feature = FeatureOf(qxm, 1, static_cast<uint32_t>(k + 1));
      uint32_t count = 99;
      ASSERT_EQ(qxrtInternalGetFeatureScaleTableCount(&count, feature), qxrtSuccess);
      EXPECT_EQ(count, c.expected);
      const float* scales = nullptr;
      if (c.expected != 0) {
        ASSERT_EQ(qxrtGetFeatureScaleValues(&scales, feature), qxrtSuccess);
        EXPECT_EQ(std::vector<float>(scales, scales + count), c.scales);
      }
    }
    uint32_t count = 7;
    const std::string err = CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalGetFeatureScaleTableCount(&count, ModelOf(qxm, 1)),
                qxrtErrorInvalidFeatureHandle);
      EXPECT_EQ(qxrtInternalGetFeatureScaleTableCount(nullptr, FeatureOf(qxm, 1, 1)),
                qxrtErrorMemoryOverflow);
    });
    EXPECT_EQ(count, 7u);
    EXPECT_GE(CountReports(err), 2);
    EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
  });
}

}  // namespace
