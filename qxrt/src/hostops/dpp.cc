// The accelerator's compact per-batch box lists ("DPP" results: a header
// with a count, then box records). Type 3 converts packed six-field records
// of mixed element types into plain tensors of six output elements per box;
// type 7 orders int16 box records by score with a deterministic tie-break
// from a reference list and suppresses overlaps class by class.
#include <string.h>

#include <algorithm>

#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::hostops::Feature;
using qxrt::hostops::SatMul;

// Every DPP record has six fields; the type 3 kernel and its runner require a channel extent of
// exactly this many.
constexpr uint32_t kFields = 6;

// `size` bytes at src into dst, reversed when `reverse`.
void CopyField(uint8_t* dst, const uint8_t* src, uint32_t size, bool reverse) {
  // With reverse, dst[0] takes src[size - 1]. A big-endian 2-byte field {0x12, 0x34} therefore
  // lands as {0x34, 0x12} and can be read as a little-endian value.
  for (uint32_t k = 0; k < size; ++k) dst[k] = src[reverse ? size - 1 - k : k];
}

// Fields of an int16 box record.
inline int8_t Score(const int16_t* record) {
  // The score is the low byte of field 4 read as signed, and the class below is its high byte;
  // e.g. field 4 = 0x0132 gives score 50 and class 1.
  return static_cast<int8_t>(static_cast<uint16_t>(record[4]) & 0xFF);
}
inline uint8_t ClassOf(const int16_t* record) {
  return static_cast<uint8_t>(static_cast<uint16_t>(record[4]) >> 8);
}

// Returns 0 when the element-size lookup fails, so callers see 0 as an unknown type.
uint32_t SizeOf(uint32_t type) {
  uint32_t size = 0;
  if (qxrtGetElementSize(&size, static_cast<qxrt_element_type_t>(type)) != qxrtSuccess) return 0;
  return size;
}

