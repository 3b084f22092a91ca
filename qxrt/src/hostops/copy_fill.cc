// Copy-fill (type 8) and stepwise fit (type 10): two small data-movement
// operators.
#include <string.h>

#include "core/config.h"
#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "vrt/arm_semantics.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::hostops::Feature;
using qxrt::hostops::SatAdd;
using qxrt::hostops::SatMul;
using qxrt::hostops::View;

// Raw fetch of the first valid-total-byte-size bytes of a feature, read as
// dense native data; its element size (0 refused).
enumqxrtError FetchDense(View* view, uint32_t* es, uint32_t ri_id, const Feature& f) {
  uint32_t bytes = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureValidTotalByteSize(&bytes, f.handle));
  QXRT_RETURN_IF_ERROR(view->Fetch(ri_id, f, bytes));
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(es, f.type));
  // The callers divide byte sizes by this element size, so zero is refused here.
  if (*es == 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  return qxrtSuccess;
}

// Element index of start (n, h, w, c) in a dense tensor of dims (saturated).
uint64_t DenseIndex(const int64_t start[4], const uint32_t dims[4]) {
  // Row-major index over n, h, w and c, so dims[0] never enters the product: start 0, 1, 2, 0 in
  // dims 1, 4, 5, 3 gives ((0 * 4 + 1) * 5 + 2) * 3 + 0 = 21. Saturation turns a huge index into
  // UINT64_MAX, which the bound checks then refuse.
  uint64_t index = static_cast<uint64_t>(start[0]);
  for (int k = 1; k < 4; ++k)
    index = SatAdd(SatMul(index, dims[k]), static_cast<uint64_t>(start[k]));
  return index;
}

// Inputs of at least this many values amortise building the pair table.
constexpr uint64_t kPairTableMinimum = 1u << 18;

}  // namespace

extern "C" {

// Converts every element of input 0 to int32, adds the offset from parameter bytes 48 to 51 and
// converts the result to input 1's type. It then copies one run of these converted elements over a
// copy of input 1 and writes that copy back as the output. The first 48 parameter bytes hold the
// source start, destination start and extent, four int32 each.
enumqxrtError qxrtRunCpuSegmentCopyFill(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  if (InputCount(segment) != 2 || OutputCount(segment) != 1)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  Feature in0, in1, out;
  View view0, view1;
  uint32_t e0 = 0, e1 = 0;
  QXRT_RETURN_IF_ERROR(GetInput(&in0, segment, 0));
  QXRT_RETURN_IF_ERROR(FetchDense(&view0, &e0, ri_id, in0));
  QXRT_RETURN_IF_ERROR(GetInput(&in1, segment, 1));
  QXRT_RETURN_IF_ERROR(FetchDense(&view1, &e1, ri_id, in1));
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  // The output must share input 1's type and valid dims, because the working copy of input 1 is
  // written back as the output.
  if (out.type != in1.type || memcmp(out.valid, in1.valid, sizeof out.valid) != 0)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  HostBuffer working;
  QXRT_RETURN_IF_ERROR(HostMalloc(&working, view1.size(), 1));
  memcpy(working.get(), view1.data(), view1.size());
  const uint8_t* params = nullptr;
  QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 52));
  const uint32_t e = e1;  // the output's element size: its type is input 1's
  // m is the number of elements of input 0, each converted below.
  const uint64_t m = view0.size() / e0;
  HostBuffer converted;
  QXRT_RETURN_IF_ERROR(HostMalloc(&converted, m, e));
  const int32_t offset = Load<int32_t>(params, 48);
  uint8_t* to = static_cast<uint8_t*>(converted.get());
  for (uint64_t i = 0; i < m; ++i) {
    int32_t v = 0;
    if (qxrtInternalConvertElement(view0.data() + i * e0, in0.type, &v, QXRT_ELEMENT_INT32) !=
        qxrtSuccess)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    v = vrt::WrapAdd(v, offset);
    if (qxrtInternalConvertElement(&v, QXRT_ELEMENT_INT32, to + i * e, in1.type) != qxrtSuccess)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }

  // The window, in 64 bits: huge values fail the checks instead of wrapping.
  int64_t source[4], destination[4], extent[4];
  for (int k = 0; k < 4; ++k) {
    source[k] = Load<int32_t>(params, 4 * k);
    destination[k] = Load<int32_t>(params, 16 + 4 * k);
    extent[k] = Load<int32_t>(params, 32 + 4 * k);
    // Each axis must be non-negative and the source window must fit input 0's valid dims; the
    // destination is bounded only as a whole run, below.
    if (extent[k] < 0 || source[k] < 0 || destination[k] < 0 ||
        source[k] + extent[k] > static_cast<int64_t>(in0.valid[k]))
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Saturating product of the extents: extent 1, 1, 2, 3 gives 6 elements.
  const uint64_t k_count =
      SatMul(SatMul(static_cast<uint64_t>(extent[0]), static_cast<uint64_t>(extent[1])),
             SatMul(static_cast<uint64_t>(extent[2]), static_cast<uint64_t>(extent[3])));
  const uint64_t s = DenseIndex(source, in0.valid);
  const uint64_t d = DenseIndex(destination, in1.valid);
  // Both runs of k_count elements must lie inside their buffers: the one at s within the m
  // converted elements, the one at d within the elements of input 1.
  if (SatAdd(s, k_count) > m || SatAdd(d, k_count) > view1.size() / e)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // A single contiguous run of k_count elements is copied from dense index s to dense index d.
  memcpy(static_cast<uint8_t*>(working.get()) + d * e, to + s * e, k_count * e);
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, working.get(), false));
  return qxrtSuccess;
}

