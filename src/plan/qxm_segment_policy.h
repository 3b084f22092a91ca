// Cutting a model's node list into segments: runs of consecutive CPU nodes,
// and single accelerator ("OPU") nodes. Every engine of a model shares the
// segments and their running time estimates.
#ifndef SRC_PLAN_QXM_SEGMENT_POLICY_H_
#define SRC_PLAN_QXM_SEGMENT_POLICY_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/graph.h"

namespace vanto {
namespace dnn {

class Segment {
 public:
  virtual ~Segment();

  int32_t cpu = 1;              // 1 CPU segment, 0 accelerator segment
  std::vector<uint64_t> nodes;  // ascending graph node indexes
  // Microsecond estimates, read and stored atomically by every engine
  // (UpdateEstimate). The accelerator execution estimate is the compiled
  // model's latency and is never updated; CPU segments use only execute_us.
  std::atomic<uint32_t> input_convert_us{0};
  std::atomic<uint32_t> execute_us{0};
  std::atomic<uint32_t> output_convert_us{0};
};

using SegmentList = std::vector<std::shared_ptr<Segment>>;

class Model;

class SegmentPolicy {
 public:
  virtual ~SegmentPolicy();
  // Appends the segments of `model`'s graph to `segments`: 0 or a status.
  virtual int32_t Partition(Model* model, SegmentList& segments) = 0;
};

class QXMSegmentPolicy : public SegmentPolicy {
 public:
  // The estimated latency (microseconds) of the compiled model of an
  // accelerator node, by node name; false when there is none.
  using LatencyLookup = std::function<bool(const std::string& node_name, uint32_t* latency_us)>;

  ~QXMSegmentPolicy() override;

  // PartitionNodes over the model's graph, with the latencies of its
  // analysis; sets the model's ends_with_opu_segment flag.
  int32_t Partition(Model* model, SegmentList& segments) override;

  // Appends the segments of `nodes` to `segments` and sets
  // *ends_with_opu_segment when the last one is an accelerator segment. No
  // nodes: no segment, flag untouched. QX_DNN_STATUS_BAD_MODEL (nothing
  // appended) for an accelerator node without a latency.
  static int32_t PartitionNodes(const std::vector<std::shared_ptr<Node>>& nodes,
                                const LatencyLookup& latency, SegmentList& segments,
                                bool* ends_with_opu_segment);
};

// Folds one measurement into an estimate: new = old x 0.9 + measured x
// (1 - 0.9), in single precision with one fused multiply-add, truncated
// (saturating) to uint32. Separate atomic load and store: concurrent updates
// may be lost, by design.
void UpdateEstimate(std::atomic<uint32_t>& estimate, uint64_t elapsed_ns);
// The same rule on plain values (measured in microseconds).
uint32_t NextEstimate(uint32_t old_us, uint32_t measured_us);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_QXM_SEGMENT_POLICY_H_