// Sort key of a box from its reference record (8 bytes, compared as a
// little-endian signed 64-bit value); 24 for a branch id outside 0 .. B - 1
// in key mode 0.
enumqxrtError Key(int64_t* key, const int16_t* ref, uint32_t key_mode, uint32_t branches,
                  const int8_t* row_shifts, const int8_t* column_shifts) {
  // g and h are half the width and height, truncated toward zero, and cx, cy are the box centre;
  // e.g. ref (0, 0, 0, 10) gives g 0, h 5, cx 0, cy 5.
  const int32_t g = (static_cast<int32_t>(ref[2]) - ref[0]) / 2;
  const int32_t h = (static_cast<int32_t>(ref[3]) - ref[1]) / 2;
  const uint16_t cx = static_cast<uint16_t>(ref[0] + g), cy = static_cast<uint16_t>(ref[1] + h);
  uint8_t bytes[8];
  // In mode 1 the key orders by g in the top 16 bits, then by h, cy and cx, because bytes[7]
  // becomes the most significant byte below.
  if (key_mode != 0) {
    const uint16_t fields[4] = {cx, cy, static_cast<uint16_t>(h), static_cast<uint16_t>(g)};
    for (int k = 0; k < 4; ++k) {
      bytes[2 * k] = static_cast<uint8_t>(fields[k]);
      bytes[2 * k + 1] = static_cast<uint8_t>(fields[k] >> 8);
    }
  } else {
    // In mode 0 the low byte of g, read as signed, is the branch id; e.g. x2 - x1 = 400 gives g
    // 200 and branch -56, which is refused.
    const int8_t branch = static_cast<int8_t>(static_cast<uint8_t>(g));
    if (branch < 0 || static_cast<uint32_t>(branch) >= branches) {
      QXRT_LOG_ERROR(
          "Invalid ref dpp data for dpp stable sort. branch_id in ref data is %d, max is %d\n",
          branch, static_cast<int>(branches) - 1);
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
    // The mode 0 key runs from most to least significant as branch, cy >> row shift, cx >> column
    // shift, the low byte of h, then cy and cx in full; the shift arrays need an entry for every
    // id below branches.
    bytes[0] = static_cast<uint8_t>(cx);
    bytes[1] = static_cast<uint8_t>(cx >> 8);
    bytes[2] = static_cast<uint8_t>(cy);
    bytes[3] = static_cast<uint8_t>(cy >> 8);
    bytes[4] = static_cast<uint8_t>(h);
    bytes[5] = static_cast<uint8_t>(cx >> column_shifts[branch]);
    bytes[6] = static_cast<uint8_t>(cy >> row_shifts[branch]);
    bytes[7] = static_cast<uint8_t>(branch);
  }
  uint64_t value = 0;
  // bytes[0] becomes the least significant byte, so the signed comparison orders by bytes[7]
  // first.
  for (int k = 7; k >= 0; --k) value = value << 8 | bytes[k];
  *key = static_cast<int64_t>(value);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// Runs greedy class-wise suppression over records already sorted by score descending. Row 0 is a
// header whose value is 16 x count, and rows 1 .. count are boxes channels int16 apart. output
// gets the header, then the survivors packed from row 1, and survivors gets the number kept.
enumqxrtError qxrtInternalDppNms(const int16_t* records, uint32_t width, uint32_t channels,
                                 int16_t* output, uint32_t threshold, int32_t score_difference,
                                 uint32_t* survivors) {
  // count is header >> 4. A header with any of its low four bits set is refused before anything is
  // written, and so is a count whose rows plus the header exceed width.
  const uint16_t header = static_cast<uint16_t>(records[0]);
  const uint32_t count = header >> 4;
  if ((header & 0xF) != 0 || uint64_t{count} + 1 > width)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // The header row is copied first; its value is rewritten at the end with the survivor count.
  memcpy(output, records, uint64_t{channels} * 2);
  auto box = [&](uint32_t j) { return records + uint64_t{j + 1} * channels; };
  HostBuffer areas_buffer, gone_buffer;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&areas_buffer, count, sizeof(int64_t)));
  // gone[k] marks boxes suppressed by an earlier survivor, and the zeroed allocation starts every
  // box as live.
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&gone_buffer, count, 1));
  int64_t* areas = static_cast<int64_t*>(areas_buffer.get());
  uint8_t* gone = static_cast<uint8_t*>(gone_buffer.get());
  for (uint32_t j = 0; j < count; ++j) {
    const int16_t* b = box(j);
    // Side lengths get 4 added, so a box with x1 == x2 still has a nonzero area; e.g. (0, 0, 10,
    // 10) has area 14 x 14 = 196. Inverted boxes are refused.
    if (b[2] < b[0] || b[3] < b[1]) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    areas[j] = (int64_t{b[2]} - b[0] + 4) * (int64_t{b[3]} - b[1] + 4);
  }
  uint32_t kept = 0;
  for (uint32_t j = 0; j < count; ++j) {
    if (gone[j] != 0) continue;
    const int16_t* s = box(j);
    // A live box may not outscore the last survivor, so input out of score order is refused rather
    // than reordered.
    if (kept > 0 && Score(s) > Score(output + uint64_t{kept} * channels))
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    memcpy(output + uint64_t{++kept} * channels, s, uint64_t{channels} * 2);
    // Only later live boxes of the same class are compared, and only when the survivor's score
    // exceeds theirs by at least score_difference; a larger difference keeps more boxes.
    for (uint32_t k = j + 1; k < count; ++k) {
      const int16_t* b = box(k);
      if (gone[k] != 0 || ClassOf(b) != ClassOf(s) ||
          int64_t{Score(s)} - Score(b) < int64_t{score_difference})
        continue;
      const int64_t ix1 = std::max(s[0], b[0]), ix2 = std::min(s[2], b[2]);
      const int64_t iy1 = std::max(s[1], b[1]), iy2 = std::min(s[3], b[3]);
      if (ix1 > ix2 || iy1 > iy2) continue;
      // Suppression happens when inter / union >= threshold / 256, tested as inter * 256 >=
      // threshold * union in 128-bit arithmetic. Threshold 128 means IoU of at least one half;
      // e.g. identical 0 .. 40 boxes give 1936 * 256 >= 128 * 1936.
      const int64_t inter = (ix2 - ix1 + 4) * (iy2 - iy1 + 4);
      const __int128 lhs = static_cast<__int128>(inter) * 256;
      const __int128 rhs = static_cast<__int128>(threshold) * (areas[j] + areas[k] - inter);
      if (lhs >= rhs) gone[k] = 1;
    }
  }
  // The header is rewritten as 16 x kept, the same format as the input header; output rows past
  // the survivors keep whatever they held.
  output[0] = static_cast<int16_t>(static_cast<uint16_t>(16 * kept));
  *survivors = kept;
  return qxrtSuccess;
}