void qxrtCalculateStepwiseFitInt8(const int8_t* input, uint64_t count, const int8_t* table,
                                  int8_t* output) {
  // Value x selects entry x + 128: the unsigned byte of x with its top bit
  // flipped. Large inputs go two values per look-up through a table of
  // 65536 byte pairs (when it can be had; else one value at a time).
  const uint8_t* t = reinterpret_cast<const uint8_t*>(table);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(input);
  uint8_t* out = reinterpret_cast<uint8_t*>(output);
  uint64_t i = 0;
  HostBuffer pairs_buffer;
  if (count >= kPairTableMinimum)
    pairs_buffer.reset(qxrtInternalHookMalloc(65536 * sizeof(uint16_t)));
  if (pairs_buffer.get() != nullptr) {
    uint16_t* pairs = static_cast<uint16_t*>(pairs_buffer.get());
    // Entry hi << 8 | lo holds the table result for byte lo in its low byte and for byte hi in its
    // high byte, so one look-up maps two input bytes.
    for (uint32_t hi = 0; hi < 256; ++hi)
      for (uint32_t lo = 0; lo < 256; ++lo)
        pairs[hi << 8 | lo] = static_cast<uint16_t>(t[lo ^ 0x80u] | t[hi ^ 0x80u] << 8);
    // Four pairs per pass; the remaining values, fewer than eight, go through the byte loop below.
    for (; i + 8 <= count; i += 8) {
      const uint16_t a = Load<uint16_t>(in, static_cast<int64_t>(i));
      const uint16_t b = Load<uint16_t>(in, static_cast<int64_t>(i + 2));
      const uint16_t c = Load<uint16_t>(in, static_cast<int64_t>(i + 4));
      const uint16_t d = Load<uint16_t>(in, static_cast<int64_t>(i + 6));
      qxrt::Store<uint16_t>(out, static_cast<int64_t>(i), pairs[a]);
      qxrt::Store<uint16_t>(out, static_cast<int64_t>(i + 2), pairs[b]);
      qxrt::Store<uint16_t>(out, static_cast<int64_t>(i + 4), pairs[c]);
      qxrt::Store<uint16_t>(out, static_cast<int64_t>(i + 6), pairs[d]);
    }
  }
  // This loop handles every value when the input is below kPairTableMinimum or the pair table
  // could not be allocated; x = -128 is byte 0x80 and selects entry 0.
  for (; i < count; ++i) out[i] = t[in[i] ^ 0x80u];
}

void qxrtCalculateStepwiseFitInt32(const void* input, uint64_t count, const int8_t* table,
                                   int8_t* output) {
  const uint8_t* bytes = static_cast<const uint8_t*>(input);
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t x = Load<int32_t>(bytes, static_cast<int64_t>(4 * i));
    // Clamped to -128..127 before adding 128, so 300 selects entry 255 and -1000 entry 0.
    output[i] = table[(x < -128 ? -128 : x > 127 ? 127 : x) + 128];
  }
}

enumqxrtError qxrtRunCpuSegmentStepwiseFit(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  // Only input 0 and output 0 are used; any further inputs or outputs are ignored.
  if (InputCount(segment) == 0 || OutputCount(segment) == 0)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  Feature in, out;
  QXRT_RETURN_IF_ERROR(GetInput(&in, segment, 0));
  if (in.type != QXRT_ELEMENT_INT8 && in.type != QXRT_ELEMENT_INT32)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const uint8_t* params = nullptr;
  // The 256-entry table starts at byte 1020, so it ends exactly at the 1276 bytes requested.
  QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 1276));
  const int8_t* table = reinterpret_cast<const int8_t*>(params + 1020);
  const uint64_t count = in.AlignedCount();
  View source, result;
  QXRT_RETURN_IF_ERROR(
      source.Fetch(ri_id, in, in.type == QXRT_ELEMENT_INT32 ? SatMul(count, 4) : count));
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  QXRT_RETURN_IF_ERROR(result.Open(ri_id, out, count));
  int8_t* y = reinterpret_cast<int8_t*>(result.data());
  if (in.type == QXRT_ELEMENT_INT8) {
    qxrtCalculateStepwiseFitInt8(reinterpret_cast<const int8_t*>(source.data()), count, table, y);
  } else {
    qxrtCalculateStepwiseFitInt32(source.data(), count, table, y);
  }
  QXRT_RETURN_IF_ERROR(result.Commit());
  return qxrtSuccess;
}

}  // extern "C"
