/*
 * Checks PartitionNodes for segment shapes, seeded latencies, failure and appending, using a
 * string of node types. Also pins the exact single-precision results of NextEstimate and
 * UpdateEstimate.
 */
#include "plan/qxm_segment_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plan/plan_test_util.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {
namespace {

// Nodes "n<i>" of the given types ('C' CPU, 'O' OPU); OPU node i has latency
// 100 + i unless it is listed in `missing`.
struct Cut {
  int status = 0;
  bool ends_with_opu = false;
  SegmentList segments;
  // "[C:0,1][O:2]" form.
  std::string Str() const {
    std::string s;
    for (const auto& seg : segments) {
      s += seg->cpu ? "[C:" : "[O:";
      for (size_t i = 0; i < seg->nodes.size(); ++i) {
        s += (i ? "," : "") + std::to_string(seg->nodes[i]);
      }
      s += "]";
    }
    return s;
  }
};

// Every type letter other than 'O' makes a Relu node. The latency is parsed back from the digits
// after the leading 'n', so node 2 reports 102.
Cut Partition(const std::string& types, const std::string& missing = "") {
  std::vector<std::shared_ptr<Node>> nodes;
  for (size_t i = 0; i < types.size(); ++i) {
    nodes.push_back(std::make_shared<Node>("n" + std::to_string(i),
                                           types[i] == 'O' ? "OPU" : "Relu",
                                           std::vector<std::string>{}, std::vector<std::string>{}));
  }
  auto latency = [&](const std::string& name, uint32_t* us) {
    // Only the one named node lacks a latency, which is how the failure test reaches the BAD_MODEL
    // path.
    if (name == missing) return false;
    *us = 100 + static_cast<uint32_t>(std::stoul(name.substr(1)));
    return true;
  };
  Cut cut;
  cut.status = QXMSegmentPolicy::PartitionNodes(nodes, latency, cut.segments, &cut.ends_with_opu);
  return cut;
}

// Covers an OPU node at each position, consecutive OPU nodes kept apart, and empty input, which
// yields no segments and leaves the flag false.
TEST(SegmentPolicyTest, Shapes) {
  struct Case {
    const char* types;
    const char* segments;
    bool ends_with_opu;
  } cases[] = {
      {"CCOOC", "[C:0,1][O:2][O:3][C:4]", false},
      {"O", "[O:0]", true},
      {"OCC", "[O:0][C:1,2]", false},
      {"CCO", "[C:0,1][O:2]", true},
      {"CCC", "[C:0,1,2]", false},
      {"COCOC", "[C:0][O:1][C:2][O:3][C:4]", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    Cut cut = Partition(c.types);
    EXPECT_EQ(cut.status, 0) << c.types;
    EXPECT_EQ(cut.Str(), c.segments) << c.types;
    EXPECT_EQ(cut.ends_with_opu, c.ends_with_opu) << c.types;
  }
}

// For "COOC", OPU nodes 1 and 2 get 101 and 102. CPU segments and all convert estimates stay at
// their zero start.
TEST(SegmentPolicyTest, AcceleratorSegmentsStartWithTheirCompiledLatency) {
  Cut cut = Partition("COOC");
  ASSERT_EQ(cut.segments.size(), 4u);
  const uint32_t expected_execute[] = {0, 101, 102, 0};
  for (size_t i = 0; i < cut.segments.size(); ++i) {
    EXPECT_EQ(cut.segments[i]->execute_us.load(), expected_execute[i]) << i;
    EXPECT_EQ(cut.segments[i]->input_convert_us.load(), 0u);
    EXPECT_EQ(cut.segments[i]->output_convert_us.load(), 0u);
  }
}

TEST(SegmentPolicyTest, AcceleratorNodeWithoutAnalysisFails) {
  Cut cut = Partition("COC", "n1");
  EXPECT_EQ(cut.status, QX_DNN_STATUS_BAD_MODEL);
  // Node 0 was already placed when node 1 failed, yet nothing reaches the list, because the cut
  // stays local until the end.
  EXPECT_TRUE(cut.segments.empty());
  EXPECT_FALSE(cut.ends_with_opu);
}

// The lookup always fails but is never called, since the only node is a CPU node. The pre-existing
// segment stays in front.
TEST(SegmentPolicyTest, PartitionAppendsToTheGivenList) {
  std::vector<std::shared_ptr<Node>> nodes = {
      std::make_shared<Node>("a", "Relu", std::vector<std::string>{}, std::vector<std::string>{})};
  SegmentList segments = {std::make_shared<Segment>()};
  bool flag = false;
  ASSERT_EQ(QXMSegmentPolicy::PartitionNodes(
                nodes, [](const std::string&, uint32_t*) { return false; }, segments, &flag),
            0);
  EXPECT_EQ(segments.size(), 2u);
}

// Includes a gain below one that truncates to 0, and all-ones inputs whose float sum goes past the
// uint32 range and saturates to its maximum.
TEST(EstimateTest, SinglePrecisionFusedUpdate) {
  struct Case {
    uint32_t old_us, measured_us, expected;
  } cases[] = {
      {100, 200, 110},
      {0, 1, 0},
      {1000, 0, 900},
      {12, 2, 11},               // unfused arithmetic gives 10
      {0, 100000000, 10000002},  // double arithmetic gives 10000000
      {123456789, 987654321, 209876560},
      {4294967295u, 4294967295u, 4294967295u},  // 2^32 as float saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextEstimate(c.old_us, c.measured_us), c.expected)
        << c.old_us << " " << c.measured_us;
  }
}

TEST(EstimateTest, UpdateMeasuresWholeMicroseconds) {
  std::atomic<uint32_t> estimate{100};
  UpdateEstimate(estimate, 200999);  // 200 us
  EXPECT_EQ(estimate.load(), 110u);
  UpdateEstimate(estimate, 999);  // 0 us
  // 110 x 0.9f is about 98.9999974, which single precision rounds to 99.0 before truncation, so
  // the result is 99 rather than 98.
  EXPECT_EQ(estimate.load(), 99u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
