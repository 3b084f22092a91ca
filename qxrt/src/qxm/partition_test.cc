/*
 * Builds single-model R31 files from short segment lists with the qxm_builder writer, runs the
 * stage partition on the written model record and compares its per-segment table with the expected
 * one. A table of cases drives each opening rule and its exceptions. Other tests check the single
 * report for a decreasing group, both counting functions including a model without segments, and
 * that a failed table allocation returns quietly. That last test runs in a child because it
 * replaces the process-wide memory hook.
 */
#include "qxm/partition.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "qxm/qxm_test_util.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

namespace qb = qxm_builder;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

// Segment operator types of each executor class on R31.
constexpr uint32_t kNone = 3, kOpu = 0, kCpu = 1, kGenerated = 4, kDsp = 11;

// The defaults describe a one-core segment in group 0 that reads feature 0 and writes feature 1.
struct Seg {
  uint32_t type;
  uint8_t mask = 1;
  uint32_t group = 0;
  qb::Run inputs{0, 1};
  qb::Run outputs{1, 1};
};

// An R31 model with an extension block and the given segments (features:
// 0 input, 1 output, 2 and 3 intermediate).
qb::Written ModelWith(const std::vector<Seg>& segs) {
  qb::QxmFile f = qb::DefaultFile("R31");
  qb::Model& m = f.models[0];
  // Gives each segment extend info; without it the partition reads every group as 0.
  m.extension = true;
  for (const char* name : {"mid2", "mid3"}) {
    qb::Feature mid;
    mid.name = name;
    mid.region = 3;
    m.features.push_back(mid);
  }
  // Every listed segment is copied from the default model's first segment, so only the fields set
  // below differ.
  const qb::Segment proto = m.segments[0];
  m.segments.clear();
  for (const Seg& s : segs) {
    qb::Segment seg = proto;
    seg.type = s.type;
    seg.core_mask = s.mask;
    seg.inputs = s.inputs;
    seg.outputs = s.outputs;
    if (s.type != kOpu) seg.calls.clear();
    seg.ext = qb::SegmentExt{};
    seg.ext->group = s.group;
    m.segments.push_back(seg);
  }
  return qb::Write(f);
}

// On failure it returns an empty vector plus the status. On success it copies one stage per
// segment the layout lists and frees the table with the host hook.
std::vector<uint32_t> Stages(const qb::Written& w, enumqxrtError* status = nullptr) {
  uint32_t* table = nullptr;
  const uint8_t* model = w.bytes.data() + w.layout.models[0].record;
  const enumqxrtError s = qxrtInternalPartitionStages(&table, model);
  if (status) *status = s;
  if (s != qxrtSuccess) return {};
  std::vector<uint32_t> out(table, table + w.layout.models[0].segments.size());
  qxrtInternalHookFree(table);
  return out;
}

using V = std::vector<uint32_t>;

TEST(QxmPartitionTest, StagesByClassMaskAndGroup) {
  const struct {
    const char* what;
    std::vector<Seg> segs;
    V stages;
  } cases[] = {
      {"host segment opens a stage the next accelerator segment stays in",
       {{kOpu}, {kOpu}, {kCpu}, {kOpu}},
       {0, 0, 1, 1}},
      {"accelerator on another core mask", {{kOpu, 1}, {kOpu, 2}}, {0, 1}},
      {"two-core segment after an accelerator segment", {{kOpu, 3}, {kOpu, 3}}, {0, 1}},
      {"DSP segment that opened a stage keeps later DSP segments",
       {{kOpu}, {kDsp}, {kOpu}, {kDsp}},
       {0, 1, 1, 1}},
      {"first segment opens no stage", {{kDsp}, {kOpu}, {kDsp}}, {0, 0, 1}},
      {"host first", {{kCpu}, {kOpu}, {kDsp}}, {0, 0, 1}},
      {"increasing group", {{kCpu, 1, 0}, {kCpu, 1, 2}, {kCpu, 1, 2}}, {0, 1, 1}},
      {"not-runnable segment reading generated output of its stage",
       {{kGenerated, 1, 0, {0, 1}, {2, 1}}, {kNone, 1, 0, {2, 1}, {3, 1}}},
       {0, 1}},
      {"not-runnable segment reading other features",
       {{kGenerated, 1, 0, {0, 1}, {2, 1}}, {kNone, 1, 0, {0, 1}, {3, 1}}},
       {0, 0}},
      {"two-core segment after pending generated outputs",
       {{kGenerated, 1, 0, {0, 1}, {2, 1}}, {kOpu, 3, 0, {2, 1}, {1, 1}}},
       {0, 1}},
  };
  // A generated segment writing feature 2, then a segment without executor reading feature 2,
  // opens stage 1; reading feature 0 instead keeps both in stage 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    enumqxrtError status = qxrtSuccess;
    EXPECT_EQ(Stages(ModelWith(c.segs), &status), c.stages);
    EXPECT_EQ(status, qxrtSuccess);
  }
}

