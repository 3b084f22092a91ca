// Softmax output (type 1) and softmax-argmax-div-sum (type 12): float32
// probabilities written straight into the output's accelerator memory.
#include <math.h>
#include <string.h>

#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"
#include "vrt/arm_semantics.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::hostops::Feature;
using qxrt::hostops::SatMul;
using qxrt::hostops::View;

// Groups of a softmax and their length: with the axis flag each position's
// channels, else each batch entry's h*w*c values.
void Groups(qxrt_dimension_t d, uint32_t axis, uint64_t* groups, uint64_t* length) {
  // Axis flag set: a group is one (n, h, w) position's channels, so dims (2, 2, 2, 1) give 8
  // groups of length 1. Axis flag clear: a group is one batch entry, so the same dims give 2
  // groups of length 4. The products go through SatMul.
  if (axis != 0) {
    *groups = SatMul(SatMul(d.n, d.h), d.w);
    *length = d.c;
  } else {
    *groups = d.n;
    *length = SatMul(SatMul(d.h, d.w), d.c);
  }
}

// Integer softmax by lookup. Each value's distance below its group maximum, clamped to 255, picks
// a table entry. The entries are summed starting from f. The full mode writes (entry + e) / sum
// for every value. The max-only mode writes one value per group at output[g], packed, and leaves
// the rest of the output untouched.
template <typename T>
void TableSoftmax(const T* input, qxrt_dimension_t dims, float* output, uint32_t axis,
                  uint32_t max_only, const int8_t* table, int32_t f, int32_t e) {
  uint64_t groups = 0, length = 0;
  Groups(dims, axis, &groups, &length);
  // table[255] + E in 32-bit integers.
  const float top = static_cast<float>(vrt::WrapAdd<int32_t>(table[255], e));
  const float e_f = static_cast<float>(e);
  for (uint64_t g = 0; g < groups; ++g) {
    const T* x = input + g * length;
    float* y = output + g * length;
    // Starting at f rather than 0 means an empty group's max-only result is top / f, not a
    // division by zero. With f = 4 and table[255] = 64, that is 16.
    float sum = static_cast<float>(f);
    if (length != 0) {
      T m = x[0];
      for (uint64_t j = 1; j < length; ++j)
        if (x[j] > m) m = x[j];
      for (uint64_t j = 0; j < length; ++j) {
        // Int8: 255 - (m - x) is 0 .. 255. Int32: differences below -255
        // use entry 0, computed in 64 bits.
        const int64_t d = static_cast<int64_t>(x[j]) - static_cast<int64_t>(m);
        // Worked values: d = 0 gives index 255, d = -1 gives 254, and d = -300 is clamped to -255,
        // giving 0. INT32_MIN - INT32_MAX is about -4.29e9 in 64 bits, so it also lands on 0.
        const int64_t index = (d < -255 ? -255 : d) + 255;
        const float t = static_cast<float>(table[index]);
        sum = sum + t;
        // In full mode y holds the raw entry until the sum is known; the second loop below
        // finishes it.
        if (max_only == 0) y[j] = t;
      }
    }
    if (max_only != 0) {
      output[g] = top / sum;
    } else {
      // Example: entries 64, 3 and 32 with f = 1 and e = 2 give sum 100 and outputs 66/100, 5/100
      // and 34/100.
      for (uint64_t j = 0; j < length; ++j) y[j] = (y[j] + e_f) / sum;
    }
  }
}

// Values of type 1's parameter record the kernels need.
struct SoftmaxParams {
  // Set only when the record's table flag at offset 8 is nonzero. It chooses the table kernels and
  // the native-integer fetch.
  bool table_path = false;
  uint32_t axis = 0, max_only = 0;
  // Points into the segment's own parameter record: 256 entries at offset 16. It is only valid
  // while the segment bytes are.
  const int8_t* table = nullptr;
  int32_t f = 0, e = 0;
};

