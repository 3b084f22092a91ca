// The frame of the host-side segment operators: the operator type table,
// element conversion, feature and parameter access, views and write-back.
#include "hostops/frame.h"

#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/slots.h"
#include "ri/ri_query.h"
#include "vrt/arm_semantics.h"

extern "C" {

// Each row's type must equal its index, because qxrtInternalGetCpuOperatorTypeName checks this; a
// row placed out of order makes that type fail lookup.
const qxrt_cpu_operator_table_entry_t qxrt_cpu_operator_table[QXRT_CPU_OPERATOR_TYPES] = {
    {0, "opu_compact_node"},
    {1, "softmax_output"},
    {2, "elementwise"},
    {3, "post_process_dpp_result"},
    {4, "roi_align"},
    {5, "filter_result"},
    {6, "rcnn_post_process"},
    {7, "dpp_stable_sort"},
    {8, "copy_fill"},
    {9, "channelmax_post_process"},
    {10, "stepwise_fit"},
    {11, "pool"},
    {12, "softmax_argmax_div_sum"},
    {13, "heatmap_post_process"},
    {14, "resize_input"},
    {15, "scatter"},
    {16, "detection_post_process"},
};

// Indexes the table directly instead of searching it. A null name, a type at or beyond
// QXRT_CPU_OPERATOR_TYPES, or a row whose stored type differs from its index gives
// qxrtErrorIllegalCPUOperator, and *name is then left untouched.
enumqxrtError qxrtInternalGetCpuOperatorTypeName(const char** name, uint32_t type) {
  if (name == nullptr || type >= QXRT_CPU_OPERATOR_TYPES ||
      qxrt_cpu_operator_table[type].type != type)
    return qxrtErrorIllegalCPUOperator;
  *name = qxrt_cpu_operator_table[type].name;
  return qxrtSuccess;
}

}  // extern "C"