// For each batch, orders the boxes by score descending and key ascending and records each box's
// input index in field 5. It then runs the suppression into that batch's output block, and
// counts[b] receives the survivors. Batches are block int16 values apart in boxes, reference and
// output alike.
enumqxrtError qxrtCalculateDppStableSort(const int16_t* boxes, const int16_t* reference,
                                         uint32_t batches, uint64_t block, uint32_t width,
                                         uint32_t channels, uint32_t key_mode, uint32_t threshold,
                                         int32_t score_difference, uint32_t branches,
                                         const int8_t* row_shifts, const int8_t* column_shifts,
                                         int16_t* output, uint32_t* counts) {
  // Records need at least six channels, and the width records of a batch must fit in its block.
  if (channels < 6 || width == 0 || uint64_t{width} * channels > block)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // work holds one sorted batch and is reused for every batch; keys and order have one slot per
  // record.
  HostBuffer work_buffer, keys_buffer, order_buffer;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&work_buffer, uint64_t{width} * channels, 2));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&keys_buffer, width, sizeof(int64_t)));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&order_buffer, width, sizeof(uint32_t)));
  int16_t* work = static_cast<int16_t*>(work_buffer.get());
  int64_t* keys = static_cast<int64_t*>(keys_buffer.get());
  uint32_t* order = static_cast<uint32_t*>(order_buffer.get());
  for (uint64_t b = 0; b < batches; ++b) {
    const int16_t* in = boxes + b * block;
    const int16_t* ref = reference + b * block;
    int16_t* out = output + b * block;
    const uint16_t h0 = static_cast<uint16_t>(in[0]), h1 = static_cast<uint16_t>(ref[0]);
    const uint32_t count = h0 >> 4;
    // The reference header may not be below the box header, so every box has a reference row.
    // count must leave room for the header row within width.
    if ((h0 & 0xF) != 0 || (h1 & 0xF) != 0 || h1 < h0 || count >= width)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    memcpy(out, in, uint64_t{channels} * 2);
    // Box row j takes its key from reference row j, so the reference list decides the tie-break; a
    // bad branch id aborts the whole call.
    for (uint32_t j = 1; j <= count; ++j)
      QXRT_RETURN_IF_ERROR(Key(&keys[j - 1], ref + uint64_t{j} * channels, key_mode, branches,
                               row_shifts, column_shifts));
    // Score descending, key ascending; full ties keep the input order.
    for (uint32_t j = 0; j < count; ++j) order[j] = j;
    std::stable_sort(order, order + count, [&](uint32_t x, uint32_t y) {
      const int8_t sx = Score(in + uint64_t{x + 1} * channels);
      const int8_t sy = Score(in + uint64_t{y + 1} * channels);
      if (sx != sy) return sx > sy;
      return keys[x] < keys[y];
    });
    // work gets the input header, so the suppression step reads the same count.
    memcpy(work, in, uint64_t{channels} * 2);
    for (uint32_t j = 0; j < count; ++j) {
      int16_t* record = work + uint64_t{j + 1} * channels;
      memcpy(record, in + uint64_t{order[j] + 1} * channels, uint64_t{channels} * 2);
      // Field 5 of each sorted record is overwritten with the box's 0-based position in the input
      // list.
      record[5] = static_cast<int16_t>(order[j]);
    }
    // A failure in any batch ends the call, and earlier batches' outputs and counts stay written.
    QXRT_RETURN_IF_ERROR(
        qxrtInternalDppNms(work, width, channels, out, threshold, score_difference, &counts[b]));
  }
  return qxrtSuccess;
}