// The version rule and the record of type 1; 52 or 14 (reported).
enumqxrtError ReadSoftmaxParams(SoftmaxParams* p, const uint8_t* segment, const Feature& in) {
  using namespace qxrt::hostops;
  // Bits outside the version field are masked off; the tests run 0x7F020105 as if it were
  // 0x020100.
  const uint32_t version = MaskedVersion(segment);
  const uint8_t* params = nullptr;
  // Version 0 has a 4-byte record holding the axis only. It never takes the table path, so it
  // accepts float32 input only.
  if (version == kVersion0) {
    QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 4));
    if (in.type != QXRT_ELEMENT_FLOAT32) return QXRT_REPORT(qxrtErrorIllegalElementType);
    p->axis = Load<uint32_t>(params, 0);
    return qxrtSuccess;
  }
  // Other versions need at least 12 bytes: axis at 0, max-only at 4 and table flag at 8.
  QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 12));
  p->axis = Load<uint32_t>(params, 0);
  // A clear table flag returns before the version is checked, so any version, 0x030100 included,
  // runs the float path.
  if (Load<uint32_t>(params, 8) == 0) return qxrtSuccess;
  p->table_path = true;
  if (version == kVersion1) {
    // 16 header bytes plus the 256-entry table; f and e stay 0.
    QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 272));
  } else if (version == kVersion2) {
    // Version 2 appends f at offset 272 and e at 276.
    QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 280));
    p->f = Load<int32_t>(params, 272);
    p->e = Load<int32_t>(params, 276);
  } else {
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  }
  // The caller admits only int8, int32 and float32, so the table path runs on int8 or int32.
  if (in.type == QXRT_ELEMENT_FLOAT32) return QXRT_REPORT(qxrtErrorIllegalElementType);
  p->max_only = Load<uint32_t>(params, 4);
  p->table = reinterpret_cast<const int8_t*>(params + 16);
  return qxrtSuccess;
}

// Scale of a shift-quantised feature: the float32 of 2^(|s| mod 32),
// inverted for s >= 0.
float ShiftScale(int8_t s) {
  // Examples: s = 1 gives 1/2, s = -2 gives 4, s = 35 gives 35 mod 32 = 3 and so 1/8, and s = -128
  // gives 128 mod 32 = 0 and so 1.
  const uint32_t magnitude =
      s < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(s)) : static_cast<uint32_t>(s);
  // The mod 32 keeps the shift count below the width of the 32-bit operand.
  const float power = static_cast<float>(uint32_t{1} << (magnitude % 32));
  return s >= 0 ? 1.0f / power : power;
}

// Element offset of (n, h, w, c) in input 0 of type 12 as stored.
uint64_t NumeratorOffset(const Feature& f, uint64_t n, uint64_t h, uint64_t w, uint64_t c) {
  // Offsets use the aligned (stored) extents, not the valid ones.
  const uint64_t H = f.aligned[1], W = f.aligned[2], C = f.aligned[3];
  // In NHCW_8W4C, channels come in groups of four, and each group stores W positions of 4 bytes.
  // With H = 2, W = 8, C = 8 and n = 0, element (h, w, c) sits at (h*2 + c/4)*32 + w*4 + c%4. For
  // example, (1, 2, 4) sits at 104.
  if (f.layout == NHCW_8W4C) return ((n * H + h) * (C / 4) + c / 4) * W * 4 + w * 4 + c % 4;
  return ((n * H + h) * W + w) * C + c;
}

}  // namespace