namespace {

// One value read from a source of any convertible type.
struct Value {
  // kind says which of s, u or f holds the value; Read sets the other two to zero.
  enum Kind { kSigned, kUnsigned, kFloat } kind;
  int64_t s;
  uint64_t u;
  double f;
};

// Signed sources sign-extend into s, unsigned sources zero-extend into u, and both float widths
// promote into f, so conversion only ever works from three 64-bit forms. An unknown type returns
// false and leaves *v unchanged.
bool Read(Value* v, const void* src, uint32_t type) {
  switch (type) {
    case QXRT_ELEMENT_INT8:
      *v = {Value::kSigned, qxrt::Load<int8_t>(src, 0), 0, 0};
      return true;
    case QXRT_ELEMENT_INT16:
      *v = {Value::kSigned, qxrt::Load<int16_t>(src, 0), 0, 0};
      return true;
    case QXRT_ELEMENT_INT32:
      *v = {Value::kSigned, qxrt::Load<int32_t>(src, 0), 0, 0};
      return true;
    case QXRT_ELEMENT_INT64:
      *v = {Value::kSigned, qxrt::Load<int64_t>(src, 0), 0, 0};
      return true;
    case QXRT_ELEMENT_UINT8:
      *v = {Value::kUnsigned, 0, qxrt::Load<uint8_t>(src, 0), 0};
      return true;
    case QXRT_ELEMENT_UINT16:
      *v = {Value::kUnsigned, 0, qxrt::Load<uint16_t>(src, 0), 0};
      return true;
    case QXRT_ELEMENT_UINT32:
      *v = {Value::kUnsigned, 0, qxrt::Load<uint32_t>(src, 0), 0};
      return true;
    case QXRT_ELEMENT_UINT64:
      *v = {Value::kUnsigned, 0, qxrt::Load<uint64_t>(src, 0), 0};
      return true;
    case QXRT_ELEMENT_FLOAT32:
      *v = {Value::kFloat, 0, 0, qxrt::Load<float>(src, 0)};
      return true;
    case QXRT_ELEMENT_FLOAT64:
      *v = {Value::kFloat, 0, 0, qxrt::Load<double>(src, 0)};
      return true;
    default:
      return false;
  }
}

// The target must be an element code from INT8 to UINT64. qxrtInternalConvertElement reaches its
// float-target cases only through this test, so the float codes must lie inside this range.
bool IsConvertible(uint32_t type) {
  return type >= QXRT_ELEMENT_INT8 && type <= QXRT_ELEMENT_UINT64;
}

// The value's bits for an integer target: integers as two's complement,
// floats saturated to 32 bits (64 for a 64-bit target) of the target's
// signedness.
uint64_t IntegerBits(const Value& v, bool target_signed, bool target_64) {
  // Integer sources pass through as two's-complement bits, and narrowing happens later by
  // truncation. For example, int64 -1 becomes all ones and is stored in an int8 as 0xFF.
  switch (v.kind) {
    case Value::kSigned:
      return static_cast<uint64_t>(v.s);
    case Value::kUnsigned:
      return v.u;
    case Value::kFloat:
      break;
  }
  // A signed 32-bit saturation is sign-extended to 64 bits so that a later narrowing keeps the low
  // bytes of the saturated int32. For example, 3e9 becomes 0x7FFFFFFF, which an int8 target stores
  // as 0xFF.
  if (target_signed) {
    return target_64
               ? static_cast<uint64_t>(vrt::SaturatingCast<int64_t>(v.f))
               : static_cast<uint64_t>(static_cast<int64_t>(vrt::SaturatingCast<int32_t>(v.f)));
  }
  // An unsigned target saturates in unsigned range and then narrows. For example, 300.7 truncates
  // to 300, which a uint8 target stores as 44.
  return target_64 ? vrt::SaturatingCast<uint64_t>(v.f) : vrt::SaturatingCast<uint32_t>(v.f);
}

template <typename T>
T ToFloat(const Value& v) {
  // Integers are converted by static_cast, so magnitudes beyond the target's mantissa round; int64
  // values above 2^53 are not exact in double.
  switch (v.kind) {
    case Value::kSigned:
      return static_cast<T>(v.s);
    case Value::kUnsigned:
      return static_cast<T>(v.u);
    case Value::kFloat:
      break;
  }
  return static_cast<T>(v.f);
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalConvertElement(const void* src, uint32_t src_type, void* dst,
                                         uint32_t dst_type) {
  Value v;
  // Every refusal happens before anything is written to dst.
  if (src == nullptr || dst == nullptr || !IsConvertible(dst_type) || !Read(&v, src, src_type))
    return qxrtErrorIllegalCPUOperator;
  // Float targets take the source through ToFloat and skip the integer path entirely.
  switch (dst_type) {
    case QXRT_ELEMENT_FLOAT32:
      qxrt::Store<float>(dst, 0, ToFloat<float>(v));
      return qxrtSuccess;
    case QXRT_ELEMENT_FLOAT64:
      qxrt::Store<double>(dst, 0, ToFloat<double>(v));
      return qxrtSuccess;
    default:
      break;
  }
  // Float targets have already returned, so the codes up to INT64 are the signed targets and the
  // rest are unsigned.
  const bool is_signed = dst_type <= QXRT_ELEMENT_INT64;
  // Only the 64-bit targets widen float saturation to 64 bits; every narrower target saturates at
  // 32 bits first.
  const bool is_64 = dst_type == QXRT_ELEMENT_INT64 || dst_type == QXRT_ELEMENT_UINT64;
  const uint64_t bits = IntegerBits(v, is_signed, is_64);
  // Signed and unsigned targets of the same width share one store, because the bits are already
  // two's complement and signedness mattered only for float saturation.
  switch (dst_type) {
    case QXRT_ELEMENT_INT8:
    case QXRT_ELEMENT_UINT8:
      qxrt::Store<uint8_t>(dst, 0, static_cast<uint8_t>(bits));
      break;
    case QXRT_ELEMENT_INT16:
    case QXRT_ELEMENT_UINT16:
      qxrt::Store<uint16_t>(dst, 0, static_cast<uint16_t>(bits));
      break;
    case QXRT_ELEMENT_INT32:
    case QXRT_ELEMENT_UINT32:
      qxrt::Store<uint32_t>(dst, 0, static_cast<uint32_t>(bits));
      break;
    // Only INT64 and UINT64 can reach this point.
    default:
      qxrt::Store<uint64_t>(dst, 0, bits);
      break;
  }
  return qxrtSuccess;
}

}  // extern "C"

namespace qxrt {
namespace hostops {

enumqxrtError GetFeature(Feature* f, qxrt_feature_handle_t handle) {
  f->handle = handle;
  // The handle is stored before the lookup, so a failed lookup still leaves f->handle set.
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f->record, &handle));
  f->type =
      static_cast<qxrt_element_type_t>(QXRT_READ(f->record, qxrt_feature_info_t, element_type));
  f->layout = static_cast<qxrt_layout_type_t>(QXRT_READ(f->record, qxrt_feature_info_t, layout));
  f->flags = QXRT_READ(f->record, qxrt_feature_info_t, flags);
  // Copies the record's four-word aligned and valid arrays, in n, h, w, c order, without reading
  // each field separately.
  memcpy(f->aligned, f->record + offsetof(qxrt_feature_info_t, aligned), sizeof f->aligned);
  memcpy(f->valid, f->record + offsetof(qxrt_feature_info_t, valid), sizeof f->valid);
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(&f->aligned_bytes, handle));
  // An element type with no size gives es 0 rather than a failure; WriteBack refuses such an
  // output.
  if (qxrtGetElementSize(&f->es, f->type) != qxrtSuccess) f->es = 0;
  // An operand's valid tensor lies inside its aligned one: the operators
  // size their buffers by valid counts and walk the aligned layout.
  for (int d = 0; d < 4; ++d) {
    if (f->valid[d] > f->aligned[d]) {
      // Stays empty if the name lookup fails, since that call's result is ignored and the error is
      // still logged.
      const char* name = "";
      qxrtGetFeatureName(&name, handle);
      QXRT_LOG_ERROR("feature [%s] has valid extent %u beyond its aligned %u in dimension %d\n",
                     name, f->valid[d], f->aligned[d], d);
      // f is already filled in at this point, but the caller must not use it after this error.
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
  }
  return qxrtSuccess;
}

enumqxrtError GetInput(Feature* f, const uint8_t* segment, uint32_t k) {
  const uint8_t* handles = qxrtInternalGetSegmentInputFeatureHandles(segment);
  // Handles are 8-byte entries, and the 64-bit multiply keeps the offset from wrapping; input 2 is
  // read at byte 16. k is not checked against InputCount.
  QXRT_RETURN_IF_ERROR(GetFeature(f, Load<uint64_t>(handles, 8ll * k)));
  return qxrtSuccess;
}

enumqxrtError GetOutput(Feature* f, const uint8_t* segment, uint32_t k) {
  const uint8_t* handles = qxrtInternalGetSegmentOutputFeatureHandles(segment);
  QXRT_RETURN_IF_ERROR(GetFeature(f, Load<uint64_t>(handles, 8ll * k)));
  return qxrtSuccess;
}

enumqxrtError GetParams(const uint8_t** params, const uint8_t* segment, uint32_t min_size) {
  // A min_size of 0 is refused as well, so every caller must state a size; both cases report
  // qxrtErrorIncompatibleVersion.
  if (ParamsSize(segment) < min_size || min_size == 0)
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  *params = qxrtInternalGetSegmentOperatorParams(segment);
  return qxrtSuccess;
}

namespace {

enumqxrtError HostAllocate(HostBuffer* out, uint64_t count, uint64_t size, bool zeroed) {
  // SatMul turns an overflowing product into UINT64_MAX, which the next check then rejects.
  const uint64_t bytes = SatMul(count, size);
  if (bytes > SIZE_MAX / 2) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  // A zero-byte request still allocates one byte, so the buffer always holds a real pointer.
  const size_t n = bytes == 0 ? 1 : static_cast<size_t>(bytes);
  void* p = zeroed ? qxrtInternalHookCalloc(n, 1) : qxrtInternalHookMalloc(n);
  if (p == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  out->reset(p);
  return qxrtSuccess;
}

}  // namespace

enumqxrtError HostMalloc(HostBuffer* out, uint64_t count, uint64_t size) {
  return HostAllocate(out, count, size, false);
}
enumqxrtError HostCalloc(HostBuffer* out, uint64_t count, uint64_t size) {
  return HostAllocate(out, count, size, true);
}

View::~View() {
  // cpu_ is set only by a successful Open, so a view that was never opened, or whose Open failed,
  // releases nothing.
  if (cpu_ != nullptr) qxrtInternalReleaseCpuStagingBuffer(cpu_);
}

enumqxrtError View::Open(uint32_t ri_id, const Feature& feature, uint64_t size) {
  // Checking the feature's aligned size first also bounds size to 32 bits, which makes the later
  // uint32_t casts exact.
  if (size > feature.aligned_bytes) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  uint64_t address = 0, room = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetFeatureOpuRange(&address, &room, ri_id, feature.handle));
  // Fetch and commit stay inside the view, and the view inside the block.
  if (size > room) {
    QXRT_LOG_ERROR("a view of %lu bytes leaves the feature's block, which has %lu bytes left\n",
                   static_cast<unsigned long>(size), static_cast<unsigned long>(room));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  void* cpu = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(
      &cpu, static_cast<uint32_t>(size), 0, QXRT_POOL_EXACT, reinterpret_cast<void*>(address)));
  // The members are assigned only after every step has succeeded, so a failed Open leaves the view
  // empty.
  cpu_ = cpu;
  device_ = reinterpret_cast<void*>(address);
  size_ = static_cast<uint32_t>(size);
  return qxrtSuccess;
}

enumqxrtError View::Fetch(uint32_t ri_id, const Feature& feature, uint64_t size) {
  QXRT_RETURN_IF_ERROR(Open(ri_id, feature, size));
  // Copies exactly the size_ bytes that Open viewed.
  QXRT_RETURN_IF_ERROR(qxrtInternalCopyOpuToCpu(cpu_, device_, size_));
  return qxrtSuccess;
}

enumqxrtError View::Commit(uint64_t offset, uint64_t size) const {
  // Testing offset first keeps size_ - offset from wrapping. With size_ 100, offset 90 and size
  // 20, the request exceeds the 10 bytes left and is refused.
  if (offset > size_ || size > size_ - offset) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(qxrtInternalCopyCpuToOpu(static_cast<uint8_t*>(device_) + offset,
                                                static_cast<uint8_t*>(cpu_) + offset,
                                                static_cast<uint32_t>(size)));
  return qxrtSuccess;
}

enumqxrtError FetchConverted(HostBuffer* out, uint32_t ri_id, qxrt_feature_handle_t feature,
                             uint32_t kind) {
  void* data = nullptr;
  // The converted data's ownership passes to out, which releases it on scope exit.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetFeatureData(&data, ri_id, feature, kind, 1));
  out->reset(data);
  return qxrtSuccess;
}

enumqxrtError WriteBack(uint32_t ri_id, const Feature& output, const void* dense, bool big_endian) {
  // These checks guarantee that the padded tensor fits the aligned_bytes buffer and that
  // qxrtAddPadding knows the element width.
  if (!output.ValidInsideAligned() || output.es == 0 ||
      output.AlignedDenseBytes() > output.aligned_bytes) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // A result without padding is its own padded form.
  HostBuffer padded;
  const void* source = dense;
  // When valid equals aligned in all four dimensions, the dense result is used directly. Otherwise
  // it is padded into a zeroed buffer, so the padding bytes are zero.
  if (memcmp(output.valid, output.aligned, sizeof output.valid) != 0) {
    QXRT_RETURN_IF_ERROR(HostCalloc(&padded, output.aligned_bytes, 1));
    QXRT_RETURN_IF_ERROR(
        qxrtAddPadding(padded.get(), output.AlignedDims(), dense, output.ValidDims(), output.type));
    source = padded.get();
  }
  View view;
  // Layout conversion writes straight into the view, and Commit then copies the whole aligned
  // size. On any early return, the destructors release both the view and the padded buffer.
  QXRT_RETURN_IF_ERROR(view.Open(ri_id, output, output.aligned_bytes));
  QXRT_RETURN_IF_ERROR(qxrtConvertLayout(view.data(), output.layout, source, NHWC_NATIVE,
                                         output.type, output.AlignedDims(), big_endian));
  QXRT_RETURN_IF_ERROR(view.Commit());
  return qxrtSuccess;
}

}  // namespace hostops
}  // namespace qxrt