// Converts each batch's packed records into slots records of six out_type elements. The header's
// first element divided by divisor gives the count; records 0 .. count - 1 are converted field by
// field, and the remaining slots get fill. Input batches are in_valid.w rows of 6 x in_es bytes,
// and the output is dense, n x slots x 6.
enumqxrtError qxrtCalculatePostProcessDppResult(const uint8_t* input, uint32_t in_type,
                                                uint8_t big_endian, qxrt_dimension_t in_valid,
                                                const uint32_t field_types[6], uint32_t out_type,
                                                int32_t fill, uint32_t slots,
                                                qxrt_dimension_t out_valid, uint32_t divisor,
                                                uint32_t* counts, void* output) {
  const uint32_t in_es = SizeOf(in_type), out_es = SizeOf(out_type);
  uint32_t field_sizes[kFields];
  uint64_t packed = 0;
  // packed is the byte total of the six fields, which must fit in one record's stride of six input
  // elements; int16 records have 12 bytes.
  for (uint32_t f = 0; f < kFields; ++f) packed += field_sizes[f] = SizeOf(field_types[f]);
  // Shapes, and records whose packed fields fit their stride.
  if (in_valid.h != 1 || in_valid.c != kFields || out_valid.h != 1 || out_valid.c != kFields ||
      out_valid.n != in_valid.n || out_valid.w != slots ||
      uint64_t{in_valid.w} < uint64_t{slots} + 1 || divisor == 0 || out_es == 0 ||
      packed > uint64_t{kFields} * in_es)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Only 1, 2, 4 and 8-byte input elements are accepted, so the header fits the 8-byte buffer
  // below.
  if (in_es != 1 && in_es != 2 && in_es != 4 && in_es != 8)
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  const bool reverse = big_endian != 0;
  const uint64_t stride = uint64_t{kFields} * in_es, batch_bytes = stride * in_valid.w;
  uint8_t* out = static_cast<uint8_t*>(output);
  for (uint64_t b = 0; b < in_valid.n; ++b) {
    const uint8_t* batch = input + b * batch_bytes;
    uint8_t bytes[8] = {};
    // The header is the first in_es bytes of the batch, reversed when big-endian.
    CopyField(bytes, batch, in_es, reverse);
    uint64_t header = 0;
    memcpy(&header, bytes, in_es);  // little-endian host, zero-extended
    // The header is truncated to 32 bits: an int64 header of 2^32 + 32 reads as 32, which gives
    // count 2 with divisor 16.
    const uint32_t value = static_cast<uint32_t>(header);
    // A header that is not a multiple of divisor is refused; e.g. 49 with divisor 16.
    if (value % divisor != 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    const uint32_t count = value / divisor;
    // count is stored even when it exceeds slots; only the first slots records are converted.
    counts[b] = count;
    for (uint32_t k = 0; k < slots; ++k) {
      uint8_t* box = out + ((b * slots + k) * kFields) * out_es;
      // Slots at or past count get fill, converted from int32 to out_type in each of the six
      // fields.
      if (k >= count) {
        for (uint32_t f = 0; f < kFields; ++f)
          qxrtInternalConvertElement(&fill, QXRT_ELEMENT_INT32, box + f * out_es, out_type);
        continue;
      }
      // Row 0 holds the header, so record k starts at row k + 1. Its fields are packed back to
      // back from the row start, and bytes past packed are unused.
      const uint8_t* record = batch + (uint64_t{k} + 1) * stride;
      uint32_t at = 0;
      for (uint32_t f = 0; f < kFields; ++f) {
        // A field size outside 1 .. 31, including 0 from a failed size lookup, is a layout error.
        // The check runs only for records that are read, so it cannot fire when count is 0.
        if (field_sizes[f] < 1 || field_sizes[f] > 31) return QXRT_REPORT(qxrtErrorIllegalLayout);
        uint8_t field[32] = {};
        // Each field is copied into a zeroed 32-byte buffer, reversed as a whole when big-endian,
        // then converted from its own element type.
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

// Runs the type 3 segment. It checks for one input and one output and reads the 36-byte parameter
// block. It copies the input's valid data to host memory, converts it with
// qxrtCalculatePostProcessDppResult into a zeroed dense buffer, and writes that buffer to the
// output.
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
  // dense holds one out_type element per valid output value and starts zeroed.
  QXRT_RETURN_IF_ERROR(HostCalloc(&dense, out.ValidCount(), out_es));

  // Parameter checks: 24 without a report of their own.
  const uint8_t* params = qxrtInternalGetSegmentOperatorParams(segment);
  // The parameters are fill (int32) at byte 0, six field types at bytes 4 .. 27, slots at 28 and
  // divisor at 32. Any other size is refused, as is a batch count that differs between input and
  // output.
  if (in.valid[0] != out.valid[0] || ParamsSize(segment) != 36) return qxrtErrorIllegalCPUOperator;
  uint32_t field_types[kFields];
  for (uint32_t f = 0; f < kFields; ++f) {
    field_types[f] = Load<uint32_t>(params, 4 + 4 * f);
    // Field types outside 1 .. 16 are refused here, before the kernel looks up their sizes.
    if (field_types[f] < 1 || field_types[f] > 16) return qxrtErrorIllegalCPUOperator;
  }
  const uint32_t slots = Load<uint32_t>(params, 28), divisor = Load<uint32_t>(params, 32);
  // slots must equal the output's extent at index 2, which is the number of records per batch that
  // the kernel writes.
  if (slots != out.valid[2] || divisor == 0) return qxrtErrorIllegalCPUOperator;

  // The input as stored: a big-endian input gets its element bytes back in
  // stored order, so that the kernel reverses whole fields.
  uint32_t in_es = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(&in_es, in.type));
  const uint64_t valid_bytes = SatMul(in.ValidCount(), in_es);
  HostBuffer copy;
  // The copy is at least the valid element count times in_es, and at least the input's aligned
  // size.
  QXRT_RETURN_IF_ERROR(
      HostMalloc(&copy, valid_bytes > in.aligned_bytes ? valid_bytes : in.aligned_bytes, 1));
  if (in.big_endian()) {
    QXRT_RETURN_IF_ERROR(qxrtConvertLayout(copy.get(), NHWC_NATIVE, data.get(), NHWC_NATIVE,
                                           in.type, in.ValidDims(), true));
  } else {
    memcpy(copy.get(), data.get(), valid_bytes);
  }
  // The fetched data is released once copied, before the conversion runs.
  data.reset(nullptr);
  HostBuffer counts;
  // Holds one count per valid batch, because the kernel writes counts[b] for each batch.
  QXRT_RETURN_IF_ERROR(HostMalloc(&counts, in.valid[0], sizeof(uint32_t)));
  QXRT_RETURN_IF_ERROR(qxrtCalculatePostProcessDppResult(
      static_cast<const uint8_t*>(copy.get()), in.type, in.big_endian() ? 1 : 0,
      in.ValidDimension(), field_types, out.type, Load<int32_t>(params, 0), slots,
      out.ValidDimension(), divisor, static_cast<uint32_t*>(counts.get()), dense.get()));
  copy.reset(nullptr);
  // Only the dense buffer is written back to the output.
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, dense.get(), false));
  return qxrtSuccess;
}

// Runs the type 7 segment: two int16 inputs (boxes and reference) and one int16 output, all of
// identical shape. The parameters are a threshold, a score difference, a branch count, per-branch
// shift pairs and an optional flag word. Each batch is sorted and suppressed, and only its header
// and surviving records are committed to the output.
enumqxrtError qxrtRunCpuSegmentDppStableSort(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  if (InputCount(segment) != 2 || OutputCount(segment) != 1)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  Feature boxes, reference, out;
  QXRT_RETURN_IF_ERROR(GetInput(&boxes, segment, 0));
  QXRT_RETURN_IF_ERROR(GetInput(&reference, segment, 1));
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  for (const Feature* f : {&boxes, &reference, &out})
    if (f->type != QXRT_ELEMENT_INT16) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Same extents (n, 1, W, C) with C >= 6; records C values apart inside
  // batch blocks of the aligned extents.
  const bool shapes = memcmp(boxes.valid, reference.valid, sizeof boxes.valid) == 0 &&
                      memcmp(boxes.valid, out.valid, sizeof boxes.valid) == 0 &&
                      memcmp(boxes.aligned, reference.aligned, sizeof boxes.aligned) == 0 &&
                      memcmp(boxes.aligned, out.aligned, sizeof boxes.aligned) == 0 &&
                      boxes.valid[1] == 1 && boxes.valid[3] >= 6 && boxes.valid[0] >= 1 &&
                      boxes.valid[2] >= 1 && boxes.valid[3] == boxes.aligned[3] &&
                      boxes.ValidInsideAligned();
  if (!shapes) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // bytes covers the aligned extent, which the shape check made equal for all three tensors.
  const uint64_t bytes = SatMul(boxes.AlignedCount(), 2);
  View in_view, ref_view, out_view;
  QXRT_RETURN_IF_ERROR(in_view.Fetch(ri_id, boxes, bytes));
  QXRT_RETURN_IF_ERROR(ref_view.Fetch(ri_id, reference, bytes));
  QXRT_RETURN_IF_ERROR(out_view.Open(ri_id, out, bytes));

  const uint32_t size = ParamsSize(segment);
  const uint8_t* params = qxrtInternalGetSegmentOperatorParams(segment);
  if (size < 12) {
    QXRT_LOG_ERROR("Not enough extra arguments in DppStableSort. Incompatible qxm is used?\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // The parameters are threshold (uint32) at 0, score difference (int32) at 4 and branch count at
  // 8, then one (row, column) shift byte pair per branch from byte 12.
  const uint32_t branches = Load<uint32_t>(params, 8);
  if (branches == 0) {
    QXRT_LOG_ERROR("received num_branches == 0 in dpp stable sort. Incompatible qxm is used?\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  if (branches > 256) {
    QXRT_LOG_ERROR(
        "received num_branches > 256 in dpp stable sort. Too many branches. Incompatible qxm is "
        "used?\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  int8_t row_shifts[256], column_shifts[256];
  bool all_above_16 = true;
  for (uint32_t k = 0; k < branches; ++k) {
    const uint64_t at = 12 + 2 * uint64_t{k};
    // A pair cut off by the end of the parameters reads as shifts 0, 0.
    row_shifts[k] = at + 2 <= size ? static_cast<int8_t>(params[at]) : 0;
    column_shifts[k] = at + 2 <= size ? static_cast<int8_t>(params[at + 1]) : 0;
    // A negative shift is as invalid as one above 31.
    if (row_shifts[k] < 0 || row_shifts[k] > 31) {
      QXRT_LOG_ERROR("Invalid h shift %d received in dpp stable sort\n", row_shifts[k]);
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
    if (column_shifts[k] < 0 || column_shifts[k] > 31) {
      QXRT_LOG_ERROR("Invalid w shift %d received in dpp stable sort\n", column_shifts[k]);
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
    // Key mode 1 is also chosen when every branch's row and column shifts exceed 16.
    all_above_16 = all_above_16 && row_shifts[k] > 16 && column_shifts[k] > 16;
  }
  // The flag word sits at bytes 4m .. 4m + 3.
  const uint64_t m = ((2 * uint64_t{branches} + 3) & ~uint64_t{3}) + 12;
  // m rounds 2 x branches up to a multiple of 4 and adds 12; for one branch m is 16, so the flag
  // sits at bytes 64 .. 67. It is read only when the parameters reach byte 67 and counts as 0
  // otherwise.
  const uint32_t flag = size >= 4 * m + 4 ? Load<uint32_t>(params, static_cast<int64_t>(4 * m)) : 0;
  const uint32_t key_mode = flag != 0 || all_above_16 ? 1 : 0;

  // batches is the aligned batch extent and sizes counts; the kernel receives the valid batch
  // count.
  const uint32_t batches = boxes.aligned[0];
  if (batches == 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  HostBuffer counts_buffer;
  QXRT_RETURN_IF_ERROR(HostMalloc(&counts_buffer, batches, sizeof(uint32_t)));
  uint32_t* counts = static_cast<uint32_t*>(counts_buffer.get());
  // block is the aligned element count of one batch and is the stride between batches in all three
  // tensors.
  const uint64_t block = SatMul(SatMul(boxes.aligned[1], boxes.aligned[2]), boxes.aligned[3]);
  QXRT_RETURN_IF_ERROR(qxrtCalculateDppStableSort(
      reinterpret_cast<const int16_t*>(in_view.data()),
      reinterpret_cast<const int16_t*>(ref_view.data()), boxes.valid[0], block, boxes.valid[2],
      boxes.valid[3], key_mode, Load<uint32_t>(params, 0), Load<int32_t>(params, 4), branches,
      row_shifts, column_shifts, reinterpret_cast<int16_t*>(out_view.data()), counts));
  for (uint32_t i = 0; i < boxes.valid[0]; ++i) {
    const uint64_t offset = i * block * 2;
    // Each batch commits, from its block start, the header plus the surviving records: count + 1
    // rows of valid[3] int16 values, times aligned[1]. E.g. 2 survivors, 6 channels and aligned[1]
    // 1 give 36 bytes; later rows are not committed.
    const uint64_t length = (uint64_t{counts[i]} + 1) * boxes.valid[3] * 2 * boxes.aligned[1];
    QXRT_LOG_INFO(
        4, "dpp stable sort batch %u (valid boxes: %u) out copied to opu addr: %lu. size = %u\n", i,
        counts[i],
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(out_view.device()) + offset),
        static_cast<uint32_t>(length));
    QXRT_RETURN_IF_ERROR(out_view.Commit(offset, length));
  }
  return qxrtSuccess;
}

}  // extern "C"