extern "C" {

// Subtracting each group's maximum keeps every expf argument at or below 0. The maximum's own term
// is 1, so for finite inputs the sum is at least 1.
void qxrtCalculateSoftmaxFloat(const float* input, qxrt_dimension_t dims, float* output,
                               uint32_t axis) {
  uint64_t groups = 0, length = 0;
  Groups(dims, axis, &groups, &length);
  for (uint64_t g = 0; g < groups; ++g) {
    const float* x = input + g * length;
    float* y = output + g * length;
    // An empty group is skipped, so x[0] is never read for it.
    if (length == 0) continue;
    float m = x[0];
    for (uint64_t j = 1; j < length; ++j)
      if (x[j] > m) m = x[j];
    float sum = 0.0f;
    for (uint64_t j = 0; j < length; ++j) {
      const float e = expf(x[j] - m);
      y[j] = e;
      sum = sum + e;
    }
    for (uint64_t j = 0; j < length; ++j) y[j] = y[j] / sum;
  }
}

// Thin C entry point that instantiates the table kernel for int8 input.
void qxrtCalculateSoftmaxTableInt8(const int8_t* input, qxrt_dimension_t dims, float* output,
                                   uint32_t axis, uint32_t max_only, const int8_t* table, int32_t f,
                                   int32_t e) {
  TableSoftmax(input, dims, output, axis, max_only, table, f, e);
}

// Same table kernel for int32 input; distances are taken in 64 bits, so extreme values index
// safely.
void qxrtCalculateSoftmaxTableInt32(const int32_t* input, qxrt_dimension_t dims, float* output,
                                    uint32_t axis, uint32_t max_only, const int8_t* table,
                                    int32_t f, int32_t e) {
  TableSoftmax(input, dims, output, axis, max_only, table, f, e);
}

// Checks run in a fixed order: operator type, counts and element types, then output layout, the
// output view and padding, then the parameter record and capacity. Only after all of these is the
// input fetched. Every refusal returns before Commit, so a failed run leaves the output's memory
// as it was.
enumqxrtError qxrtRunCpuSegmentSoftmaxOutput(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  // The type is checked here too because the function can be called directly on any segment.
  if (QXRT_READ(segment, qxrt_segment_info_t, type) != 1)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // More than one output is refused with the log line the tests match.
  if (OutputCount(segment) != 1) {
    QXRT_LOG_ERROR("can not handle multi-input softmax.\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (InputCount(segment) != 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  Feature in, out;
  QXRT_RETURN_IF_ERROR(GetInput(&in, segment, 0));
  if (in.type != QXRT_ELEMENT_INT8 && in.type != QXRT_ELEMENT_INT32 &&
      in.type != QXRT_ELEMENT_FLOAT32)
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  uint64_t in_address = 0;
  QXRT_RETURN_IF_ERROR(qxrtRiGetFeatureOpuAddress(&in_address, ri_id, in.handle));
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  // The kernels write contiguous floats, so only the native layout can receive them.
  if (out.layout != NHWC_NATIVE) {
    QXRT_LOG_ERROR("can not handle non-native output softmax.\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (out.type != QXRT_ELEMENT_FLOAT32) return QXRT_REPORT(qxrtErrorIllegalElementType);
  const uint64_t out_count = out.AlignedCount();
  View view;
  // The view covers every aligned element as a 4-byte float.
  QXRT_RETURN_IF_ERROR(view.Open(ri_id, out, SatMul(out_count, 4)));
  // Aligned and valid extents must match, so the output has no padding between the values written.
  if (memcmp(out.aligned, out.valid, sizeof out.aligned) != 0)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  SoftmaxParams p;
  QXRT_RETURN_IF_ERROR(ReadSoftmaxParams(&p, segment, in));
  const qxrt_dimension_t dims = in.ValidDimension();
  uint64_t groups = 0, length = 0;
  Groups(dims, p.axis, &groups, &length);
  // Example: valid dims (1, 1, 1, 2) with the axis flag set give 1 group of 2. Max-only writes 1
  // float; full mode writes 2.
  const uint64_t written = p.max_only != 0 ? groups : SatMul(groups, length);
  // Capacity is checked against what will be written, not against the input's size.
  if (written > out_count) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }

  HostBuffer data;
  // The table path reads the stored integers unchanged. The float path reads values converted to
  // float32, so an int8 input on that path is dequantised by its shifts first.
  QXRT_RETURN_IF_ERROR(
      FetchConverted(&data, ri_id, in.handle,
                     p.table_path ? QXRT_FEATURE_DATA_NATIVE_VALID : QXRT_FEATURE_DATA_FLOAT32));
  // The view of a feature at an unaligned offset gets its floats by copy.
  HostBuffer unaligned;
  float* y = reinterpret_cast<float*>(view.data());
  // If the view's pointer is not float-aligned, the kernel writes into a host buffer instead,
  // which is copied into the view afterwards.
  if (reinterpret_cast<uintptr_t>(y) % alignof(float) != 0) {
    QXRT_RETURN_IF_ERROR(HostMalloc(&unaligned, written, 4));
    y = static_cast<float*>(unaligned.get());
  }
  if (!p.table_path) {
    qxrtCalculateSoftmaxFloat(static_cast<const float*>(data.get()), dims, y, p.axis);
  } else if (in.type == QXRT_ELEMENT_INT8) {
    qxrtCalculateSoftmaxTableInt8(static_cast<const int8_t*>(data.get()), dims, y, p.axis,
                                  p.max_only, p.table, p.f, p.e);
  } else {
    qxrtCalculateSoftmaxTableInt32(static_cast<const int32_t*>(data.get()), dims, y, p.axis,
                                   p.max_only, p.table, p.f, p.e);
  }
  // unaligned holds memory only when it was allocated above, so the copy happens only in that
  // case.
  if (unaligned.get() != nullptr) memcpy(view.data(), unaligned.get(), written * 4);
  // Only the values written: on a split board the rest of the view was
  // never filled.
  QXRT_RETURN_IF_ERROR(view.Commit(static_cast<uint32_t>(written * 4)));
  return qxrtSuccess;
}

// Divides scaled int8 numerators (input 0) by one scaled int32 sum per position (input 1). The
// float32 results are written in n, h, w, channel order into output 0. Mode 0 emits every valid
// channel; mode 1 emits channel 1 of a two-channel input. Every check, including the bound on the
// last offsets, comes before the first store.
enumqxrtError qxrtRunCpuSegmentSoftmaxArgmaxDivSum(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  qxrt_ri_record_t* ri = nullptr;
  // An ri_id without an in-use record, or whose model cannot be read, fails before any input is
  // examined.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  qxrt::RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  // Inputs beyond the second and outputs beyond the first are ignored.
  if (InputCount(segment) < 2 || OutputCount(segment) < 1)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  Feature in0, in1, out;
  const uint8_t* shifts0 = nullptr;
  const uint8_t* shifts1 = nullptr;
  QXRT_RETURN_IF_ERROR(GetInput(&in0, segment, 0));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValues(&shifts0, in0.handle));
  QXRT_RETURN_IF_ERROR(GetInput(&in1, segment, 1));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValues(&shifts1, in1.handle));
  if (in0.type != QXRT_ELEMENT_INT8 || in1.type != QXRT_ELEMENT_INT32)
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  // Both scales come from the first shift of each input: an input without
  // shift values has none to read.
  uint32_t shift_count0 = 0, shift_count1 = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValueNumber(&shift_count0, in0.handle));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValueNumber(&shift_count1, in1.handle));
  // The logged pair shows both counts, for example (0, 1) when input 0 has none.
  if (shift_count0 == 0 || shift_count1 == 0) {
    QXRT_LOG_ERROR("softmax_argmax_div_sum input without shift values (%u, %u)\n", shift_count0,
                   shift_count1);
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  View numerators, sums;
  // Numerators are one byte per aligned element; sums take four.
  QXRT_RETURN_IF_ERROR(numerators.Fetch(ri_id, in0, in0.AlignedCount()));
  QXRT_RETURN_IF_ERROR(sums.Fetch(ri_id, in1, SatMul(in1.AlignedCount(), 4)));

  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  if (out.type != QXRT_ELEMENT_FLOAT32) return QXRT_REPORT(qxrtErrorIllegalElementType);
  const uint64_t out_count = out.AlignedCount();
  View view;
  QXRT_RETURN_IF_ERROR(view.Open(ri_id, out, SatMul(out_count, 4)));

  // Version 0 must carry no record and keeps mode 1 with o = t = 0. Version 1 reads a 4-byte mode.
  // Version 2 reads mode, o and t from 12 bytes. Any other version is refused. A nonzero mode word
  // becomes 1.
  const uint32_t version = MaskedVersion(segment);
  uint32_t mode = 1;
  int32_t o = 0, t = 0;
  const uint8_t* params = nullptr;
  if (version == kVersion0) {
    if (ParamsSize(segment) != 0) return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  } else if (version == kVersion1) {
    QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 4));
    mode = Load<uint32_t>(params, 0) != 0 ? 1 : 0;
  } else if (version == kVersion2) {
    QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 12));
    mode = Load<uint32_t>(params, 0) != 0 ? 1 : 0;
    o = Load<int32_t>(params, 4);
    t = Load<int32_t>(params, 8);
  } else {
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  }

  // Only each input's first shift is used, whatever the number of channels.
  const float s0 = ShiftScale(static_cast<int8_t>(shifts0[0]));
  const float s1 = ShiftScale(static_cast<int8_t>(shifts1[0]));
  // Both inputs need the same valid n, h and w. The sums need exactly one valid channel. Both
  // inputs' valid extents must lie within their aligned ones.
  bool shapes = in0.valid[0] == in1.valid[0] && in0.valid[1] == in1.valid[1] &&
                in0.valid[2] == in1.valid[2] && in1.valid[3] == 1 && in0.ValidInsideAligned() &&
                in1.ValidInsideAligned();
  if (mode == 0) {
    shapes = shapes &&
             ((in0.layout == NHWC_NATIVE && in1.layout == NHWC_NATIVE && in1.aligned[3] == 1) ||
              (in0.layout == NHCW_8W4C && in1.layout == NCHW_8C && in1.aligned[3] == 8));
  } else {
    // Mode 1 needs exactly two valid and two aligned numerator channels. The mode-specific layout
    // pair must also match.
    shapes = shapes && in0.valid[3] == 2 && in0.aligned[3] == 2 &&
             ((in0.layout == NHWC_NATIVE && in1.layout == NHWC_NATIVE && in1.aligned[3] == 1) ||
              (in0.layout == NHWC_32W2C && in1.layout == NCHW_8C && in1.aligned[3] == 8));
  }
  const uint64_t positions = SatMul(SatMul(in0.valid[0], in0.valid[1]), in0.valid[2]);
  const uint64_t channels = mode == 0 ? in0.valid[3] : 1;
  // With no positions or no channels, no offset is computed, and the loop below writes nothing.
  if (shapes && positions != 0 && in0.valid[3] != 0) {
    // The last position reaches the largest offsets of both inputs.
    const uint64_t n = in0.valid[0] - 1, h = in0.valid[1] - 1, w = in0.valid[2] - 1;
    const uint64_t last0 = NumeratorOffset(in0, n, h, w, in0.valid[3] - 1);
    // Sums are read at channel 0 of each position, using the aligned extents of input 1.
    const uint64_t last1 = ((n * in1.aligned[1] + h) * in1.aligned[2] + w) * in1.aligned[3];
    shapes = last0 < in0.AlignedCount() && last1 < in1.AlignedCount();
  }
  if (!shapes) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Capacity is checked against the values the loop will store.
  if (SatMul(positions, channels) > out_count) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }

  // The offset o is scaled by the numerator's scale, not the sum's.
  const float o_scaled = static_cast<float>(o) * s0;
  const bool swap = in1.big_endian();
  uint64_t k = 0;
  for (uint64_t n = 0; n < in0.valid[0]; ++n) {
    for (uint64_t h = 0; h < in0.valid[1]; ++h) {
      for (uint64_t w = 0; w < in0.valid[2]; ++w) {
        uint32_t raw = Load<uint32_t>(
            sums.data(), 4 * (((n * in1.aligned[1] + h) * in1.aligned[2] + w) * in1.aligned[3]));
        if (swap) raw = __builtin_bswap32(raw);
        // Example from the tests: sum 3 with s1 = 4, plus o = 6 with s0 = 1/2, gives d = 15. A
        // numerator of 10 with t = -2 then gives 8 * 0.5 / 15.
        const float d = static_cast<float>(static_cast<int32_t>(raw)) * s1 + o_scaled;
        // Mode 0 runs c over 0 to valid C - 1; mode 1 takes c = 1 only.
        for (uint64_t c = mode == 0 ? 0 : 1; c < (mode == 0 ? in0.valid[3] : 2u); ++c) {
          const int8_t x0 =
              static_cast<int8_t>(numerators.data()[NumeratorOffset(in0, n, h, w, c)]);
          // t + x0 is added with 32-bit wraparound before conversion to float.
          const float y = static_cast<float>(vrt::WrapAdd<int32_t>(t, x0)) * s0 / d;
          // k counts the stored values, so results are packed back to back from offset 0.
          qxrt::Store<float>(view.data(), static_cast<int64_t>(4 * k++), y);
        }
      }
    }
  }
  // Only the k values stored are committed.
  QXRT_RETURN_IF_ERROR(view.Commit(static_cast<uint32_t>(k * 4)));
  return qxrtSuccess;
}

}  // extern "C"
