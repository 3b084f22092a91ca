// The extents of intermediate features against the model's intermediate
// region, as loading and verification see them.
#include <gtest/gtest.h>

#include <string>

#include "qxm/format.h"
#include "qxm/qxm_test_util.h"
#include "qxm/verify.h"
#include "support/capture.h"

namespace {

namespace qb = qxm_builder;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

// The default model with one int8 intermediate feature "mid" of 64 stored
// bytes (1 x 4 x 4 x 4) at `offset`, in an intermediate region of `region`
// bytes; a non-zero `field80` is its explicit stored size.
qb::Written FileWithMid(uint32_t region, uint32_t offset, uint32_t field80 = 0) {
  qb::QxmFile f = qb::DefaultFile();
  qb::Model& m = f.models[0];
  qb::Feature mid;
  mid.name = "mid";
  mid.region = 3;
  mid.aligned = {1, 4, 4, 4};
  mid.valid = {1, 4, 4, 4};
  mid.data_offset = offset;
  mid.field80 = field80;
  mid.SetShifts(std::vector<uint8_t>(4, 1));
  m.features.push_back(mid);
  m.intermediate_size = region;
  return qb::Write(f);
}

struct Outcome {
  enumqxrtError status;
  std::string err;
};

Outcome Load(const qb::Written& w) {
  Outcome o{qxrtSuccess, ""};
  qxrt_qxm_handle_t qxm = 0;
  o.err =
      CaptureStderr([&] { o.status = qxrtLoadQXMFromAddr(&qxm, w.bytes.data(), w.bytes.size()); });
  if (o.status == qxrtSuccess) {
    EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
  }
  return o;
}

TEST(QxmLayoutCheckTest, IntermediateOutsideItsRegionIsRefused) {
  const struct {
    const char* what;
    uint32_t region, offset, field80;
    const char* numbers;  // as the error line gives them
  } cases[] = {
      {"offset at the region's end", 4096, 4096, 0,
       "at offset 4096 with 64 bytes ends at 4160, past its region of 4096 bytes"},
      {"straddling the end by 16 bytes", 4096, 4048, 0,
       "at offset 4048 with 64 bytes ends at 4112, past its region of 4096 bytes"},
      {"offset that wraps 32 bits", 4096, 0xFFFFFFF0u, 0,
       "at offset 4294967280 with 64 bytes ends at 4294967344, past its region of 4096 bytes"},
      {"region smaller than the feature", 32, 0, 0,
       "at offset 0 with 64 bytes ends at 64, past its region of 32 bytes"},
      {"explicit size larger than the region", 4096, 0, 8192,
       "at offset 0 with 8192 bytes ends at 8192, past its region of 4096 bytes"},
      {"no intermediate region", 0, 0, 0, "but no intermediate region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qb::Written w = FileWithMid(c.region, c.offset, c.field80);
    const Outcome o = Load(w);
    EXPECT_EQ(o.status, qxrtErrorIllegalQXM);
    EXPECT_NE(o.err.find("model \"model0\": intermediate feature \"mid\""), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(c.numbers), std::string::npos) << o.err;
    EXPECT_GE(CountReports(o.err), 1);
    // The verifier runs the same check.
    std::string err =
        CaptureStderr([&] { EXPECT_EQ(qxrtVerifyQXM(w.bytes.data()), qxrtErrorIllegalQXM); });
    EXPECT_NE(err.find("\"mid\""), std::string::npos);
  }
}

TEST(QxmLayoutCheckTest, IntermediateUpToTheRegionsEndLoads) {
  const struct {
    const char* what;
    uint32_t region, offset, field80;
  } cases[] = {
      {"last 64 bytes of the region", 4096, 4032, 0},
      {"the whole region", 64, 0, 0},
      {"explicit size filling the region", 4096, 0, 4096},
      {"explicit size 0 at the region's end", 4096, 4096, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Load(FileWithMid(c.region, c.offset, c.field80));
    EXPECT_EQ(o.status, qxrtSuccess) << o.err;
  }
}

// Input and output features are placed by the caller's regions, not by
// their offsets: an offset beyond anything the file sizes still loads.
TEST(QxmLayoutCheckTest, InputAndOutputOffsetsAreNotRegionBound) {
  qb::QxmFile f = qb::DefaultFile();
  f.models[0].features[0].data_offset = 0xFFFFFFF0u;
  f.models[0].features[1].data_offset = 0x10000u;
  const Outcome o = Load(qb::Write(f));
  EXPECT_EQ(o.status, qxrtSuccess) << o.err;
}

}  // namespace
