// Filter (type 5), channel-max (type 9) and heatmap (type 13) post-processing:
// accelerator results that are not plain tensors, read as stored and turned
// into dense outputs written back with re-layout.
#include <string.h>

#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::hostops::Feature;
using qxrt::hostops::SatAdd;
using qxrt::hostops::SatMul;
using qxrt::hostops::View;

// Element count n * h * w * c, multiplied through SatMul. It bounds the planar reads and, halved,
// splits single-channel channel-max input into indexes and scores.
uint64_t Count(const qxrt_dimension_t& d) { return SatMul(SatMul(d.n, d.h), SatMul(d.w, d.c)); }
// True when each valid extent fits inside the aligned one. All three kernels need this before they
// use aligned strides.
bool Inside(const qxrt_dimension_t& valid, const qxrt_dimension_t& aligned) {
  return valid.n <= aligned.n && valid.h <= aligned.h && valid.w <= aligned.w &&
         valid.c <= aligned.c;
}

// Every read of a planar kernel at element ((b * H_al + row) * W_al + k) * C
// (+ start) for b < n, row < rows, k < w stays inside the aligned tensor.
bool PlanarReadsInside(const qxrt_dimension_t& al, uint64_t n, uint64_t rows, uint64_t w,
                       uint64_t channels, uint64_t start) {
  // With no batches, rows or positions nothing is read, so any shape passes; this is what lets
  // channel-max run with G 0.
  if (n == 0 || rows == 0 || w == 0) return true;
  // Each count must fit in its aligned extent.
  if (n > al.n || rows > al.h || w > al.w) return false;
  // Offset of the highest element read, at batch n - 1, row rows - 1, position w - 1 and channel
  // start + channels - 1. For al (1, 4, 3, 1) with n 1, rows 4, w 3, channels 1 and start 0, this
  // is ((0 * 4 + 3) * 3 + 2) * 1 + 0 = 11, which is inside the Count of 12.
  const uint64_t last =
      SatAdd(SatMul(SatAdd(SatMul(SatAdd(SatMul(n - 1, al.h), rows - 1), al.w), w - 1), channels),
             start + channels - 1);
  return last < Count(al);
}

}  // namespace

