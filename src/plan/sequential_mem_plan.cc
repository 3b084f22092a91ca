/*
 * Lays out a graph's intermediate tensors so that tensors whose lifetimes do not overlap share
 * storage. Build runs three passes in order: it counts references per planned name, hands out slot
 * numbers in node order and recycles them once a name's count drops to zero, then allocates one
 * NDArray per slot shaped like its largest tensor. GetTensor resolves a name to its slot's storage
 * or to a graph initializer. CopyNew repeats the layout with fresh storage.
 */
#include "plan/sequential_mem_plan.h"

#include <atomic>
#include <deque>
#include <limits>

#include "qx_dnn.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

// The slot whose next allocation is to fail, or -1 when disarmed. It is shared by every plan in
// the process.
std::atomic<int> g_fail_slot{-1};

// Bytes of a tensor of `shape` and `dtype`. False when the element count
// does not fit an NDArray (more than 2^32-1 elements at any step, the rule
// NDArray allocation applies).
bool TensorBytes(const ShapeType& shape_type, uint64_t* bytes) {
  uint64_t count = 1;
  for (uint32_t extent : shape_type.shape_) {
    // Checked before multiplying so count stays at most 2^32-1. For shape {65536, 65537} the check
    // stops at the second extent, since 65536 exceeds 4294967295 / 65537 = 65535. A zero extent
    // skips the check and makes the count 0.
    if (extent != 0 && count > std::numeric_limits<uint32_t>::max() / extent) return false;
    count *= extent;
  }
  *bytes = count * TypeSizeOf(shape_type.dtype_);
  return true;
}

template <typename Map>
bool Has(const Map& map, const std::string& name) {
  return map.find(name) != map.end();
}

}  // namespace

SequentialMemPlan::SequentialMemPlan(std::shared_ptr<Graph> graph) : graph_(std::move(graph)) {}

SequentialMemPlan::~SequentialMemPlan() { Clear(); }

void SequentialMemPlan::FailSlotAllocationForTest(int slot) {
  g_fail_slot.store(slot, std::memory_order_relaxed);
}

void SequentialMemPlan::Clear() {
  tensors_.clear();
  tensor_indexes_.clear();
  built_ = false;
}

bool SequentialMemPlan::IsPlannedInput(const std::string& name) const {
  return !Has(graph_->initializers(), name) && !Has(graph_->input_shapes(), name) &&
         !Has(graph_->output_shapes(), name);
}

bool SequentialMemPlan::IsPlannedOutput(const std::string& name) const {
  return !Has(graph_->initializers(), name) && !Has(graph_->output_shapes(), name);
}

int SequentialMemPlan::Build() {
  // Clear comes first so a rebuild starts from no slots. built_ stays false on any failure, which
  // makes CopyNew refuse the plan.
  Clear();
  std::unordered_map<std::string, int> ref_counts;
  BuildTensorRefCnt(ref_counts);
  const int slots = BuildTensorIndexes(ref_counts, tensor_indexes_);
  tensors_.resize(slots);
  const int status = BuildTensorMemory(tensor_indexes_, tensors_);
  built_ = status == 0;
  return status;
}

void SequentialMemPlan::BuildTensorRefCnt(std::unordered_map<std::string, int>& ref_counts) const {
  for (const auto& node : graph_->nodes()) {
    for (const std::string& name : node->inputs()) {
      // Each appearance counts, so a name read twice by one node counts twice.
      if (IsPlannedInput(name)) ++ref_counts[name];
    }
    for (const std::string& name : node->outputs()) {
      if (IsPlannedOutput(name)) ++ref_counts[name];
    }
  }
}

// Example: A writes t1; B reads t1 and writes t2; C reads t2 and writes t3; D reads t3 and writes
// a graph output. t1 takes slot 0, and t2 takes slot 1 because t1 is still held while B runs. t1
// then frees slot 0, and t3 reuses slot 0 at C, giving two slots for three tensors.
int SequentialMemPlan::BuildTensorIndexes(
    std::unordered_map<std::string, int>& ref_counts,
    std::unordered_map<std::string, int>& tensor_indexes) const {
  int slots = 0;
  std::deque<int> free_slots;  // FIFO: the slot freed first is reused first
  for (const auto& node : graph_->nodes()) {
    for (const auto* names : {&node->inputs(), &node->outputs()}) {
      for (const std::string& name : *names) {
        // Names without a count are not planned, and names already placed keep their slot.
        if (!Has(ref_counts, name) || Has(tensor_indexes, name)) continue;
        if (free_slots.empty()) {
          tensor_indexes.emplace(name, slots++);
        } else {
          tensor_indexes.emplace(name, free_slots.front());
          free_slots.pop_front();
        }
      }
    }
    // Released only after the node's outputs have their slots: inputs, then
    // outputs, each in list order.
    for (const auto* names : {&node->inputs(), &node->outputs()}) {
      for (const std::string& name : *names) {
        auto it = ref_counts.find(name);
        // Because release follows assignment, a node's outputs do not take the slot of an input
        // released at that same node.
        if (it != ref_counts.end() && --it->second == 0) {
          free_slots.push_back(tensor_indexes.at(name));
        }
      }
    }
  }
  return slots;
}

