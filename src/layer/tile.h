// Tile: repeats a float32 tensor along its axes; along axis k the output
// holds the data's extent times repeats[k], the data block appearing that
// many times in a row.
#ifndef SRC_LAYER_TILE_H_
#define SRC_LAYER_TILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

namespace tile {

// A repetition and the merged layout Repeat plans for it, kept by the
// operator from call to call.
struct RepeatScratch {
  std::vector<uint32_t> extents, repeats;   // set by the caller
  std::vector<uint32_t> extent, repeat;     // the merged axes
  std::vector<size_t> in_block, out_block;  // bytes of one item along each merged axis
};

// Writes into dst the elements of `elem_size` bytes of src, of extents
// plan->extents, repeated plan->repeats[k] times along each axis k
// (row-major, the output's extents being extents[k] * repeats[k]). Every
// extent and repeat is at least 1, and the output holds fewer than 2^32
// elements. Contiguous runs move with memcpy.
void Repeat(const uint8_t* src, uint8_t* dst, size_t elem_size, RepeatScratch* plan);

}  // namespace tile

class Tile : public VantrelLayer {
 public:
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "Tile"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<tile::RepeatScratch> scratch_;
};

Layer* Tile_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_TILE_H_
