/*
 * Builds and caches the packed copy of a constant GEMM operand. Get checks the key's sizes, then,
 * under the mutex, reuses the cached entry when every key field and the copied shape match, or
 * packs a new one. PackedIfConstant consults the constant mask and the matrix-vector test before
 * calling Get.
 */
#include "layer/packed_weights.h"

#include <new>

namespace vanto {
namespace dnn {

struct PackedWeights::Entry {
  Key key;  // key.shape is not kept: `shape` holds its copy
  TShape shape;
  std::unique_ptr<float[]> packed;

  bool Matches(const Key& k) const {
    return key.data == k.data && shape == *k.shape && key.operand == k.operand &&
           key.trans == k.trans && key.lanes == k.lanes && key.depth == k.depth &&
           key.count == k.count;
  }
};

PackedWeights::Handle PackedWeights::Get(const Key& key) {
  if (key.lanes <= 0 || key.depth <= 0 || key.count == 0) return nullptr;
  const uint64_t matrix = uint64_t(key.lanes) * uint64_t(key.depth);
  // The byte count count * lanes * depth * sizeof(float) must fit in 64 bits. For example, lanes
  // 17 and depth 33 give 561 floats per matrix.
  if (key.count > UINT64_MAX / sizeof(float) / matrix) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry_ == nullptr || !entry_->Matches(key)) {
    // The stale copy goes first: a Forward still using it keeps its own
    // reference.
    entry_.reset();
    std::shared_ptr<Entry> entry;
    try {
      entry = std::make_shared<Entry>();
      entry->key = key;
      // The entry keeps its own shape copy, so the caller's pointer is not held past the call.
      entry->key.shape = nullptr;
      entry->shape = *key.shape;
      entry->packed.reset(new float[key.count * matrix]);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    for (uint64_t i = 0; i < key.count; ++i) {
      math::vanto_cpu_gemm_pack(key.operand, key.trans, key.lanes, key.depth, key.data + i * matrix,
                                entry->packed.get() + i * matrix);
    }
    entry_ = std::move(entry);
  }
  // This is an aliasing shared_ptr: it points at the packed floats but keeps the whole entry alive
  // for as long as any Forward holds it.
  return Handle(entry_, entry_->packed.get());
}

PackedWeights::Handle PackedWeightsLayer::PackedIfConstant(size_t input,
                                                           const PackedWeights::Key& key, int M,
                                                           int N, int K) {
  if (!Marked(constant_inputs_, input) || math::vanto_cpu_gemm_runs_as_gemv(M, N, K)) {
    return nullptr;
  }
  return packed_weights_.Get(key);
}

}  // namespace dnn
}  // namespace vanto
