// The sequential memory plan: every planned tensor gets a numbered slot from
// the first node that names it to the last, slots are handed back to a FIFO
// free list, and each slot is one allocation as large as its largest tensor.
//
// Planned tensors: node inputs that are not initializers, graph inputs or
// graph outputs, and node outputs that are not initializers or graph outputs
// (graph inputs are not excluded there). Everything else is served by the
// caller's tensors, the plan's outputs or the graph's initializers.
//
// No locks: Build runs on the loading thread, CopyNew under the executor's
// mutex; the graph is only read, with find-only look-ups.
#ifndef SRC_PLAN_SEQUENTIAL_MEM_PLAN_H_
#define SRC_PLAN_SEQUENTIAL_MEM_PLAN_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plan/mem_plan.h"

namespace vanto {
namespace dnn {

class SequentialMemPlan : public MemPlan {
 public:
  explicit SequentialMemPlan(std::shared_ptr<Graph> graph);
  ~SequentialMemPlan() override;
  SequentialMemPlan(const SequentialMemPlan&) = delete;
  SequentialMemPlan& operator=(const SequentialMemPlan&) = delete;

  // 0; QX_DNN_STATUS_BAD_MODEL when a slot cannot be sized (no tensor of it
  // has a value info, or one has more than 2^32-1 elements);
  // QX_DNN_STATUS_NO_MEMORY when a slot's storage cannot be allocated.
  int Build() override;
  // A planned name: its slot's tensor (shaped as the slot's largest tensor)
  // and its own value info (null when it has none). Otherwise the graph's
  // initializer and its initializer shape. QX_DNN_STATUS_BAD_MODEL when
  // neither applies or the slot has no storage.
  int GetTensor(const std::string& name, NDArray** tensor, ShapeType** shape_type) override;
  // Same slots and value infos, fresh storage (contents not copied). Null
  // after the "No enough memory" record when a slot cannot be allocated, or
  // when this plan has not been built successfully.
  std::shared_ptr<MemPlan> CopyNew() override;
  // Drops the slot tensors and the slot numbers.
  void Clear();

  // The three steps of Build.
  void BuildTensorRefCnt(std::unordered_map<std::string, int>& ref_counts) const;
  // The slot count.
  int BuildTensorIndexes(std::unordered_map<std::string, int>& ref_counts,
                         std::unordered_map<std::string, int>& tensor_indexes) const;
  int BuildTensorMemory(const std::unordered_map<std::string, int>& tensor_indexes,
                        std::vector<std::unique_ptr<NDArray>>& tensors);

  int SlotCount() const { return static_cast<int>(tensors_.size()); }
  // The slot of a planned name, -1 for any other name.
  int SlotOf(const std::string& name) const;
  // Test seam: the next allocation of slot `slot` (by Build or CopyNew)
  // fails as if memory were exhausted; -1 disarms.
  static void FailSlotAllocationForTest(int slot);

 private:
  // Allocates slot `slot` from shape_types_; null after the record when the
  // storage cannot be had.
  std::unique_ptr<NDArray> AllocateSlot(int slot, uint64_t bytes) const;
  bool IsPlannedInput(const std::string& name) const;
  bool IsPlannedOutput(const std::string& name) const;

  std::shared_ptr<Graph> graph_;
  std::vector<std::unique_ptr<NDArray>> tensors_;        // per slot, owned
  std::vector<ShapeType*> shape_types_;                  // per slot, the graph's
  std::vector<uint64_t> slot_bytes_;                     // per slot
  std::unordered_map<std::string, int> tensor_indexes_;  // name -> slot
  bool built_ = false;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_SEQUENTIAL_MEM_PLAN_H_