TEST(QxmPartitionTest, DecreasingGroupFails) {
  // Group 5 opens stage 1, then the smaller group 3 fails.
  const qb::Written w = ModelWith({{kCpu, 1, 0}, {kCpu, 1, 5}, {kCpu, 1, 3}});
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { Stages(w, &status); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(CountReports(err), 1);
  // Rules 1 and 2 come first: an accelerator segment on another mask opens a
  // stage whatever its group.
  EXPECT_EQ(Stages(ModelWith({{kOpu, 1, 5}, {kOpu, 2, 3}}), &status), (V{0, 1}));
  EXPECT_EQ(status, qxrtSuccess);
}

TEST(QxmPartitionTest, Counting) {
  const uint8_t* model = nullptr;
  qb::Written w = ModelWith({{kOpu}, {kCpu}, {kOpu, 2}, {kCpu}});
  model = w.bytes.data() + w.layout.models[0].record;
  uint32_t count = 0;
  ASSERT_EQ(qxrtInternalCountStages(&count, model), qxrtSuccess);
  EXPECT_EQ(count, 3u);  // stages 0, 1, 1, 2
  // The trailing host segment's stage is dropped by the second counter: 2 becomes 1.
  w = ModelWith({{kOpu}, {kCpu}});
  model = w.bytes.data() + w.layout.models[0].record;
  ASSERT_EQ(qxrtInternalCountStages(&count, model), qxrtSuccess);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(qxrtInternalCountStagesWithoutTrailingHost(&count, model), qxrtSuccess);
  EXPECT_EQ(count, 1u);
  // The host segment leads and shares stage 0, so nothing is dropped.
  w = ModelWith({{kCpu}, {kOpu}});
  model = w.bytes.data() + w.layout.models[0].record;
  ASSERT_EQ(qxrtInternalCountStagesWithoutTrailingHost(&count, model), qxrtSuccess);
  EXPECT_EQ(count, 1u);

  // A model without segments fails with one report and leaves count as it was.
  w = ModelWith({});
  model = w.bytes.data() + w.layout.models[0].record;
  count = 99;
  const std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalCountStages(&count, model), qxrtErrorForDeveloper); });
  EXPECT_EQ(CountReports(err), 1);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(qxrtInternalCountSetBits(0xF0F0), 8u);
}

TEST(QxmPartitionTest, TableAllocationFailureIsSilent) {
  // The model is written before the always-failing hook is set; exit codes 10 and 11 tell a
  // refused hook apart from a wrong result.
  const vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    const qb::Written w = ModelWith({{kOpu}, {kCpu}});
    qxrt_memory_hook_t hook = {};
    hook.malloc_fn = [](size_t) -> void* { return nullptr; };
    if (qxrtSetGlobalMemoryHook(&hook) != qxrtSuccess) return 10;
    uint32_t* table = nullptr;
    const enumqxrtError status =
        qxrtInternalPartitionStages(&table, w.bytes.data() + w.layout.models[0].record);
    return status == qxrtErrorForDeveloper && table == nullptr ? 0 : 11;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  // Empty stderr shows the failure returned without a report.
  EXPECT_EQ(r.err, "");
}

}  // namespace
