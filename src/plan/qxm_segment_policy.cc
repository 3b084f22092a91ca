/*
 * Splits an ordered node list into execution segments and keeps their timing estimates.
 * PartitionNodes walks the nodes once: non-OPU nodes extend the current segment, and each OPU node
 * becomes a segment of its own, with execute_us seeded from the latency callback. Partition
 * supplies that callback from the model's analyst. NextEstimate blends a new measurement into an
 * estimate, and UpdateEstimate applies it to a shared atomic after converting nanoseconds to whole
 * microseconds.
 */
#include "plan/qxm_segment_policy.h"

#include <cmath>

#include "model/graph.h"
#include "model/model.h"
#include "qx_dnn.h"
#include "vantolog/logging.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {

Segment::~Segment() = default;
SegmentPolicy::~SegmentPolicy() = default;
QXMSegmentPolicy::~QXMSegmentPolicy() = default;

int32_t QXMSegmentPolicy::PartitionNodes(const std::vector<std::shared_ptr<Node>>& nodes,
                                         const LatencyLookup& latency, SegmentList& segments,
                                         bool* ends_with_opu_segment) {
  // Built in a local list, so a failed lookup returns without appending anything to the caller's
  // segments.
  SegmentList cut;
  cut.push_back(std::make_shared<Segment>());
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    const Node& node = *nodes[i];
    if (node.op_type() != "OPU") {
      cut.back()->nodes.push_back(i);
      continue;
    }
    // An accelerator node takes over an empty current segment.
    if (!cut.back()->nodes.empty()) cut.push_back(std::make_shared<Segment>());
    Segment& opu = *cut.back();
    opu.nodes.push_back(i);
    opu.cpu = 0;
    uint32_t latency_us = 0;
    if (!latency(node.name(), &latency_us)) {
      VANTO_LOG(LS_ERROR) << "no compiled model analysis for opu node " << node.name();
      return QX_DNN_STATUS_BAD_MODEL;
    }
    opu.execute_us.store(latency_us, std::memory_order_relaxed);
    // Opens a segment for whatever follows, so a second OPU node in a row cannot join this one:
    // "OO" gives [O:0][O:1].
    cut.push_back(std::make_shared<Segment>());
  }
  // At most one trailing segment is empty: the one opened after a final OPU node, or the initial
  // one when there are no nodes.
  if (cut.back()->nodes.empty()) cut.pop_back();
  // Only sets the flag, never clears it.
  if (!cut.empty() && cut.back()->cpu == 0) *ends_with_opu_segment = true;
  segments.insert(segments.end(), cut.begin(), cut.end());
  return 0;
}

int32_t QXMSegmentPolicy::Partition(Model* model, SegmentList& segments) {
  const std::shared_ptr<Graph> graph = model->graph();
  const QxmModelAnalyst& analyst = model->analyst();
  const std::vector<std::shared_ptr<Node>> nodes = graph->nodes();
  bool ends_with_opu = false;
  const int32_t status = PartitionNodes(
      nodes,
      [&analyst](const std::string& name, uint32_t* latency_us) {
        const QxmModelInfo* info = analyst.Find(name);
        if (info == nullptr) return false;
        *latency_us = info->estimated_latency;
        return true;
      },
      segments, &ends_with_opu);
  if (status == 0 && ends_with_opu) model->set_ends_with_opu_segment(true);
  return status;
}

// Example: old 100, measured 200. gained is about 20.0000048, the fused 100 x 0.9f adds about
// 89.9999976, and the sum 110.0000024 truncates to 110.
uint32_t NextEstimate(uint32_t old_us, uint32_t measured_us) {
  constexpr float kKeep = 0.9f;
  constexpr float kGain = 1.0f - kKeep;                          // 0.100000024f, not 0.1f
  const float gained = static_cast<float>(measured_us) * kGain;  // rounded on its own
  const float next = std::fmaf(static_cast<float>(old_us), kKeep, gained);
  return vrt::SaturatingCast<uint32_t>(next);
}

void UpdateEstimate(std::atomic<uint32_t>& estimate, uint64_t elapsed_ns) {
  // Integer division drops the sub-microsecond part, so 200999 ns counts as 200 us.
  const auto measured = static_cast<uint32_t>(elapsed_ns / 1000);
  const uint32_t old = estimate.load(std::memory_order_relaxed);
  estimate.store(NextEstimate(old, measured), std::memory_order_relaxed);
}

}  // namespace dnn
}  // namespace vanto
