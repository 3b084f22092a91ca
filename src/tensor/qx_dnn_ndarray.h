// The model runtime's CPU tensor.
//
// An NDArray is a view: shared storage (Chunk), a shape, an element type and
// an element offset into the storage. Copies and views share the storage;
// only DeepCopy duplicates bytes. Storage is either owned (16-byte aligned,
// freed with the last view) or caller memory that is never freed.
#ifndef SRC_TENSOR_QX_DNN_NDARRAY_H_
#define SRC_TENSOR_QX_DNN_NDARRAY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <ostream>

#include "tensor/tshape.h"

namespace vanto {
namespace dnn {

// Allocates n bytes 16-byte aligned (null on failure, also when n + 24
// overflows); release with fast_free.
void* fast_malloc(size_t n);
void fast_free(void* block);
// Test seam: the next `count` fast_malloc calls fail.
void FastMallocFailNextForTest(int count);

struct Chunk {
  void* dptr = nullptr;  // null when an owned allocation failed
  uint64_t size = 0;     // bytes
  bool owned = false;    // dptr came from fast_malloc

  Chunk() = default;
  Chunk(void* data, uint64_t bytes, bool is_owned) : dptr(data), size(bytes), owned(is_owned) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() {
    if (owned && dptr != nullptr) fast_free(dptr);
  }
};

// The TypeFlag of an element type T, for NDArray::Dptr<T>.
template <typename T>
struct TypeFlagOf;
#define VANTO_DNN_TYPE_FLAG_OF(T, flag) \
  template <>                           \
  struct TypeFlagOf<T> {                \
    static constexpr TypeFlag value = flag; \
  }
VANTO_DNN_TYPE_FLAG_OF(bool, kBool);
VANTO_DNN_TYPE_FLAG_OF(unsigned char, kUint8);
VANTO_DNN_TYPE_FLAG_OF(signed char, kInt8);
VANTO_DNN_TYPE_FLAG_OF(unsigned short, kUint16);
VANTO_DNN_TYPE_FLAG_OF(short, kInt16);
VANTO_DNN_TYPE_FLAG_OF(unsigned int, kUint32);
VANTO_DNN_TYPE_FLAG_OF(int, kInt32);
VANTO_DNN_TYPE_FLAG_OF(unsigned long, kUint64);
VANTO_DNN_TYPE_FLAG_OF(long, kInt64);
VANTO_DNN_TYPE_FLAG_OF(float, kFloat32);
VANTO_DNN_TYPE_FLAG_OF(double, kFloat64);
#undef VANTO_DNN_TYPE_FLAG_OF

class NDArray {
 public:
  // The empty tensor: no storage, no dimensions, kUnused.
  NDArray() = default;
  // Owned storage of ProdSize(shape) x TypeSize(dtype) bytes, contents
  // undefined. On allocation failure the storage has a null address.
  NDArray(const TShape& shape, TypeFlag dtype);
  // A view over caller memory (never freed by the tensor); data may be null
  // until ResetPtr.
  NDArray(void* data, const TShape& shape, TypeFlag dtype);
  NDArray(const NDArray& other) = default;
  NDArray& operator=(const NDArray& other);
  virtual ~NDArray();

  const TShape& Shape() const { return shape_; }
  TypeFlag dtype() const { return dtype_; }
  int64_t offset() const { return offset_; }
  uint32_t ndim() const { return shape_.ndim(); }
  // True when the tensor has a storage block (its address may still be null).
  bool HasChunk() const { return chunk_ != nullptr; }
  const std::shared_ptr<Chunk>& chunk() const { return chunk_; }

  // Address of the first element; null without storage ("NDArray is not
  // initialized" when there is no storage block at all).
  void* RawData() const;
  // Typed address of the first element; null (with a record) when dtype_ is
  // not T's code or there is no storage block, null when the address is null.
  template <typename T>
  T* Dptr() const {
    return static_cast<T*>(TypedData(TypeFlagOf<T>::value));
  }

  // axis + ndim for a negative axis; out-of-range axes are logged and still
  // returned.
  int CanonicalAxis(int axis) const;

  // Copy count elements between caller memory and the view. count must equal
  // the element count and the type must be set (fatal checks).
  bool SyncCopyFrom(const void* src, size_t size);
  bool SyncCopyTo(void* dst, size_t size) const;
  // A new tensor with owned, compact storage holding the view's elements.
  NDArray DeepCopy() const;
  // Raw bytes (as_text false) or one decimal value per line.
  bool Save(std::ostream* out, bool as_text) const;

  // Views sharing the storage; the empty tensor on failure.
  NDArray operator[](unsigned int i) const;
  NDArray Reshape(const TShape& shape) const;
  NDArray AsArray(const TShape& shape, TypeFlag dtype) const;
  NDArray Flatten() const;
  // Points the tensor at caller memory of ProdSize x TypeSize bytes; shape,
  // type and offset stay.
  void ResetPtr(void* data);

 private:
  NDArray(std::shared_ptr<Chunk> chunk, const TShape& shape, TypeFlag dtype, int64_t offset)
      : chunk_(std::move(chunk)), shape_(shape), dtype_(dtype), offset_(offset) {}
  void* TypedData(TypeFlag wanted) const;
  // RawData for a tensor known to have a storage block with an address.
  uint8_t* Address() const;
  bool HasData() const { return chunk_ != nullptr && chunk_->dptr != nullptr; }

  std::shared_ptr<Chunk> chunk_;
  TShape shape_;
  TypeFlag dtype_ = kUnused;
  int64_t offset_ = 0;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TENSOR_QX_DNN_NDARRAY_H_
