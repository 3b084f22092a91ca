// Log records and checks shared by the built-in CPU operators.
//
//   VANTO_OP_ERROR("Concat") << "dimension != in_dim";
//       tagged LS_ERROR record "Concat operator dimension != in_dim"
//   LogUnsupportedDtype("Split", "float32", dtype);
//       "op_name: Split. msg: dtype only support float32. Given dtype: 6"
//   LogUnknownType(dtype);
//       untagged LS_FATAL "Unknown type enum 9" of the element-type switches
#ifndef SRC_LAYER_OP_RECORDS_H_
#define SRC_LAYER_OP_RECORDS_H_

#include <stdint.h>

#include <initializer_list>

#include "tensor/qx_dnn_ndarray.h"
#include "vantolog/logging.h"

#define VANTO_OP_ERROR(label) VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << (label) << " operator "

namespace vanto {
namespace dnn {

inline void LogUnsupportedDtype(const char* op, const char* types, int dtype) {
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
      << "op_name: " << op << ". msg: dtype only support " << types << ". Given dtype: " << dtype;
}

inline void LogUnknownType(int dtype) { VANTO_LOG(LS_FATAL) << "Unknown type enum " << dtype; }

// Exactly one input ("<label> Input: [data]") and one output ("<label>
// Output: [output]"); false after the record.
inline bool OneInOneOut(const char* label, size_t inputs, size_t outputs) {
  if (inputs != 1) {
    VANTO_OP_ERROR(label) << label << " Input: [data]";
    return false;
  }
  if (outputs != 1) {
    VANTO_OP_ERROR(label) << label << " Output: [output]";
    return false;
  }
  return true;
}

// Both tensors float32; else the unsupported-type record of the first that
// is not.
inline bool BothFloat32(const char* label, const NDArray& x, const NDArray& y) {
  for (const NDArray* t : {&x, &y}) {
    if (t->dtype() != kFloat32) {
      LogUnsupportedDtype(label, "float32", t->dtype());
      return false;
    }
  }
  return true;
}

// Copies every element of x into y, which must already hold as many elements
// of the same type. False when either has no storage (y untouched).
inline bool CopyWhole(const NDArray& x, NDArray* y) {
  if (y->dtype() == kUnused) return false;
  const void* src = x.RawData();
  if (src == nullptr || y->RawData() == nullptr) return false;
  return y->SyncCopyFrom(src, x.Shape().ProdSize());
}

// The copy of Reshape, Flatten, Squeeze and Unsqueeze: y must hold as many
// elements as x ("data size is not equal out data" under `label`, or -1
// without a record when `count_record` is false) of x's type ("input dtype is
// not equal output dtype"); then the elements are copied. 0 or -1.
inline int CopyIntoOutput(const char* label, bool count_record, const NDArray& x, NDArray* y) {
  if (x.Shape().ProdSize() != y->Shape().ProdSize()) {
    if (count_record) VANTO_OP_ERROR(label) << "data size is not equal out data";
    return -1;
  }
  if (x.dtype() != y->dtype()) {
    VANTO_OP_ERROR(label) << "input dtype is not equal output dtype";
    return -1;
  }
  return CopyWhole(x, y) ? 0 : -1;
}

// Every tensor float32 with storage; else the unsupported-type record of the
// first that is not (its code, even when only its storage is missing).
inline bool AllFloat32(const char* op, std::initializer_list<const NDArray*> tensors) {
  for (const NDArray* t : tensors) {
    if (t->dtype() != kFloat32 || !t->HasChunk() || t->chunk()->dptr == nullptr) {
      LogUnsupportedDtype(op, "float32", t->dtype());
      return false;
    }
  }
  return true;
}

// ---- element counts and output checks ----------------------------------------
// Products of extents are taken in 64 bits. A tensor holds fewer than 2^32
// elements (storage is sized by the 32-bit count), so products saturate at
// kTooManyElements, which no tensor matches.
constexpr uint64_t kTooManyElements = uint64_t{1} << 32;

// a * b, saturated at kTooManyElements (0 when either is 0).
inline uint64_t CountProduct(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a >= kTooManyElements || b >= kTooManyElements) return kTooManyElements;
  const uint64_t p = a * b;  // both below 2^32: no 64-bit overflow
  return p >= kTooManyElements ? kTooManyElements : p;
}

// The product of shape[begin, end), saturated (1 for an empty range).
inline uint64_t ExtentProduct(const TShape& shape, uint32_t begin, uint32_t end) {
  uint64_t p = 1;
  for (uint32_t k = begin; k < end; ++k) p = CountProduct(p, shape[k]);
  return p;
}

// The element count of a shape, saturated.
inline uint64_t ElementCount(const TShape& shape) { return ExtentProduct(shape, 0, shape.ndim()); }

// True when `shape` holds exactly `count` elements (at least `count` when
// `at_least`). A saturated count holds nothing.
inline bool HoldsElements(const TShape& shape, uint64_t count, bool at_least = false) {
  const uint64_t have = ElementCount(shape);
  return have < kTooManyElements && (at_least ? have >= count : have == count);
}

// True when y is of `dtype` and holds exactly `count` elements (at least
// `count` when `at_least`); otherwise the tagged "<label> operator output
// shape or dtype does not match input" and false.
inline bool OutputFits(const char* label, const NDArray& y, TypeFlag dtype, uint64_t count,
                       bool at_least = false) {
  if (y.dtype() == dtype && HoldsElements(y.Shape(), count, at_least)) return true;
  VANTO_OP_ERROR(label) << "output shape or dtype does not match input";
  return false;
}

// Exactly `inputs` inputs and `outputs` outputs; else the tagged
// "<label> operator bottom_blobs size != <n>" (or top_blobs) and false.
inline bool BlobCounts(const char* label, size_t have_in, size_t have_out, size_t inputs,
                       size_t outputs) {
  if (have_in != inputs) {
    VANTO_OP_ERROR(label) << "bottom_blobs size != " << inputs;
    return false;
  }
  if (have_out != outputs) {
    VANTO_OP_ERROR(label) << "top_blobs size != " << outputs;
    return false;
  }
  return true;
}

// The product of `factors` in 64 bits: 0 when any factor is 0, else
// UINT64_MAX when it overflows, which no tensor can hold.
template <typename Factors>
inline uint64_t SaturatingProductOf(const Factors& factors) {
  uint64_t p = 1;
  bool overflow = false;
  for (uint64_t f : factors) {
    if (f == 0) return 0;
    overflow = overflow || __builtin_mul_overflow(p, f, &p);
  }
  return overflow ? UINT64_MAX : p;
}
inline uint64_t SaturatingProduct(std::initializer_list<uint64_t> factors) {
  return SaturatingProductOf(factors);
}

// The element count of `shape` in 64 bits by the same rule
// (TShape::ProdSize wraps at 2^32).
inline uint64_t ElementCount64(const TShape& shape) { return SaturatingProductOf(shape); }

// The eleven element types of the bit-copying operators: every code but
// float16 and unused.
inline bool IsElevenType(int dtype) {
  return dtype >= kBool && dtype <= kFloat64 && dtype != kFloat16;
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_OP_RECORDS_H_