int SequentialMemPlan::BuildTensorMemory(const std::unordered_map<std::string, int>& tensor_indexes,
                                         std::vector<std::unique_ptr<NDArray>>& tensors) {
  const size_t slots = tensors.size();
  // shape_types_ points into the graph's value infos, which graph_ keeps alive for the plan's
  // lifetime.
  shape_types_.assign(slots, nullptr);
  slot_bytes_.assign(slots, 0);
  // Each slot takes its largest tensor; of equal sizes the one visited first.
  for (const auto& [name, shape_type] : graph_->value_infos()) {
    auto it = tensor_indexes.find(name);
    if (it == tensor_indexes.end() || shape_type == nullptr) continue;
    uint64_t bytes = 0;
    if (!TensorBytes(*shape_type, &bytes)) {
      VANTO_LOG(LS_ERROR) << "tensor " << name << " has too many elements: " << shape_type->shape_;
      return QX_DNN_STATUS_BAD_MODEL;
    }
    const size_t slot = static_cast<size_t>(it->second);
    // Example: a slot shared by a 64-byte and a 128-byte tensor is shaped as the 128-byte one. A
    // later 64-byte name would not replace it.
    if (shape_types_[slot] == nullptr || slot_bytes_[slot] < bytes) {
      shape_types_[slot] = shape_type.get();
      slot_bytes_[slot] = bytes;
    }
  }
  // Checked per slot: a name without its own value info passes when another name in its slot has
  // one.
  for (const auto& [name, slot] : tensor_indexes) {
    if (shape_types_[static_cast<size_t>(slot)] == nullptr) {
      VANTO_LOG(LS_ERROR) << "tensor " << name << " has no value info";
      return QX_DNN_STATUS_BAD_MODEL;
    }
  }
  uint64_t total = 0;
  for (size_t slot = 0; slot < slots; ++slot) {
    tensors[slot] = AllocateSlot(static_cast<int>(slot), slot_bytes_[slot]);
    // Slots allocated before the failure stay in tensors_ until the next Clear.
    if (tensors[slot] == nullptr) return QX_DNN_STATUS_NO_MEMORY;
    total += slot_bytes_[slot];
  }
  VANTO_LOG(LS_TRACE) << "total mem plan size is " << total << ".";
  return 0;
}

std::unique_ptr<NDArray> SequentialMemPlan::AllocateSlot(int slot, uint64_t bytes) const {
  int armed = slot;
  // The exchange matches and disarms in one atomic step, so only one allocation of the armed slot
  // is affected, across all plans.
  if (g_fail_slot.compare_exchange_strong(armed, -1, std::memory_order_relaxed)) {
    FastMallocFailNextForTest(1);
  }
  const ShapeType& shape_type = *shape_types_[static_cast<size_t>(slot)];
  // Shaped from the slot's largest tensor. bytes is used only in the log record.
  auto tensor = std::make_unique<NDArray>(shape_type.shape_, shape_type.dtype_);
  if (tensor->chunk() == nullptr || tensor->chunk()->dptr == nullptr) {
    VANTO_LOG(LS_ERROR) << "No enough memory for tensor allocate, tensor size: " << bytes
                        << "bytes";
    return nullptr;
  }
  return tensor;
}

int SequentialMemPlan::SlotOf(const std::string& name) const {
  auto it = tensor_indexes_.find(name);
  return it == tensor_indexes_.end() ? -1 : it->second;
}

// Both outputs are nulled on entry, so each failure return leaves them null. A planned name is
// looked up before the initializers.
int SequentialMemPlan::GetTensor(const std::string& name, NDArray** tensor,
                                 ShapeType** shape_type) {
  *tensor = nullptr;
  *shape_type = nullptr;
  auto slot = tensor_indexes_.find(name);
  if (slot != tensor_indexes_.end()) {
    NDArray* slot_tensor = tensors_[static_cast<size_t>(slot->second)].get();
    // Null when Build stopped before reaching this slot's allocation.
    if (slot_tensor == nullptr) {
      VANTO_LOG(LS_ERROR) << "tensor " << name << " has no memory";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    // The name's own value info, which can be smaller than the slot's allocated shape.
    auto info = graph_->value_infos().find(name);
    *shape_type = info != graph_->value_infos().end() ? info->second.get() : nullptr;
    *tensor = slot_tensor;
    return 0;
  }
  auto initializer = graph_->initializers().find(name);
  auto shape = graph_->initializer_shapes().find(name);
  // An initializer is served only when both its tensor and its shape entry exist.
  if (initializer == graph_->initializers().end() || initializer->second == nullptr ||
      shape == graph_->initializer_shapes().end()) {
    VANTO_LOG(LS_ERROR) << "tensor " << name << " is neither planned nor an initializer";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  *tensor = initializer->second.get();
  *shape_type = shape->second.get();
  return 0;
}

// The copy shares slot numbers and shape pointers with this plan, but not storage. On a failed
// allocation, the partial copy is released when it goes out of scope.
std::shared_ptr<MemPlan> SequentialMemPlan::CopyNew() {
  if (!built_) return nullptr;
  auto copy = std::make_shared<SequentialMemPlan>(graph_);
  copy->tensor_indexes_ = tensor_indexes_;
  copy->shape_types_ = shape_types_;
  copy->slot_bytes_ = slot_bytes_;
  copy->tensors_.resize(tensors_.size());
  for (size_t slot = 0; slot < tensors_.size(); ++slot) {
    copy->tensors_[slot] = copy->AllocateSlot(static_cast<int>(slot), slot_bytes_[slot]);
    if (copy->tensors_[slot] == nullptr) return nullptr;
  }
  copy->built_ = true;
  return copy;
}

}  // namespace dnn
}  // namespace vanto
