/*
 * Permutes tensor axes so that output axis k is input axis perm[k]. Forward first checks the order
 * against the actual input and the output's shape and dtype, then takes one of three routes. Rank
 * 0 copies the element, and the two 4-D channel swaps use tiled loops chosen by element size
 * through SwapChannels. Every other order goes to GeneralTranspose, which copies the longest
 * trailing run of unmoved axes as one block and steps over the remaining output index with an
 * odometer. The checked order and the index buffers live in an InstanceScratch that is leased for
 * the whole of each Forward call.
 */
#include "layer/transpose.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// Elements are moved whole, so one kernel per element size serves every type.
template <size_t kSize>
struct Element {
  // Only the size matters here: copying an Element moves kSize bytes without interpreting them.
  uint8_t bytes[kSize];
};

// Tile edge of the channel swaps: a tile's source rows stay in cache while
// its destination is written.
constexpr uint32_t kTile = 16;

// [N, C, H, W] -> [N, H, W, C].
template <typename T>
void ChannelsLast(const T* x, T* y, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  // Each batch is a [C, plane] matrix transposed into [plane, C], one kTile by kTile tile at a
  // time; the min bounds cut the edge tiles short when plane or C is not a multiple of 16.
  const size_t plane = size_t{h} * w;
  for (uint32_t b = 0; b < n; ++b) {
    const T* xb = x + b * plane * c;
    T* yb = y + b * plane * c;
    for (size_t p0 = 0; p0 < plane; p0 += kTile) {
      const size_t p1 = std::min(plane, p0 + kTile);
      for (uint32_t c0 = 0; c0 < c; c0 += kTile) {
        const uint32_t c1 = std::min(c, c0 + kTile);
        for (size_t p = p0; p < p1; ++p) {
          for (uint32_t k = c0; k < c1; ++k) yb[p * c + k] = xb[k * plane + p];
        }
      }
    }
  }
}

// [N, H, W, C] -> [N, C, H, W].
template <typename T>
void ChannelsFirst(const T* x, T* y, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  // The inverse of ChannelsLast: each batch is a [plane, C] matrix transposed into [C, plane], and
  // the innermost loop runs over p so the writes to y stay contiguous within a tile.
  const size_t plane = size_t{h} * w;
  for (uint32_t b = 0; b < n; ++b) {
    const T* xb = x + b * plane * c;
    T* yb = y + b * plane * c;
    for (uint32_t c0 = 0; c0 < c; c0 += kTile) {
      const uint32_t c1 = std::min(c, c0 + kTile);
      for (size_t p0 = 0; p0 < plane; p0 += kTile) {
        const size_t p1 = std::min(plane, p0 + kTile);
        for (uint32_t k = c0; k < c1; ++k) {
          for (size_t p = p0; p < p1; ++p) yb[k * plane + p] = xb[p * c + k];
        }
      }
    }
  }
}

bool PermIs(const std::vector<int>& perm, std::initializer_list<int> want) {
  // The four-iterator std::equal also compares lengths, so only a perm of exactly the wanted
  // length matches.
  return std::equal(perm.begin(), perm.end(), want.begin(), want.end());
}

template <size_t kSize>
void SwapChannels(bool to_last, const NDArray& x, NDArray* y) {
  using T = Element<kSize>;
  // The shape is read by position as rank 4. Forward only calls this when perm has four entries,
  // and it has already matched that length to the input rank.
  const TShape& s = x.Shape();
  const auto* src = static_cast<const T*>(x.RawData());
  auto* dst = static_cast<T*>(y->RawData());
  if (to_last) {
    ChannelsLast(src, dst, s[0], s[1], s[2], s[3]);
  } else {
    ChannelsFirst(src, dst, s[0], s[1], s[2], s[3]);
  }
}

// The general routine over the effective order p (a permutation of the
// input's axes); y has the permuted shape.
int GeneralTranspose(const NDArray& x, NDArray* y, const std::vector<int>& p,
                     Transpose::Scratch* scratch) {
  const TypeFlag dtype = x.dtype();
  if (dtype != kInt8 && dtype != kInt32 && dtype != kFloat32) {
    VANTO_OP_ERROR("Transpose") << "only support float32 and int8_t Dtype";
    return -1;
  }
  const size_t size = TypeSizeOf(dtype);
  const TShape& xs = x.Shape();
  const TShape& ys = y->Shape();
  const int r = static_cast<int>(xs.ndim());
  // stride[j] is the input stride, in elements, of the axis that output axis j reads: the product
  // of the input extents after axis p[j].
  std::vector<size_t>& stride = scratch->stride;
  stride.resize(r);
  for (int j = 0; j < r; ++j) {
    size_t s = 1;
    for (int k = p[j] + 1; k < r; ++k) s *= xs[k];
    stride[j] = s;
  }
  // Scanning from the last output axis, unmoved axes (p[j] == j) grow the contiguous block until
  // the first moved axis. After that, lead is the number of output axes before the block and count
  // is the product of their extents. Example: shape [2,3,4] with p {1,0,2} gives block 4, lead 2,
  // count 6 and strides {4, 12}.
  size_t block = 1, count = 1;
  int lead = 0;
  for (int j = r - 1; j >= 0; --j) {
    if (lead == 0 && p[j] == j) {
      block *= xs[j];
    } else {
      if (lead == 0) lead = j + 1;
      count *= xs[p[j]];
    }
  }
  const auto* src = static_cast<const uint8_t*>(x.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  const size_t piece = block * size;
  // An empty tensor succeeds before storage is checked.
  if (count * piece == 0) return 0;
  if (src == nullptr || dst == nullptr) return -1;
  // No outer axis varies (the identity order, or leading extents of 1), so the whole tensor is one
  // block.
  if (count == 1) {
    std::memcpy(dst, src, piece);
    return 0;
  }
  // A plain pointer into the kept index, which the copies could otherwise
  // be taken to change.
  scratch->index.assign(lead, 0);
  uint32_t* idx = scratch->index.data();
  // Output pieces are written in order. at is the input offset, in elements, of the current output
  // index, whose axes before lead are held in idx.
  for (size_t n = 0; n < count; ++n, dst += piece) {
    size_t at = 0;
    for (int k = 0; k < lead; ++k) at += idx[k] * stride[k];
    std::memcpy(dst, src + at * size, piece);
    // Odometer step: the last lead axis counts fastest and carries leftward. Axis 0 never wraps,
    // and it would only overflow after the final piece.
    for (int k = lead - 1; k >= 0; --k) {
      if (++idx[k] < ys[k] || k == 0) break;
      idx[k] = 0;
    }
  }
  return 0;
}

}  // namespace