extern "C" {

// Turns a per-batch list of sparse items into dense records. Each batch block is 16 header bytes
// followed by items of C_in bytes: four uint16 fields, with the row at byte 4 and the column at
// byte 6, then L int8 payload bytes. Each output row holds up to W_out records of L + 3 elements.
enumqxrtError qxrtCalculateFilterPostProcess(const uint8_t* input, uint64_t input_bytes,
                                             uint32_t in_type, uint8_t in_big_endian,
                                             qxrt_dimension_t in_valid, qxrt_dimension_t in_aligned,
                                             uint32_t payload_length, uint32_t out_type,
                                             qxrt_dimension_t out_valid, void* result) {
  // Both element sizes are looked up first, so an unknown type fails with the lookup's status
  // before any other check runs.
  uint32_t in_es = 0, out_es = 0;
  enumqxrtError status = qxrtGetElementSize(&in_es, static_cast<qxrt_element_type_t>(in_type));
  if (status == qxrtSuccess)
    status = qxrtGetElementSize(&out_es, static_cast<qxrt_element_type_t>(out_type));
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  if (in_type != QXRT_ELEMENT_INT8) {
    QXRT_LOG_ERROR("The input FilterPostProcess operator only supports int8_t\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Empty inputs are refused. The output must be a single row per batch, with the same batch count
  // as the input.
  if (in_valid.n == 0 || in_valid.h == 0 || in_valid.w == 0 || out_valid.h != 1 ||
      out_valid.n != in_valid.n)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // L is widened so that L + 8 and L + 3 cannot wrap in 32 bits.
  const uint64_t length = payload_length;
  // An item needs 8 field bytes plus L payload bytes. With L 4, a C_in of 12 passes and 11 fails.
  if (in_valid.c < length + 8) {
    QXRT_LOG_ERROR("The channel number of Filter's output is incorrect.\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (in_big_endian != 0) {
    QXRT_LOG_ERROR("The input of FilterPostProcess operator should not be big-endianness.\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Each batch block must lie inside the input, each record inside its
  // output row.
  const uint64_t block = SatAdd(16, SatMul(SatMul(in_aligned.h, in_aligned.w), in_aligned.c));
  // All N blocks must fit in the input. Each record needs L + 3 elements (row, column, a zero,
  // then the payload), so a C_out below L + 3 is refused.
  if (!Inside(in_valid, in_aligned) || SatMul(block, in_valid.n) > input_bytes ||
      length + 3 > out_valid.c || out_es == 0)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  const uint64_t cells = SatMul(in_valid.h, in_valid.w);
  // grid holds, for each valid cell in raster order, the index of the item placed there, or kEmpty
  // for a cell with no item.
  HostBuffer grid_buffer;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&grid_buffer, cells, sizeof(uint32_t)));
  uint32_t* grid = static_cast<uint32_t*>(grid_buffer.get());
  constexpr uint32_t kEmpty = UINT32_MAX;
  // W_out is the most records a batch can write, and each record spans L + 3 output elements.
  const uint64_t records = out_valid.w, stride = length + 3;
  uint8_t* out = static_cast<uint8_t*>(result);
  for (uint64_t b = 0; b < in_valid.n; ++b) {
    const uint8_t* base = input + b * block;
    // Only the low 16 bits of the header's first word count the items; any higher bits are
    // ignored.
    const uint32_t items = Load<uint32_t>(base, 0) & 0xFFFFu;
    // The item list, 16 + items * C_in bytes, must fit in the block; otherwise the whole call is
    // refused.
    if (16 + static_cast<uint64_t>(items) * in_valid.c > block)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    // The grid is cleared for each batch so cells from an earlier batch never carry over.
    for (uint64_t k = 0; k < cells; ++k) grid[k] = kEmpty;
    for (uint32_t j = 0; j < items; ++j) {
      const uint8_t* item = base + 16 + static_cast<uint64_t>(j) * in_valid.c;
      // All four uint16 fields are first converted into a scratch value, so a conversion that
      // fails for this output type refuses the call before this item adds a record.
      for (int tag = 0; tag < 4; ++tag) {
        uint64_t converted = 0;
        if (qxrtInternalConvertElement(item + 2 * tag, QXRT_ELEMENT_UINT16, &converted, out_type) !=
            qxrtSuccess)
          return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
      }
      // Row and column must lie within the valid H and W; they index the grid directly.
      const uint16_t r = Load<uint16_t>(item, 4), q = Load<uint16_t>(item, 6);
      if (r >= in_valid.h || q >= in_valid.w) {
        QXRT_LOG_ERROR("The H or W index is not within the range of feature map.\n");
        return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
      }
      grid[static_cast<uint64_t>(r) * in_valid.w + q] = j;  // a later item replaces
    }
    // Batch b's records start at element b * W_out * C_out of the result.
    uint8_t* row = out + SatMul(SatMul(b, out_valid.w), out_valid.c) * out_es;
    uint64_t written = 0;
    // Cells are scanned in raster order, so records are ordered by row and then column, not by
    // item order, and the scan stops after W_out records. Records that are not written keep
    // whatever result held, which the driver zero-fills.
    for (uint64_t cell = 0; cell < cells && written < records; ++cell) {
      if (grid[cell] == kEmpty) continue;
      const uint8_t* item = base + 16 + static_cast<uint64_t>(grid[cell]) * in_valid.c;
      uint8_t* record = row + written * stride * out_es;
      const uint16_t zero = 0;
      // The conversion results are not checked here; the uint16 conversions were already tried
      // above for this item.
      qxrtInternalConvertElement(item + 4, QXRT_ELEMENT_UINT16, record, out_type);
      qxrtInternalConvertElement(item + 6, QXRT_ELEMENT_UINT16, record + out_es, out_type);
      // The third element of every record is a converted zero.
      qxrtInternalConvertElement(&zero, QXRT_ELEMENT_UINT16, record + 2 * out_es, out_type);
      // Payload byte v is read as int8 from item offset 8 + v and fills record element 3 + v.
      for (uint64_t v = 0; v < length; ++v)
        qxrtInternalConvertElement(item + 8 + v, QXRT_ELEMENT_INT8, record + (3 + v) * out_es,
                                   out_type);
      ++written;
    }
  }
  return qxrtSuccess;
}

// For each output position, picks the highest score among G consecutive input rows and reports
// that row's index plus a running offset. Two-channel mode reads interleaved (index, score) pairs
// and writes both values. Single-channel mode reads indexes from the first half of the aligned
// elements and scores from the second half, and writes only the index.
enumqxrtError qxrtCalculateChannelmaxPostProcess(const int8_t* input, qxrt_dimension_t in_valid,
                                                 qxrt_dimension_t in_aligned, uint32_t group,
                                                 uint8_t single_channel, int32_t step,
                                                 qxrt_dimension_t out_valid, int8_t* result) {
  const uint64_t rows = SatMul(group, out_valid.h);
  // H_in is compared with G * H_out only when C_out is 2; for other shapes the bounds come from
  // the planar check below.
  if (out_valid.c == 2 && in_valid.h != rows) {
    QXRT_LOG_ERROR("The input/output dim of channelmax_post_process is incorrect\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // channels is also the element stride between neighbouring positions in the input.
  const uint32_t channels = single_channel != 0 ? 1 : 2;
  if (in_valid.c != channels || in_aligned.c != channels) {
    QXRT_LOG_ERROR("The input dim of channelmax_post_process is incorrect\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Single-channel mode reads indexes from the first half of the stored
  // elements and scores from the second.
  const uint64_t half = Count(in_aligned) / 2;
  const bool positions = out_valid.n != 0 && out_valid.h != 0 && out_valid.w != 0;
  // When the output has any position, two-channel mode needs C_out of at least 2 and either mode
  // needs at least 1. The planar check passes 0 rows when G is 0, because no row is read, and in
  // single-channel mode it checks the score reads, which start at half.
  if (!Inside(in_valid, in_aligned) || (positions && out_valid.c < 2 && single_channel == 0) ||
      (positions && out_valid.c < 1) ||
      !PlanarReadsInside(in_aligned, out_valid.n, group == 0 ? 0 : rows, out_valid.w,
                         single_channel != 0 ? 1 : 2, single_channel != 0 ? half : 0)) {
    QXRT_LOG_ERROR("The input/output dim of channelmax_post_process is incorrect\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // The step is cut to 8 bits, so offsets wrap modulo 256; a step of 300 acts as 44.
  const uint8_t offset_step = static_cast<uint8_t>(step);
  const int8_t* scores = single_channel != 0 ? input + half : input + 1;
  int8_t* out = result;
  for (uint64_t b = 0; b < out_valid.n; ++b) {
    for (uint64_t j = 0; j < out_valid.h; ++j) {
      // The output advances by C_out per position, so channels past the ones written keep the
      // result buffer's contents.
      for (uint64_t k = 0; k < out_valid.w; ++k, out += out_valid.c) {
        // best starts at -128 and only a strictly larger score replaces it. So the first of
        // several equal maxima wins, and if every score is -128 the index stays 0.
        int8_t best = -128;
        uint8_t index = 0, offset = 0;
        for (uint64_t g = 0; g < group; ++g) {
          // Element offset of row j * G + g of batch b at position k. In single-channel mode the
          // same offset, read through scores, lands in the second half.
          const uint64_t at = ((b * in_aligned.h + j * group + g) * in_aligned.w + k) * channels;
          if (scores[at] > best) {
            best = scores[at];
            // The index is the offset plus the stored index, wrapped to 8 bits. Offset 20 plus 120
            // is 140, which is stored as -116.
            index = static_cast<uint8_t>(offset + static_cast<uint8_t>(input[at]));
          }
          // The offset advances for every row, whether or not that row won.
          offset = static_cast<uint8_t>(offset + offset_step);
        }
        out[0] = static_cast<int8_t>(index);
        if (single_channel == 0) out[1] = best;
      }
    }
  }
  return qxrtSuccess;
}

// Rearranges a one-channel input of H_out * C_out rows per batch into C_out planes of H_out rows
// each; input row j * C_out + l becomes row j of plane l.
enumqxrtError qxrtCalculateHeatmapPostProcess(const int8_t* input, qxrt_dimension_t in_valid,
                                              qxrt_dimension_t in_aligned,
                                              qxrt_dimension_t out_valid, int8_t* result) {
  const uint64_t rows = SatMul(out_valid.h, out_valid.c);
  if (in_valid.h != rows) {
    QXRT_LOG_ERROR("The input/output dim of heatmapPostProcess is incorrect\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (in_valid.c != 1 || in_aligned.c != 1) {
    QXRT_LOG_ERROR("The input dim of heatmapPostProcess is incorrect\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (!Inside(in_valid, in_aligned) ||
      !PlanarReadsInside(in_aligned, out_valid.n, rows, out_valid.w, 1, 0)) {
    QXRT_LOG_ERROR("The input/output dim of heatmapPostProcess is incorrect\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Channel planes in the order b, l, j, k; the write-back takes the buffer
  // as NHWC over (N_out, H_out, W_out, C_out).
  int8_t* out = result;
  // Each copy moves W_out bytes of one input row, using the aligned W as the row stride. With
  // C_out 2, input rows 0 to 3 land in the order 0, 2, 1, 3.
  for (uint64_t b = 0; b < out_valid.n; ++b)
    for (uint64_t l = 0; l < out_valid.c; ++l)
      for (uint64_t j = 0; j < out_valid.h; ++j, out += out_valid.w)
        memcpy(out, input + (b * in_aligned.h + j * out_valid.c + l) * in_aligned.w, out_valid.w);
  return qxrtSuccess;
}

}  // extern "C"

namespace {

// The common start of the three drivers, whose count lines name the operator
// (and its function): the input count, the raw fetch of input 0 over its
// aligned total byte size, the output count, the output's facts and a zeroed
// result over its valid elements.
enumqxrtError Begin(Feature* in, View* view, Feature* out, HostBuffer* result, uint32_t ri_id,
                    const uint8_t* segment, const char* function, const char* input_name,
                    const char* output_name) {
  using namespace qxrt::hostops;
  // Exactly one input is accepted, and the log line names the operator through input_name.
  if (InputCount(segment) != 1) {
    qxrtInternalLogError(__LINE__, function, "%s should have 1 input, but got %u inputs instead.\n",
                         input_name, InputCount(segment));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  QXRT_RETURN_IF_ERROR(GetInput(in, segment, 0));
  // Input 0 is fetched raw over its full aligned byte size, padding included, which is why the
  // kernels index with aligned strides.
  QXRT_RETURN_IF_ERROR(view->Fetch(ri_id, *in, in->aligned_bytes));
  if (OutputCount(segment) != 1) {
    qxrtInternalLogError(__LINE__, function, "%s should have 1 output, but got %u instead\n",
                         output_name, OutputCount(segment));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  QXRT_RETURN_IF_ERROR(GetOutput(out, segment, 0));
  uint32_t es = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(&es, out->type));
  // The result holds only the output's valid elements, zero-filled, so anything a kernel leaves
  // unwritten is written back as zero.
  QXRT_RETURN_IF_ERROR(HostCalloc(result, out->ValidCount(), es));
  return qxrtSuccess;
}

// Channel-max and heatmap: int8 in and out ("The input/output of `name`
// operator only supports int8_t" otherwise), and a fetched view that holds
// the input's aligned elements.
enumqxrtError CheckInt8(const Feature& in, const Feature& out, const View& view,
                        const char* function, const char* name) {
  if (in.type != QXRT_ELEMENT_INT8 || out.type != QXRT_ELEMENT_INT8) {
    qxrtInternalLogError(__LINE__, function,
                         "The input/output of %s operator only supports int8_t\n", name);
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // The fetched view must hold every aligned element the kernels may index.
  if (in.AlignedCount() > view.size()) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtRunCpuSegmentFilterPostProcess(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  Feature in, out;
  View view;
  HostBuffer result;
  QXRT_RETURN_IF_ERROR(
      Begin(&in, &view, &out, &result, ri_id, segment, __func__, "filter_result", "filter_result"));
  const uint8_t* params = nullptr;
  // The parameters are two uint32 words: L at offset 0, and at offset 4 the record count, which
  // must equal W_out.
  QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 8));
  if (Load<uint32_t>(params, 4) != out.valid[2]) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  HostBuffer copy;
  // The kernel receives a copy of the fetched bytes, and the view's full size as the input length.
  QXRT_RETURN_IF_ERROR(HostMalloc(&copy, view.size(), 1));
  memcpy(copy.get(), view.data(), view.size());
  QXRT_RETURN_IF_ERROR(qxrtCalculateFilterPostProcess(
      static_cast<const uint8_t*>(copy.get()), view.size(), in.type, in.big_endian() ? 1 : 0,
      in.ValidDimension(), in.AlignedDimension(), Load<uint32_t>(params, 0), out.type,
      out.ValidDimension(), result.get()));
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, result.get(), false));
  return qxrtSuccess;
}

enumqxrtError qxrtRunCpuSegmentChannelmaxPostProcess(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  Feature in, out;
  View view;
  HostBuffer result;
  QXRT_RETURN_IF_ERROR(Begin(&in, &view, &out, &result, ri_id, segment, __func__,
                             "channelmax postprocess", "channelmax_post_process"));
  QXRT_RETURN_IF_ERROR(CheckInt8(in, out, view, __func__, "ChannelmaxPostProcess"));
  const uint8_t* params = nullptr;
  // The parameters are three 32-bit words: G, the mode (only 1 selects single-channel) and the
  // signed step. A block shorter than 12 bytes fails in GetParams.
  QXRT_RETURN_IF_ERROR(GetParams(&params, segment, 12));
  QXRT_RETURN_IF_ERROR(qxrtCalculateChannelmaxPostProcess(
      reinterpret_cast<const int8_t*>(view.data()), in.ValidDimension(), in.AlignedDimension(),
      Load<uint32_t>(params, 0), Load<uint32_t>(params, 4) == 1 ? 1 : 0, Load<int32_t>(params, 8),
      out.ValidDimension(), static_cast<int8_t*>(result.get())));
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, result.get(), false));
  return qxrtSuccess;
}

enumqxrtError qxrtRunCpuSegmentHeatmapPostProcess(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  Feature in, out;
  View view;
  HostBuffer result;
  QXRT_RETURN_IF_ERROR(Begin(&in, &view, &out, &result, ri_id, segment, __func__,
                             "heatmap_postprocess", "heatmap_postprocess"));
  QXRT_RETURN_IF_ERROR(CheckInt8(in, out, view, __func__, "HeatmapPostProcess"));
  QXRT_RETURN_IF_ERROR(qxrtCalculateHeatmapPostProcess(
      reinterpret_cast<const int8_t*>(view.data()), in.ValidDimension(), in.AlignedDimension(),
      out.ValidDimension(), static_cast<int8_t*>(result.get())));
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, result.get(), false));
  return qxrtSuccess;
}

}  // extern "C"
