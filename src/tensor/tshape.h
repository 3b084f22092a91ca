// Shapes and element-type codes of the model runtime's CPU tensors.
//
// TShape is a small-buffer array of unsigned 32-bit extents (outermost
// first): up to four extents live inline, more in a heap array that is kept
// for reuse when the shape shrinks. TypeFlag names an element type; TypeSize
// gives its size in bytes.
#ifndef SRC_TENSOR_TSHAPE_H_
#define SRC_TENSOR_TSHAPE_H_

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <ostream>

namespace vanto {
namespace dnn {

template <typename ValueType>
class Tuple {
 public:
  static constexpr uint32_t kInlineCapacity = 4;

  Tuple() = default;
  Tuple(const Tuple& other) { Assign(other.begin(), other.end()); }
  Tuple(std::initializer_list<ValueType> init) { Assign(init.begin(), init.end()); }
  template <typename It>
  Tuple(It first, It last) {
    Assign(first, last);
  }
  virtual ~Tuple() { delete[] heap_data_; }

  Tuple& operator=(const Tuple& other) {
    if (this != &other) Assign(other.begin(), other.end());
    return *this;
  }

  // Makes [first, last) the contents. A heap array is allocated only when the
  // range outgrows the current capacity, and before the old one is released,
  // so that a failing allocation leaves the tuple as it was.
  template <typename It>
  void Assign(It first, It last) {
    const auto n = static_cast<uint32_t>(std::distance(first, last));
    ValueType* dst;
    if (capacity_ < n) {
      ValueType* grown = new ValueType[n];
      delete[] heap_data_;
      heap_data_ = grown;
      capacity_ = n;
      dst = heap_data_;
    } else if (n > kInlineCapacity) {
      dst = heap_data_;
    } else {
      capacity_ = kInlineCapacity;
      dst = inline_data_;
    }
    count_ = n;
    std::copy(first, last, dst);
  }

  uint32_t ndim() const { return count_; }
  ValueType* begin() { return data(); }
  ValueType* end() { return data() + count_; }
  const ValueType* begin() const { return data(); }
  const ValueType* end() const { return data() + count_; }
  ValueType& operator[](uint32_t i) { return data()[i]; }
  const ValueType& operator[](uint32_t i) const { return data()[i]; }

  bool operator==(const Tuple& other) const {
    return count_ == other.count_ &&
           (count_ == 0 || std::memcmp(begin(), other.begin(), count_ * sizeof(ValueType)) == 0);
  }
  bool operator!=(const Tuple& other) const { return !(*this == other); }

 protected:
  ValueType* data() { return count_ <= kInlineCapacity ? inline_data_ : heap_data_; }
  const ValueType* data() const { return count_ <= kInlineCapacity ? inline_data_ : heap_data_; }

  // n elements, each `value`, storage chosen as Assign chooses it.
  void Fill(uint32_t n, ValueType value) {
    if (n > kInlineCapacity) {
      heap_data_ = new ValueType[n];
      capacity_ = n;
    }
    count_ = n;
    std::fill(begin(), end(), value);
  }

  uint32_t count_ = 0;
  uint32_t capacity_ = kInlineCapacity;
  ValueType inline_data_[kInlineCapacity] = {};
  ValueType* heap_data_ = nullptr;
};

class TShape : public Tuple<unsigned int> {
 public:
  TShape() = default;
  // n dimensions, each of extent 1.
  explicit TShape(unsigned int n) { Fill(n, 1u); }
  TShape(std::initializer_list<unsigned int> init) : Tuple(init) {}
  template <typename It>
  TShape(It first, It last) : Tuple(first, last) {}
  TShape(const TShape& other) = default;
  TShape& operator=(const TShape& other) = default;
  ~TShape() override = default;

  // Product of the extents, wrapping modulo 2^32; 1 without dimensions.
  unsigned int ProdSize() const {
    unsigned int prod = 1;
    for (unsigned int e : *this) prod *= e;
    return prod;
  }
};

// "(", extents separated by ",", one more "," after a single extent, ")".
inline std::ostream& operator<<(std::ostream& os, const TShape& shape) {
  os << '(';
  for (uint32_t i = 0; i < shape.ndim(); ++i) {
    if (i != 0) os << ',';
    os << shape[i];
  }
  if (shape.ndim() == 1) os << ',';
  return os << ')';
}

enum TypeFlag : int32_t {
  kBool = 0,
  kUint8 = 1,
  kInt8 = 2,
  kUint16 = 3,
  kInt16 = 4,
  kUint32 = 5,
  kInt32 = 6,
  kUint64 = 7,
  kInt64 = 8,
  kFloat16 = 9,
  kFloat32 = 10,
  kFloat64 = 11,
  kUnused = 12,
};

constexpr int kTypeFlagCount = 13;

// Bytes per element, indexed by TypeFlag; kUnused has 0.
extern const uint64_t TypeSize[kTypeFlagCount];

// TypeSize with a range check: 0 for a code outside the table.
inline uint64_t TypeSizeOf(int32_t type) {
  return type >= 0 && type < kTypeFlagCount ? TypeSize[type] : 0;
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TENSOR_TSHAPE_H_