int Transpose::Init(const AttributeMap& attributes) {
  // A missing "perm" fails here with ReadValue's record.
  if (ReadValue(attributes, &perm_, "perm", "Transpose") != 0) return -1;
  // An empty perm leaves has_perm_ false, and Forward then reverses the axes.
  if (perm_.empty()) return 0;
  // Only the upper bound is checked here. Negative or repeated entries, and a length that differs
  // from the input rank, are refused in Forward.
  for (int v : perm_) {
    if (v >= static_cast<int>(perm_.size())) return -1;
  }
  has_perm_ = true;
  return 0;
}

int Transpose::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 1) {
    VANTO_OP_ERROR("Transpose") << "Transpose Input: [data]";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("Transpose") << "Transpose Output: [output]";
    return -1;
  }
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  const uint32_t r = x.ndim();
  // The lease holds this instance's scratch for the whole call, including GeneralTranspose.
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  // The effective order, checked against the actual input.
  std::vector<int>& p = scratch->order;
  p.resize(r);
  if (has_perm_) {
    std::vector<uint8_t>& seen = scratch->seen;
    // seen marks each input axis taken so far. A repeated axis, a negative entry or a length other
    // than the rank fails; Init has already kept every entry below the length.
    seen.assign(r, 0);
    bool ok = perm_.size() == r;
    for (size_t k = 0; ok && k < r; ++k) {
      ok = perm_[k] >= 0 && !seen[perm_[k]];
      if (ok) seen[perm_[k]] = 1;
    }
    if (!ok) {
      VANTO_OP_ERROR("Transpose") << "perm is not a permutation of input dims";
      return -1;
    }
    p = perm_;
  } else {
    // The default order reverses the axes: rank 3 gives p = {2,1,0}.
    for (uint32_t k = 0; k < r; ++k) p[k] = static_cast<int>(r - 1 - k);
  }
  bool shape_ok = y->dtype() == x.dtype() && y->ndim() == r;
  // Output extent k must equal the input extent of axis p[k].
  for (uint32_t k = 0; shape_ok && k < r; ++k) shape_ok = y->Shape()[k] == x.Shape()[p[k]];
  if (!shape_ok) {
    VANTO_OP_ERROR("Transpose") << "output shape or dtype does not match permuted input";
    return -1;
  }
  // Rank 0 has no axes to permute, so the single element is copied.
  if (r == 0) return CopyWhole(x, y) ? 0 : -1;
  const bool to_last = PermIs(perm_, {0, 2, 3, 1});
  // The tiled swaps are chosen from the configured perm. Any other order goes to the general
  // routine, which accepts fewer types.
  if (!to_last && !PermIs(perm_, {0, 3, 1, 2})) return GeneralTranspose(x, y, p, scratch.get());

  size_t size = 0;
  switch (x.dtype()) {
    case kBool:
    case kUint8:
    case kInt8:
    case kUint16:
    case kInt16:
    case kUint32:
    case kInt32:
    case kUint64:
    case kInt64:
    case kFloat32:
    case kFloat64:
      size = TypeSizeOf(x.dtype());
      break;
    default:
      LogUnknownType(x.dtype());
      return -1;
  }
  const TShape& s = x.Shape();
  // An empty batch, spatial axis or tensor needs no copy and succeeds before storage is checked.
  if (s[0] == 0 || (to_last ? s[2] : s[3]) == 0 || s.ProdSize() == 0) return 0;
  if (x.RawData() == nullptr || y->RawData() == nullptr) return -1;
  if (size == 1) {
    SwapChannels<1>(to_last, x, y);
  } else if (size == 2) {
    SwapChannels<2>(to_last, x, y);
  } else if (size == 4) {
    SwapChannels<4>(to_last, x, y);
  } else {
    // Any size other than 1, 2 and 4 takes the 8-byte kernel.
    SwapChannels<8>(to_last, x, y);
  }
  return 0;
}

VANTO_REGISTER_LAYER(Transpose);

}  // namespace dnn
}  // namespace vanto
