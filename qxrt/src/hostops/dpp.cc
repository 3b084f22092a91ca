// DPP result conversion (type 3): the accelerator's compact per-batch box
// lists (a header with C times the count, then packed six-field records of
// mixed element types) become plain tensors of six output elements per box.
#include <string.h>

#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::hostops::Feature;
using qxrt::hostops::SatMul;

constexpr uint32_t kFields = 6;

// `size` bytes at src into dst, reversed when `reverse`.
void CopyField(uint8_t* dst, const uint8_t* src, uint32_t size, bool reverse) {
  for (uint32_t k = 0; k < size; ++k) dst[k] = src[reverse ? size - 1 - k : k];
}

uint32_t SizeOf(uint32_t type) {
  uint32_t size = 0;
  if (qxrtGetElementSize(&size, static_cast<qxrt_element_type_t>(type)) != qxrtSuccess) return 0;
  return size;
}

}  // namespace

extern "C" {

enumqxrtError qxrtCalculatePostProcessDppResult(const uint8_t* input, uint32_t in_type,
                                                uint8_t big_endian, qxrt_dimension_t in_valid,
                                                const uint32_t field_types[6], uint32_t out_type,
                                                int32_t fill, uint32_t slots,
                                                qxrt_dimension_t out_valid, uint32_t divisor,
                                                uint32_t* counts, void* output) {
  const uint32_t in_es = SizeOf(in_type), out_es = SizeOf(out_type);
  uint32_t field_sizes[kFields];
  uint64_t packed = 0;
  for (uint32_t f = 0; f < kFields; ++f) packed += field_sizes[f] = SizeOf(field_types[f]);
  // Shapes, and records whose packed fields fit their stride.
  if (in_valid.h != 1 || in_valid.c != kFields || out_valid.h != 1 || out_valid.c != kFields ||
      out_valid.n != in_valid.n || out_valid.w != slots ||
      uint64_t{in_valid.w} < uint64_t{slots} + 1 || divisor == 0 || out_es == 0 ||
      packed > uint64_t{kFields} * in_es)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  if (in_es != 1 && in_es != 2 && in_es != 4 && in_es != 8)
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  const bool reverse = big_endian != 0;
  const uint64_t stride = uint64_t{kFields} * in_es, batch_bytes = stride * in_valid.w;
  uint8_t* out = static_cast<uint8_t*>(output);
  for (uint64_t b = 0; b < in_valid.n; ++b) {
    const uint8_t* batch = input + b * batch_bytes;
    uint8_t bytes[8] = {};
    CopyField(bytes, batch, in_es, reverse);
    uint64_t header = 0;
    memcpy(&header, bytes, in_es);  // little-endian host, zero-extended
    const uint32_t value = static_cast<uint32_t>(header);
    if (value % divisor != 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    const uint32_t count = value / divisor;
    counts[b] = count;
    for (uint32_t k = 0; k < slots; ++k) {
      uint8_t* box = out + ((b * slots + k) * kFields) * out_es;
      if (k >= count) {
        for (uint32_t f = 0; f < kFields; ++f)
          qxrtInternalConvertElement(&fill, QXRT_ELEMENT_INT32, box + f * out_es, out_type);
        continue;
      }
      const uint8_t* record = batch + (uint64_t{k} + 1) * stride;
      uint32_t at = 0;
      for (uint32_t f = 0; f < kFields; ++f) {
        if (field_sizes[f] < 1 || field_sizes[f] > 31) return QXRT_REPORT(qxrtErrorIllegalLayout);
        uint8_t field[32] = {};
        CopyField(field, record + at, field_sizes[f], reverse);
        at += field_sizes[f];
        if (qxrtInternalConvertElement(field, field_types[f], box + f * out_es, out_type) !=
            qxrtSuccess)
          return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
      }
    }
  }
  return qxrtSuccess;
}

enumqxrtError qxrtRunCpuSegmentPostProcessDppResult(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  if (InputCount(segment) != 1) {
    QXRT_LOG_ERROR("post_process_dpp_result should have 1 input, but got %u inputs instead.\n",
                   InputCount(segment));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (OutputCount(segment) != 1) {
    QXRT_LOG_ERROR("post_process_dpp_result should have 1 output, but got %u instead\n",
                   OutputCount(segment));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  Feature in, out;
  HostBuffer data, dense;
  QXRT_RETURN_IF_ERROR(GetInput(&in, segment, 0));
  QXRT_RETURN_IF_ERROR(FetchConverted(&data, ri_id, in.handle, QXRT_FEATURE_DATA_NATIVE_VALID));
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  uint32_t out_es = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(&out_es, out.type));
  QXRT_RETURN_IF_ERROR(HostCalloc(&dense, out.ValidCount(), out_es));

  // Parameter checks: 24 without a report of their own.
  const uint8_t* params = qxrtInternalGetSegmentOperatorParams(segment);
  if (in.valid[0] != out.valid[0] || ParamsSize(segment) != 36) return qxrtErrorIllegalCPUOperator;
  uint32_t field_types[kFields];
  for (uint32_t f = 0; f < kFields; ++f) {
    field_types[f] = Load<uint32_t>(params, 4 + 4 * f);
    if (field_types[f] < 1 || field_types[f] > 16) return qxrtErrorIllegalCPUOperator;
  }
  const uint32_t slots = Load<uint32_t>(params, 28), divisor = Load<uint32_t>(params, 32);
  if (slots != out.valid[2] || divisor == 0) return qxrtErrorIllegalCPUOperator;

  // The input as stored: a big-endian input gets its element bytes back in
  // stored order, so that the kernel reverses whole fields.
  uint32_t in_es = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(&in_es, in.type));
  const uint64_t valid_bytes = SatMul(in.ValidCount(), in_es);
  HostBuffer copy;
  QXRT_RETURN_IF_ERROR(
      HostMalloc(&copy, valid_bytes > in.aligned_bytes ? valid_bytes : in.aligned_bytes, 1));
  if (in.big_endian()) {
    QXRT_RETURN_IF_ERROR(qxrtConvertLayout(copy.get(), NHWC_NATIVE, data.get(), NHWC_NATIVE,
                                           in.type, in.ValidDims(), true));
  } else {
    memcpy(copy.get(), data.get(), valid_bytes);
  }
  data.reset(nullptr);
  HostBuffer counts;
  QXRT_RETURN_IF_ERROR(HostMalloc(&counts, in.valid[0], sizeof(uint32_t)));
  QXRT_RETURN_IF_ERROR(qxrtCalculatePostProcessDppResult(
      static_cast<const uint8_t*>(copy.get()), in.type, in.big_endian() ? 1 : 0,
      in.ValidDimension(), field_types, out.type, Load<int32_t>(params, 0), slots,
      out.ValidDimension(), divisor, static_cast<uint32_t*>(counts.get()), dense.get()));
  copy.reset(nullptr);
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, dense.get(), false));
  return qxrtSuccess;
}

}  // extern "C"
