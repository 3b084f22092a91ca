// Pieces shared by the ROI generators of the marches "Q5 " and "Q5A".
#ifndef QXRT_ISA_GEN_Q5_INTERNAL_H_
#define QXRT_ISA_GEN_Q5_INTERNAL_H_

#include <stdint.h>

#include "isa/gen_q5.h"
#include "qxrt/qxrt_core.h"

namespace qxrt {
namespace isa {

// ceil(value / 2^shift) for value >= 0, truncation towards zero below.
int64_t CeilShift(int64_t value, uint32_t shift);

// The resizer's scale limits: at most 185 input pixels per output step, at
// most 256 output steps per input pixel, in unsigned 32-bit comparisons (a
// reversed ROI or an empty output fails). Warning line and 38 on failure.
enumqxrtError CheckScaleLimits(int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max,
                               uint32_t dst_w, uint32_t dst_h);

// ((max - min) << shift) / (count - 1), wrapping signed 32-bit arithmetic,
// 0 for count 1.
int32_t ScaleStep(int32_t max, int32_t min, uint32_t count, uint32_t shift);

// The starts (8 fraction bits) of the blocks that cut `total` outputs into
// blocks of `per_block`, in an array taken through the host hooks and
// released with the object.
class BlockStarts {
 public:
  BlockStarts() = default;
  ~BlockStarts();
  BlockStarts(const BlockStarts&) = delete;
  BlockStarts& operator=(const BlockStarts&) = delete;

  // Block i starts at first + ((i x advance) >> shift), the product
  // accumulated block by block in unsigned 32 bits and shifted logically;
  // one block when per_block >= total.
  enumqxrtError Fill(uint32_t first, uint32_t total, uint32_t per_block, uint32_t advance,
                     uint32_t shift);

  uint32_t count() const { return array_.count; }
  uint32_t per_block() const { return per_block_; }
  uint32_t start(uint32_t i) const { return static_cast<const uint32_t*>(array_.data)[i]; }
  // Outputs of block i: per_block, the last one the remainder when not 0.
  uint32_t size(uint32_t i) const {
    return i + 1 == count() && total_ % per_block_ != 0 ? total_ % per_block_ : per_block_;
  }

 private:
  qxrt_dyn_array_t array_ = {};
  bool created_ = false;
  uint32_t per_block_ = 0;
  uint32_t total_ = 0;
};

// The NV12 loader of every pad mode (0 and 2 constant, 1 nearest; 51 after
// an error line for any other).
enumqxrtError LoadNv12(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t y_base,
                       uint32_t uv_base, uint32_t pad_base, int32_t height, int32_t width,
                       uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1,
                       const qxrt_sram_region_t& dst, int32_t pad_mode, uint8_t uv_flag,
                       uint64_t* cycles);

}  // namespace isa
}  // namespace qxrt

#endif  // QXRT_ISA_GEN_Q5_INTERNAL_H_
