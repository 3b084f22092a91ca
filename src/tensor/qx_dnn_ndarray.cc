/*
 * Implements the NDArray view over shared Chunk storage and the aligned allocator that backs owned
 * storage. Constructors size storage through StorageBytes and fast_malloc. Views made by
 * operator[], Reshape, AsArray and Flatten are new NDArrays over the same chunk, differing only in
 * shape, type or element offset. Every byte access goes through Address, which adds offset times
 * the element size to the chunk address. Methods that touch bytes first check HasData, so a tensor
 * whose allocation failed logs "NDArray is not initialized" instead of using a null address.
 */
#include "tensor/qx_dnn_ndarray.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "vantolog/checks.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// Element sizes in bytes, indexed by TypeFlag value, one entry per flag.
const uint64_t TypeSize[kTypeFlagCount] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8, 0};

namespace {

// Pending forced failures for fast_malloc, set by FastMallocFailNextForTest and consumed one per
// call.
std::atomic<int> g_fast_malloc_failures{0};

// Bytes of `count` elements of `dtype`, or false when the element count
// does not fit 32 bits (where ProdSize would wrap).
bool StorageBytes(const TShape& shape, TypeFlag dtype, uint64_t* bytes) {
  // count is 64-bit so the running product cannot wrap while the check below keeps it within 32
  // bits.
  uint64_t count = 1;
  for (unsigned int e : shape) {
    // The check comes before the multiply: for (65536, 65536) count is 65536 when the second
    // dimension arrives, and 65536 > 4294967295 / 65536 = 65535, so the shape is refused. A zero
    // dimension skips the check and makes the count, and the byte size, zero.
    if (e != 0 && count > std::numeric_limits<uint32_t>::max() / e) {
      *bytes = 0;
      return false;
    }
    count *= e;
  }
  *bytes = count * TypeSizeOf(dtype);
  return true;
}

void LogNotInitialized() { VANTO_LOG(LS_ERROR) << "NDArray is not initialized\n"; }

}  // namespace

