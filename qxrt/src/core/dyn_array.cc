// qxrt_dyn_array_t: growable array of fixed-size elements in host memory or
// in accelerator-visible CPU memory.
#include "core/dyn_array.h"

#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"

namespace {

// Byte size of n elements, or false when it does not fit in 32 bits.
bool StorageBytes(uint32_t element_size, uint64_t n, uint32_t* bytes) {
  // Refusing n above 32 bits first keeps the product below 2^64. For example, element_size 1 << 20
  // and n 1 << 13 give 2^33 bytes, so the function returns false.
  if (n > UINT32_MAX) return false;
  const uint64_t total = static_cast<uint64_t>(element_size) * n;
  if (total > UINT32_MAX) return false;
  *bytes = static_cast<uint32_t>(total);
  return true;
}

uint8_t* ElementAt(const qxrt_dyn_array_t* array, uint32_t index) {
  // The index is widened to size_t so that the byte offset is not computed in 32 bits.
  return static_cast<uint8_t*>(array->data) + static_cast<size_t>(index) * array->element_size;
}

// Grows the capacity to n, computed in 64 bits: a capacity or byte size
// beyond 32 bits is an allocation failure (7, reported, array unchanged).
enumqxrtError Reserve(qxrt_dyn_array_t* array, uint64_t n) {
  // Capacity is never below count, so a smaller n always takes the early return below without
  // reallocating.
  if (n < array->count) array->count = static_cast<uint32_t>(n);  // the array is cut
  if (array->capacity >= n) return qxrtSuccess;
  // Widths beyond 32 bits go straight to the allocation-failure report instead of being truncated.
  void* data =
      n <= UINT32_MAX ? qxrtInternalDynArrayAllocStorage(array, static_cast<uint32_t>(n)) : nullptr;
  if (data == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  if (array->count != 0) {
    // Only the count live elements are copied; slots between count and capacity hold nothing worth
    // keeping.
    memcpy(data, array->data, static_cast<size_t>(array->count) * array->element_size);
  }
  // The old block is freed only after the copy. On first growth data is null and nothing is freed.
  if (array->data != nullptr) qxrtInternalDynArrayFreeStorage(array, array->data);
  array->data = data;
  array->capacity = static_cast<uint32_t>(n);
  return qxrtSuccess;
}

// Room for one more element: double (1 from empty), else one more.
enumqxrtError GrowForOne(qxrt_dyn_array_t* array) {
  if (array->count < array->capacity) return qxrtSuccess;
  // The doubling is done in 64 bits so a large count cannot wrap. From empty, five pushes give
  // capacities 1, 2, 4, 4 and 8.
  const uint64_t doubled = array->count == 0 ? 1 : 2 * static_cast<uint64_t>(array->count);
  if (Reserve(array, doubled) == qxrtSuccess) return qxrtSuccess;
  // The failed doubling has already reported 7 through Reserve before this single-step attempt is
  // made.
  return Reserve(array, static_cast<uint64_t>(array->capacity) + 1);
}

// Appends one unwritten element; reports as EmplaceBack does.
enumqxrtError EmplaceOne(void** out, qxrt_dyn_array_t* array) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCheckMutable(array));
  QXRT_RETURN_IF_ERROR(GrowForOne(array));
  *out = ElementAt(array, array->count);
  array->count += 1;
  return qxrtSuccess;
}

// Empty array of element_size in the given storage kind.
void InitEmpty(qxrt_dyn_array_t* array, uint32_t element_size, uint8_t in_opu_cpumem,
               int32_t alloc_flags, int32_t pool_type) {
  *array = {};
  // InitEmpty is the only place the storage kind and its flags are set. Later allocations and
  // frees follow them.
  array->element_size = element_size;
  array->alloc_flags = alloc_flags;
  array->pool_type = pool_type;
  array->in_opu_cpumem = in_opu_cpumem;
}

enumqxrtError AllocInitial(qxrt_dyn_array_t* array, uint32_t capacity) {
  // A capacity of 0 allocates nothing and leaves data null, which Validate accepts.
  if (capacity == 0) return qxrtSuccess;
  void* data = qxrtInternalDynArrayAllocStorage(array, capacity);
  if (data == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  array->data = data;
  array->capacity = capacity;
  return qxrtSuccess;
}

}  // namespace