void* fast_malloc(size_t n) {
  constexpr size_t kExtra = 24;
  // Claims one pending failure: the compare-exchange loop retries until it either decrements the
  // counter or sees it at zero, so concurrent callers each consume a distinct failure.
  int pending = g_fast_malloc_failures.load(std::memory_order_relaxed);
  while (pending > 0 &&
         !g_fast_malloc_failures.compare_exchange_weak(pending, pending - 1,
                                                       std::memory_order_relaxed)) {
  }
  // A claimed failure, or an n so large that n + kExtra would wrap, returns null without calling
  // malloc.
  if (pending > 0 || n > std::numeric_limits<size_t>::max() - kExtra) return nullptr;
  void* raw = malloc(n + kExtra);
  if (raw == nullptr) return nullptr;
  // Rounding raw + 23 down to a multiple of 16 leaves room for the stored pointer: for raw on an
  // 8-byte boundary ending in 0x8, aligned is raw + 8, and for one ending in 0x0 it is raw + 16,
  // so the n bytes still end inside the n + 24 allocated.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kExtra - 1) & ~uintptr_t{15};
  // The raw malloc pointer goes in the pointer-sized slot just below the returned address, where
  // fast_free reads it back.
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void fast_free(void* block) {
  if (block == nullptr) return;
  void* raw;
  // memcpy reads the slot without assuming its alignment; block must come from fast_malloc, since
  // no other pointer has a raw address stored before it.
  std::memcpy(&raw, static_cast<uint8_t*>(block) - sizeof(void*), sizeof(void*));
  free(raw);
}

void FastMallocFailNextForTest(int count) {
  g_fast_malloc_failures.store(count, std::memory_order_relaxed);
}

// chunk_ is created before allocating, so a failed or refused allocation still leaves a chunk with
// a null dptr: HasChunk is then true and HasData false.
NDArray::NDArray(const TShape& shape, TypeFlag dtype)
    : chunk_(std::make_shared<Chunk>()), shape_(shape), dtype_(dtype) {
  uint64_t bytes = 0;
  // A shape whose element count exceeds 32 bits skips allocation and takes the same failure path;
  // zero bytes still goes to fast_malloc, which returns a non-null block.
  void* block = StorageBytes(shape, dtype, &bytes) ? fast_malloc(bytes) : nullptr;
  if (block == nullptr) {
    VANTO_LOG(LS_ERROR) << "NDArray fast_malloc failed!";
    return;
  }
  chunk_->dptr = block;
  chunk_->size = bytes;
  chunk_->owned = true;
}

NDArray::NDArray(void* data, const TShape& shape, TypeFlag dtype) : shape_(shape), dtype_(dtype) {
  uint64_t bytes = 0;
  StorageBytes(shape, dtype, &bytes);
  // The caller's memory is wrapped as not owned, so the Chunk destructor leaves it alone.
  chunk_ = std::make_shared<Chunk>(data, bytes, false);
}

// Every field is taken from other, so the target shares other's chunk and drops its own reference;
// self-assignment leaves all fields unchanged.
NDArray& NDArray::operator=(const NDArray& other) {
  chunk_ = other.chunk_;
  if (this != &other) shape_ = other.shape_;
  dtype_ = other.dtype_;
  offset_ = other.offset_;
  return *this;
}

NDArray::~NDArray() = default;

uint8_t* NDArray::Address() const {
  // offset_ counts elements of the view's own dtype, so AsArray must convert it when the type
  // changes to keep the same byte position.
  return static_cast<uint8_t*>(chunk_->dptr) + offset_ * static_cast<int64_t>(TypeSizeOf(dtype_));
}

void* NDArray::RawData() const {
  if (chunk_ == nullptr) {
    LogNotInitialized();
    return nullptr;
  }
  // A missing chunk is logged; a chunk with a null address returns null silently.
  return chunk_->dptr == nullptr ? nullptr : Address();
}

void* NDArray::TypedData(TypeFlag wanted) const {
  // A type mismatch logs both flags as integers and returns null before RawData is consulted.
  if (dtype_ != wanted) {
    VANTO_LOG(LS_ERROR) << "data type of ndarray do not match specified type. NDArray dtype_: "
                        << static_cast<int>(dtype_) << ", given: " << static_cast<int>(wanted)
                        << "\n";
    return nullptr;
  }
  return RawData();
}

int NDArray::CanonicalAxis(int axis) const {
  const int ndim = static_cast<int>(shape_.ndim());
  if (axis < -ndim || axis >= ndim) {
    VANTO_LOG(LS_ERROR) << "axis " << axis << " out of range for " << ndim << "\n";
  }
  // Out-of-range axes are only logged: -5 on four dimensions returns -1, and 4 returns 4.
  return axis < 0 ? axis + ndim : axis;
}

bool NDArray::SyncCopyFrom(const void* src, size_t size) {
  // size counts elements, not bytes; the copy length is size times the element size.
  VANTO_CHECK_EQ(shape_.ProdSize(), size) << "Memory size do not match";
  VANTO_CHECK(dtype_ != kUnused) << "Type not initialized!";
  if (!HasData()) {
    LogNotInitialized();
    return false;
  }
  std::memcpy(Address(), src, size * TypeSizeOf(dtype_));
  return true;
}

bool NDArray::SyncCopyTo(void* dst, size_t size) const {
  VANTO_CHECK_EQ(shape_.ProdSize(), size) << "Memory size do not match";
  VANTO_CHECK(dtype_ != kUnused) << "Type not initialized!";
  if (!HasData()) {
    LogNotInitialized();
    return false;
  }
  std::memcpy(dst, Address(), size * TypeSizeOf(dtype_));
  return true;
}

NDArray NDArray::DeepCopy() const {
  if (!HasData()) {
    LogNotInitialized();
    return NDArray();
  }
  // The copy gets owned storage for exactly the view's elements at offset 0: row 1 of a (2,3)
  // float tensor yields a 12-byte chunk, not the source's 24.
  NDArray copy(shape_, dtype_);
  VANTO_CHECK(dtype_ != kUnused) << "Type not initialized!";
  // When the copy's allocation fails, it is returned with a null address and nothing is copied.
  if (copy.HasData()) {
    std::memcpy(copy.chunk_->dptr, Address(),
                static_cast<uint64_t>(shape_.ProdSize()) * TypeSizeOf(dtype_));
  }
  return copy;
}

namespace {

template <typename T, typename Print = T>
void WriteLines(std::ostream* out, const void* data, uint32_t count) {
  const auto* values = static_cast<const T*>(data);
  // std::endl writes a newline and flushes after each value.
  for (uint32_t i = 0; i < count; ++i) *out << static_cast<Print>(values[i]) << std::endl;
}

}  // namespace

bool NDArray::Save(std::ostream* out, bool as_text) const {
  if (!HasData()) {
    LogNotInitialized();
    return false;
  }
  const void* data = Address();
  const uint32_t count = shape_.ProdSize();
  if (!as_text) {
    // Binary output is count times element size bytes from the view's start; a type whose element
    // size is zero writes nothing and still returns true.
    out->write(static_cast<const char*>(data),
               static_cast<std::streamsize>(count * TypeSizeOf(dtype_)));
    return true;
  }
  switch (dtype_) {
    case kUint8:
      // 8-bit values print through int so they appear as numbers, not characters.
      WriteLines<uint8_t, int>(out, data, count);
      break;
    case kInt8:
      WriteLines<int8_t, int>(out, data, count);
      break;
    case kInt32:
      WriteLines<int32_t>(out, data, count);
      break;
    case kUint32:
      WriteLines<uint32_t>(out, data, count);
      break;
    case kUint64:
      WriteLines<uint64_t>(out, data, count);
      break;
    case kInt64:
      WriteLines<int64_t>(out, data, count);
      break;
    case kFloat32:
    case kFloat64:
      *out << std::fixed;
      out->precision(6);
      if (dtype_ == kFloat32) {
        // Float values are widened to double for printing.
        WriteLines<float, double>(out, data, count);
      } else {
        WriteLines<double>(out, data, count);
      }
      break;
    default:
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "VantrelRT now only support save txt file for tensor which of type is [float, "
             "float64, int8 ,uint8, int32, uint32, int64, uint64], But type is "
          << static_cast<int>(dtype_);
      // Unsupported types return false before anything is written.
      return false;
  }
  return true;
}

NDArray NDArray::operator[](unsigned int i) const {
  if (chunk_ == nullptr) {
    LogNotInitialized();
    return NDArray();
  }
  // A 0-d tensor and an index at or past the first dimension both give the empty tensor.
  if (shape_.ndim() == 0 || i >= shape_[0]) {
    VANTO_LOG(LS_ERROR) << "index out of range\n";
    return NDArray();
  }
  unsigned int stride = 1;
  // stride is the element count of one sub-tensor: for shape (2,3), index 1 gives stride 3 and
  // offset 3.
  for (uint32_t d = 1; d < shape_.ndim(); ++d) stride *= shape_[d];
  // Indexing a 1-D tensor yields a one-element view of shape (1,) rather than a 0-d one.
  TShape rest = shape_.ndim() == 1 ? TShape{1u} : TShape(shape_.begin() + 1, shape_.end());
  return NDArray(chunk_, rest, dtype_, offset_ + static_cast<int64_t>(i) * stride);
}

NDArray NDArray::Reshape(const TShape& shape) const {
  // Only the element counts must match; the view keeps the chunk and offset.
  if (shape.ProdSize() != shape_.ProdSize()) {
    VANTO_LOG(LS_ERROR) << "target shape size is different from current shape\n";
    return NDArray();
  }
  return NDArray(chunk_, shape, dtype_, offset_);
}

NDArray NDArray::AsArray(const TShape& shape, TypeFlag dtype) const {
  if (chunk_ == nullptr) {
    LogNotInitialized();
    return NDArray();
  }
  // Compare with the bytes after the view's start and keep that start: a
  // byte offset the new element size does not divide cannot be expressed.
  const uint64_t byte_offset = static_cast<uint64_t>(offset_) * TypeSizeOf(dtype_);
  // available counts bytes from the view's start to the chunk's end: a row at float offset 3 in a
  // 24-byte chunk has 12 left, so a 4-float view is refused.
  const uint64_t available = chunk_->size > byte_offset ? chunk_->size - byte_offset : 0;
  const uint64_t new_size = TypeSizeOf(dtype);
  uint64_t need = 0;
  bool fits = StorageBytes(shape, dtype, &need) && need <= available;
  // The start byte must be a multiple of the new element size: byte 12 cannot begin a float64
  // view.
  if (fits && new_size != 0 && byte_offset % new_size != 0) fits = false;
  if (!fits) {
    VANTO_LOG(LS_ERROR) << "memory size that target need is bigger than its own\n";
    return NDArray();
  }
  // The new offset keeps the byte position: byte 12 becomes offset 12 as uint8 and 3 as float32; a
  // type of size zero gets offset 0.
  const int64_t offset = new_size == 0 ? 0 : static_cast<int64_t>(byte_offset / new_size);
  return NDArray(chunk_, shape, dtype, offset);
}

// The view keeps its offset and covers ProdSize consecutive elements from there.
NDArray NDArray::Flatten() const { return NDArray(chunk_, TShape{shape_.ProdSize()}, dtype_, offset_); }

void NDArray::ResetPtr(void* data) {
  // The new chunk is unowned and sized for the shape without the offset; other tensors sharing the
  // old chunk keep it.
  chunk_ = std::make_shared<Chunk>(
      data, static_cast<uint64_t>(shape_.ProdSize()) * TypeSizeOf(dtype_), false);
}

}  // namespace dnn
}  // namespace vanto