extern "C" {

void* qxrtInternalDynArrayAllocStorage(const qxrt_dyn_array_t* array, uint32_t n) {
  uint32_t bytes = 0;
  if (!StorageBytes(array->element_size, n, &bytes)) return nullptr;
  if (!array->in_opu_cpumem) return qxrtInternalHookMalloc(bytes);
  void* data = nullptr;
  // On failure the accelerator-visible path only returns null. The caller reports 7 on top of
  // whatever this wrapper reported.
  if (qxrt_opu_cpumem_alloc_wrapper(&data, bytes, static_cast<uint32_t>(array->alloc_flags),
                                    array->pool_type) != qxrtSuccess) {
    return nullptr;
  }
  return data;
}

void qxrtInternalDynArrayFreeStorage(const qxrt_dyn_array_t* array, void* data) {
  // The free must match the allocator chosen by in_opu_cpumem when the storage was made.
  if (array->in_opu_cpumem) {
    qxrtInternalOpuCpuMemFree(data);
  } else {
    qxrtInternalHookFree(data);
  }
}

enumqxrtError qxrtInternalDynArrayValidate(const qxrt_dyn_array_t* array) {
  if (array == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Handed-over storage belongs to someone else, so it is valid only on a frozen array.
  if (array->handed_over && !array->frozen) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (array->count > array->capacity) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Null data means an empty array with no capacity, and any storage needs a non-zero element
  // size.
  if (array->data == nullptr && (array->count != 0 || array->capacity != 0)) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (array->data != nullptr && array->element_size == 0) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayCheckMutable(const qxrt_dyn_array_t* array) {
  const enumqxrtError status = qxrtInternalDynArrayValidate(array);
  if (status != qxrtSuccess) return status;
  // Unlike the checks above, a frozen array gets 57 here without a report of its own.
  return array->frozen ? qxrtErrorForDeveloper : qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayCreate(qxrt_dyn_array_t* array, uint32_t element_size,
                                         uint32_t capacity) {
  // The arguments are checked before InitEmpty, so a refused create leaves the caller's struct
  // untouched.
  if (array == nullptr || element_size == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  InitEmpty(array, element_size, 0, 0, 0);
  return AllocInitial(array, capacity);
}

enumqxrtError qxrtInternalDynArrayCreateInOpuCpuMem(qxrt_dyn_array_t* array,
                                                    uint32_t element_size, uint32_t capacity,
                                                    int32_t alloc_flags, int32_t pool_type) {
  if (array == nullptr || element_size == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  InitEmpty(array, element_size, 1, alloc_flags, pool_type);
  return AllocInitial(array, capacity);
}

enumqxrtError qxrtInternalDynArrayDestroy(qxrt_dyn_array_t* array) {
  // Destroy skips Validate and never looks at frozen, so it works on frozen and handed-over
  // arrays.
  if (array == nullptr || array->count > array->capacity) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (array->data == nullptr) {
    if (array->count != 0 || array->capacity != 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    return qxrtSuccess;
  }
  // Storage handed over by Freeze is left to its new owner. The storage kind, flags, frozen and
  // handed_over are not cleared.
  if (!array->handed_over) qxrtInternalDynArrayFreeStorage(array, array->data);
  array->element_size = 0;
  array->count = 0;
  array->capacity = 0;
  array->data = nullptr;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayReserve(qxrt_dyn_array_t* array, uint32_t n) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCheckMutable(array));
  // The 32-bit n is widened, so the helper's 64-bit checks never fail here for size alone; only
  // the byte size can exceed 32 bits.
  return Reserve(array, n);
}

enumqxrtError qxrtInternalDynArrayEmplaceBack(void** out, qxrt_dyn_array_t* array) {
  if (out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  return EmplaceOne(out, array);
}

enumqxrtError qxrtInternalDynArrayPushBack(qxrt_dyn_array_t* array, const void* element) {
  if (element == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  void* slot = nullptr;
  const enumqxrtError status = EmplaceOne(&slot, array);
  if (status != qxrtSuccess) return status;
  memcpy(slot, element, array->element_size);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayAppendN(void** out, qxrt_dyn_array_t* array, uint32_t n) {
  // An empty append is refused instead of returning a pointer to nothing.
  if (n == 0 || out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCheckMutable(array));
  // needed is computed in 64 bits, so count 32 plus n 0xFFFFFFF0 exceeds 32 bits. Reserve then
  // fails with 7 and the array is unchanged.
  const uint64_t needed = static_cast<uint64_t>(array->count) + n;
  if (needed > array->capacity) {
    // Twice the capacity when that is enough, else (or when that fails)
    // exactly what is needed.
    const uint64_t doubled = 2 * static_cast<uint64_t>(array->capacity);
    // Count 3, capacity 4, n 10: needed 13 exceeds doubled 8, so capacity becomes 13. Count 4,
    // capacity 4, n 2: needed 6, so the capacity doubles to 8.
    if (doubled < needed || Reserve(array, doubled) != qxrtSuccess) {
      QXRT_RETURN_IF_ERROR(Reserve(array, needed));
    }
  }
  *out = ElementAt(array, array->count);
  // The success of Reserve above proves count + n fits in 32 bits.
  array->count += n;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayInsert(qxrt_dyn_array_t* array, uint32_t index,
                                         const void* element) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayValidate(array));
  // Here a frozen array is refused with a report of its own, before EmplaceOne checks mutability
  // again.
  if (array->frozen || index > array->count || element == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  void* last = nullptr;
  // EmplaceOne grows the array and raises count first, so the shift below has room for the extra
  // element.
  QXRT_RETURN_IF_ERROR(EmplaceOne(&last, array));
  // The address is taken after growth because growth may move data.
  uint8_t* at = ElementAt(array, index);
  memmove(at + array->element_size, at,
          static_cast<size_t>(array->count - 1 - index) * array->element_size);
  memcpy(at, element, array->element_size);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayErase(qxrt_dyn_array_t* array, uint32_t index) {
  // Erase neither validates nor looks at frozen.
  if (array == nullptr || index >= array->count) return QXRT_REPORT(qxrtErrorForDeveloper);
  // index < count with count > 0 is the only guard, and it also rules out null data on a
  // consistent array.
  uint8_t* at = ElementAt(array, index);
  memmove(at, at + array->element_size,
          static_cast<size_t>(array->count - 1 - index) * array->element_size);
  array->count -= 1;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayClear(qxrt_dyn_array_t* array) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCheckMutable(array));
  // Destroy zeroes element_size, so the three values are saved first to rebuild the array.
  const uint32_t element_size = array->element_size;
  const int32_t alloc_flags = array->alloc_flags;
  const int32_t pool_type = array->pool_type;
  // CheckMutable passed, so the array is neither frozen nor handed over, and Destroy frees its
  // storage.
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayDestroy(array));
  // Later storage comes from accelerator-visible CPU memory.
  QXRT_RETURN_IF_ERROR(
      qxrtInternalDynArrayCreateInOpuCpuMem(array, element_size, 0, alloc_flags, pool_type));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayFreeze(qxrt_dyn_array_t* array) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayValidate(array));
  // handed_over keeps Destroy from freeing the data, which now belongs to the caller. Validate
  // ignores frozen, so freezing twice succeeds.
  array->frozen = 1;
  array->handed_over = 1;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDynArrayFreezeToOpu(void** out, qxrt_dyn_array_t* array) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayValidate(array));
  // A host-memory array returns here unfrozen, with no report.
  if (!array->in_opu_cpumem) return qxrtErrorForDeveloper;
  if (out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // An empty array is frozen but not handed over, so Destroy still frees its storage.
  if (array->count == 0) {
    // Nothing to hand out: the array keeps (and later releases) its storage.
    *out = nullptr;
    array->frozen = 1;
    return qxrtSuccess;
  }
  const uint32_t used = array->count * array->element_size;  // fits: the storage was allocated
  if (qxrt::UnifiedAddressSpace()) {
    // The caller takes the storage itself; only the CPU cache is written back.
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayFreeze(array));
    void* opu = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalGetOpuStagingBuffer(
        &opu, used, static_cast<uint32_t>(array->alloc_flags), array->pool_type, array->data));
    QXRT_RETURN_IF_ERROR(qxrtInternalCopyCpuToOpu(opu, array->data, used));
    *out = opu;
    return qxrtSuccess;
  }
  // The caller gets a copy in accelerator memory; the array keeps its storage.
  void* opu = nullptr;
  // The staging block is sized by capacity, but only the used bytes are copied into it.
  QXRT_RETURN_IF_ERROR(qxrtInternalGetOpuStagingBuffer(
      &opu, array->capacity * array->element_size, static_cast<uint32_t>(array->alloc_flags),
      array->pool_type, array->data));
  const enumqxrtError status = qxrtInternalCopyCpuToOpu(opu, array->data, used);
  // After a failed copy the staging block is released, the array stays unfrozen and *out is left
  // as it was.
  if (status != qxrtSuccess) {
    qxrtInternalReleaseOpuStagingBuffer(opu);
    return QXRT_REPORT(status);
  }
  *out = opu;
  // The array keeps and later frees its CPU storage, because handed_over stays 0 on this path.
  array->frozen = 1;
  return qxrtSuccess;
}

}  // extern "C"
