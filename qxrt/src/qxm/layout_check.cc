// qxrtInternalCheckQxmLayout: every offset, count and length of a file image
// is checked once against the image and its records, and every intermediate
// feature against its region, in 64-bit arithmetic, before anything else
// reads the file.
#include <string.h>

#include <initializer_list>

#include "core/report.h"
#include "qxm/format.h"

namespace {

using qxrt::Load;

// Bounds of one model record inside the image. Offsets inside the record
// are relative to `pos` (the record start in the image).
class RecordCheck {
 public:
  RecordCheck(const uint8_t* image, uint64_t size, uint64_t pos, uint64_t length)
      : image_(image), size_(size), pos_(pos), length_(length) {}

  // Converts an offset relative to the record start into an image address. No bound is checked
  // here, so callers check first.
  const uint8_t* At(int64_t rel) const { return image_ + pos_ + rel; }

  // [rel, rel + bytes) inside the record (an empty run may start at its end).
  bool Inside(int64_t rel, uint64_t bytes) const {
    if (rel < 0 || static_cast<uint64_t>(rel) > length_) return false;
    if (bytes == 0) return true;
    return static_cast<uint64_t>(rel) < length_ && bytes <= length_ - static_cast<uint64_t>(rel);
  }
  // The target of the int32 offset field `field` of the sub-record at `rel`.
  int64_t Target(int64_t rel, size_t field) const {
    // The stored int32 is relative to the sub-record, and the result is relative to the record
    // start. For example, rel 40 with a stored value of -40 gives 0, the record start. The field
    // itself must already be known to lie inside.
    return rel + Load<int32_t>(At(rel), static_cast<int64_t>(field));
  }
  // A NUL-terminated text inside the record.
  bool Text(int64_t rel) const {
    // The search runs only up to the record end, so a text without a NUL inside the record fails.
    return Inside(rel, 1) && memchr(At(rel), 0, length_ - static_cast<uint64_t>(rel)) != nullptr;
  }
  // [rel, rel + bytes) inside the image (sections lie outside the record).
  bool InImage(int64_t rel, uint64_t bytes) const {
    // Allows negative rel, reaching before the record, as long as the absolute position stays
    // within the image.
    const int64_t abs = static_cast<int64_t>(pos_) + rel;
    if (abs < 0 || static_cast<uint64_t>(abs) > size_) return false;
    return bytes <= size_ - static_cast<uint64_t>(abs);
  }
  uint64_t length() const { return length_; }

 private:
  const uint8_t* image_;
  uint64_t size_;
  uint64_t pos_;
  uint64_t length_;
};

// Returns a reported illegal-file status from the enclosing function, so it works only in
// functions returning enumqxrtError.
#define CHECK_LAYOUT(cond)                                \
  do {                                                    \
    if (!(cond)) return QXRT_REPORT(qxrtErrorIllegalQXM); \
  } while (0)

// The stored extent of an intermediate feature, [+68, +68 + stored size),
// lies inside the model's intermediate region (+312), in 64 bits. Model
// inputs and outputs sit at the start of regions the caller sizes from the
// features themselves, so only intermediates have a region from the file to
// check against. The names were checked before.
enumqxrtError CheckFeatureExtent(const RecordCheck& r, const uint8_t* model,
                                 const uint8_t* feature) {
  if (QXRT_READ(feature, qxrt_feature_info_t, region_type) != QXRT_REGION_INTERMEDIATE)
    return qxrtSuccess;
  // The feature name was already checked as text by CheckFeatures before this is called.
  const auto* model_name =
      reinterpret_cast<const char*>(r.At(r.Target(0, offsetof(qxrt_model_info_t, name_offset))));
  const auto* name =
      reinterpret_cast<const char*>(feature) + QXRT_READ(feature, qxrt_feature_info_t, name_offset);
  const uint64_t region = QXRT_READ(model, qxrt_model_info_t, intermediate_size);
  const uint64_t offset = QXRT_READ(feature, qxrt_feature_info_t, region_offset);
  if (region == 0) {
    QXRT_LOG_ERROR("model \"%s\": intermediate feature \"%s\" but no intermediate region\n",
                   model_name, name);
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  uint32_t size = 0;
  if (qxrtInternalGetFeatureAlignedByteSize(&size, feature) != qxrtSuccess) {
    QXRT_LOG_ERROR("model \"%s\": intermediate feature \"%s\" has no stored size\n", model_name,
                   name);
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  // Subtraction form avoids wrapping. For example, region 1024 with offset 1000 and 32 bytes
  // fails, because 32 > 24.
  if (offset > region || size > region - offset) {
    QXRT_LOG_ERROR(
        "model \"%s\": intermediate feature \"%s\" at offset %lu with %u bytes ends at %lu, "
        "past its region of %lu bytes\n",
        model_name, name, static_cast<unsigned long>(offset), size,
        static_cast<unsigned long>(offset + size), static_cast<unsigned long>(region));
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  return qxrtSuccess;
}

enumqxrtError CheckFeatures(const RecordCheck& r, const uint8_t* model) {
  const uint64_t count = QXRT_READ(model, qxrt_model_info_t, feature_count);
  const int64_t handles = r.Target(0, offsetof(qxrt_model_info_t, feature_handle_offset));
  const int64_t table = r.Target(0, offsetof(qxrt_model_info_t, feature_offset));
  // Each handle entry is 8 bytes. Both tables must fit in the record before any entry is read.
  CHECK_LAYOUT(r.Inside(handles, 8 * count));
  CHECK_LAYOUT(r.Inside(table, sizeof(qxrt_feature_info_t) * count));
  for (uint64_t i = 0; i < count; ++i) {
    // The first int32 of each 8-byte handle entry must name a feature in [0, count).
    const int32_t index = Load<int32_t>(r.At(handles), static_cast<int64_t>(8 * i));
    CHECK_LAYOUT(index >= 0 && static_cast<uint64_t>(index) < count);
    const int64_t f = table + static_cast<int64_t>(sizeof(qxrt_feature_info_t) * i);
    const uint8_t* feature = r.At(f);
    // Every feature's back-offset must lead to the start of this record.
    CHECK_LAYOUT(r.Target(f, offsetof(qxrt_feature_info_t, model_offset)) == 0);
    CHECK_LAYOUT(r.Text(r.Target(f, offsetof(qxrt_feature_info_t, name_offset))));
    const uint64_t shifts = qxrtInternalGetFeatureShiftValueCount(feature);
    const uint64_t scales = qxrtInternalGetFeatureScaleValueCount(feature);
    // Shift values take one byte each and scale values four, and the run is checked only when
    // there are any.
    if (shifts + scales != 0)
      CHECK_LAYOUT(
          r.Inside(r.Target(f, offsetof(qxrt_feature_info_t, quant_offset)), shifts + 4 * scales));
    // An offset of 0 means no description. Otherwise only the first byte is required to lie inside
    // the record.
    if (QXRT_READ(feature, qxrt_feature_info_t, description_offset) != 0)
      CHECK_LAYOUT(r.Inside(r.Target(f, offsetof(qxrt_feature_info_t, description_offset)), 1));
    QXRT_RETURN_IF_ERROR(CheckFeatureExtent(r, model, feature));
  }
  return qxrtSuccess;
}

enumqxrtError CheckSections(const RecordCheck& r, const uint8_t* model) {
  struct {
    size_t offset_field;
    uint64_t length;
  } const sections[] = {
      {offsetof(qxrt_model_info_t, inst_offset), QXRT_READ(model, qxrt_model_info_t, inst_length)},
      {offsetof(qxrt_model_info_t, param_offset),
       QXRT_READ(model, qxrt_model_info_t, param_length)},
      {offsetof(qxrt_model_info_t, aux_offset), qxrtInternalGetModelAuxSectionLength(model)},
      {offsetof(qxrt_model_info_t, extra_inst_offset),
       QXRT_READ(model, qxrt_model_info_t, extra_inst_length)},
  };
  // Sections lie in the image, not the record, so InImage is used here. The offsets are still
  // relative to the record start.
  for (const auto& s : sections) CHECK_LAYOUT(r.InImage(r.Target(0, s.offset_field), s.length));
  // A 64-bit sum keeps a position near the top of the range from wrapping. The 4 bytes at the
  // block position must lie within the extra instruction length.
  if (QXRT_READ(model, qxrt_model_info_t, extra_inst_flag) == 1)
    CHECK_LAYOUT(uint64_t{QXRT_READ(model, qxrt_model_info_t, extra_inst_block_pos)} + 4 <=
                 QXRT_READ(model, qxrt_model_info_t, extra_inst_length));
  return qxrtSuccess;
}

// Extension block: valid only with the mark and its markers.
bool Extended(const uint8_t* model) {
  const uint8_t* mark = model + offsetof(qxrt_model_info_t, extend_mark);
  const uint8_t* block = model + offsetof(qxrt_model_info_t, extend);
  // The && order matters: the block fields are read only after the mark matches. CheckModel then
  // guarantees that the record is long enough to hold the full extension block.
  return mark[0] == 0x23 && mark[1] == 0x53 && mark[2] == 0x97 &&
         QXRT_READ(block, qxrt_model_info_extend_t, begin_marker) == QXRT_EXTEND_BEGIN_MARKER &&
         QXRT_READ(block, qxrt_model_info_extend_t, end_marker) == QXRT_EXTEND_END_MARKER &&
         QXRT_READ(block, qxrt_model_info_extend_t, block_size) == sizeof(qxrt_model_info_extend_t);
}

// Segments, their calls and (with a valid extension block) their extension
// records.
enumqxrtError CheckSegments(const RecordCheck& r, const uint8_t* model) {
  const uint64_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
  const uint64_t calls = QXRT_READ(model, qxrt_model_info_t, funccall_count);
  const int64_t seg_table = r.Target(0, offsetof(qxrt_model_info_t, segment_offset));
  const int64_t call_table = r.Target(0, offsetof(qxrt_model_info_t, funccall_offset));
  // Both tables must fit in the record before the loop reads segment entries or follows call
  // offsets.
  CHECK_LAYOUT(r.Inside(seg_table, sizeof(qxrt_segment_info_t) * segments));
  CHECK_LAYOUT(r.Inside(call_table, sizeof(qxrt_funccall_info_t) * calls));
  const bool extra = QXRT_READ(model, qxrt_model_info_t, extra_inst_flag) == 1;

  const bool extended = Extended(model);
  int64_t ext_table = 0;
  if (extended) {
    ext_table = r.Target(offsetof(qxrt_model_info_t, extend),
                         offsetof(qxrt_model_info_extend_t, segment_extend_offset));
    // One extension record per segment, checked before the loop indexes it by i.
    CHECK_LAYOUT(r.Inside(ext_table, sizeof(qxrt_segment_extend_info_t) * segments));
  }

  uint64_t calls_seen = 0;
  uint64_t next_free_call = 0;  // runs must follow one another: each call once
  for (uint64_t i = 0; i < segments; ++i) {
    const int64_t s = seg_table + static_cast<int64_t>(sizeof(qxrt_segment_info_t) * i);
    const uint8_t* segment = r.At(s);
    // Every segment's back-offset must lead to the record start.
    CHECK_LAYOUT(r.Target(s, offsetof(qxrt_segment_info_t, model_offset)) == 0);
    // Input and output handle lists take 8 bytes per entry.
    CHECK_LAYOUT(r.Inside(r.Target(s, offsetof(qxrt_segment_info_t, input_offset)),
                          8ull * QXRT_READ(segment, qxrt_segment_info_t, input_count)));
    CHECK_LAYOUT(r.Inside(r.Target(s, offsetof(qxrt_segment_info_t, output_offset)),
                          8ull * QXRT_READ(segment, qxrt_segment_info_t, output_count)));
    const uint32_t params = QXRT_READ(segment, qxrt_segment_info_t, params_size);
    if (params != 0)
      CHECK_LAYOUT(r.Inside(r.Target(s, offsetof(qxrt_segment_info_t, params_offset)), params));
    // Each of these three section offsets must point at a byte inside the image.
    for (size_t field : {offsetof(qxrt_segment_info_t, section_offset16),
                         offsetof(qxrt_segment_info_t, section_offset28),
                         offsetof(qxrt_segment_info_t, section_offset32)})
      CHECK_LAYOUT(r.InImage(r.Target(s, field), 1));

    const uint64_t count = QXRT_READ(segment, qxrt_segment_info_t, funccall_count);
    if (count != 0) {
      const int64_t first = r.Target(s, offsetof(qxrt_segment_info_t, funccall_offset));
      const int64_t distance = first - call_table;
      // The first call must land on a whole call record within the call table.
      CHECK_LAYOUT(distance >= 0 &&
                   distance % static_cast<int64_t>(sizeof(qxrt_funccall_info_t)) == 0);
      const uint64_t index = static_cast<uint64_t>(distance) / sizeof(qxrt_funccall_info_t);
      // Runs must start at or after the previous run's end and stay inside the table. Together
      // with the final calls_seen test, this makes the runs cover the table exactly, in order. For
      // example, with 10 calls: a run at 0 of 4, then a run at 4 of 6, passes. Starting the second
      // run at 3 fails here, and a gap fails at the end.
      CHECK_LAYOUT(index >= next_free_call && index <= calls && count <= calls - index);
      next_free_call = index + count;
      calls_seen += count;
      for (uint64_t c = 0; c < count; ++c) {
        const int64_t f = first + static_cast<int64_t>(sizeof(qxrt_funccall_info_t) * c);
        const uint8_t* call = r.At(f);
        CHECK_LAYOUT(r.InImage(r.Target(f, offsetof(qxrt_funccall_info_t, inst_offset)),
                               QXRT_READ(call, qxrt_funccall_info_t, inst_length)));
        // A dynamic call carries 8 bytes of patch data per instruction.
        if (QXRT_READ(call, qxrt_funccall_info_t, dynamic) != 0)  // as the loader reads it
          CHECK_LAYOUT(r.InImage(r.Target(f, offsetof(qxrt_funccall_info_t, patch_offset)),
                                 8ull * QXRT_READ(call, qxrt_funccall_info_t, inst_count)));
        // With the extra instruction flag set, each call's extra-instruction offset must point
        // inside the image.
        if (extra)
          CHECK_LAYOUT(
              r.InImage(r.Target(f, offsetof(qxrt_funccall_info_t, extra_inst_offset)), 1));
      }
    }

    if (extended) {
      const int64_t e = ext_table + static_cast<int64_t>(sizeof(qxrt_segment_extend_info_t) * i);
      const uint8_t* ext = r.At(e);
      // ROI entries take QXRT_ROI_SIZE bytes each, and their handles take 8 bytes each.
      const uint64_t rois = QXRT_READ(ext, qxrt_segment_extend_info_t, roi_count);
      CHECK_LAYOUT(r.Inside(r.Target(e, offsetof(qxrt_segment_extend_info_t, roi_offset)),
                            QXRT_ROI_SIZE * rois));
      CHECK_LAYOUT(
          r.Inside(r.Target(e, offsetof(qxrt_segment_extend_info_t, roi_handle_offset)), 8 * rois));
      // 0 means no call extensions. Otherwise there is one extension per call of this segment.
      if (QXRT_READ(ext, qxrt_segment_extend_info_t, funccall_extend_offset) != 0)
        CHECK_LAYOUT(
            r.Inside(r.Target(e, offsetof(qxrt_segment_extend_info_t, funccall_extend_offset)),
                     sizeof(qxrt_funccall_extend_info_t) * count));
    }
  }
  // Relocation walks the calls through the segments: every call once.
  CHECK_LAYOUT(calls_seen == calls);
  // Reached only when every segment, call and extension check has passed.
  return qxrtSuccess;
}

// The loader writes a 64-bit handle over every entry of the feature-handle
// table of its copy of the record, and reads the record's fixed part and its
// feature, segment, function-call and segment-extension tables afterwards:
// the handle table must overlap none of them. Runs inside the record
// (checked before) are compared as [start, start + bytes).
enumqxrtError CheckHandleTableApart(const RecordCheck& r, const uint8_t* model,
                                    uint64_t fixed_part) {
  const uint64_t count = QXRT_READ(model, qxrt_model_info_t, feature_count);
  if (count == 0) return qxrtSuccess;
  // The handle table was checked as inside the record, so its start is non-negative and the end
  // cannot wrap.
  const auto start =
      static_cast<uint64_t>(r.Target(0, offsetof(qxrt_model_info_t, feature_handle_offset)));
  const uint64_t end = start + 8 * count;
  // Empty runs never conflict, and touching runs are apart. For example, handles [200, 216) and a
  // table starting at 216 pass.
  auto apart = [&](uint64_t other, uint64_t bytes) {
    return bytes == 0 || end <= other || other + bytes <= start;
  };
  auto table = [&](size_t offset_field) {
    return static_cast<uint64_t>(r.Target(0, offset_field));
  };
  // The fixed part runs from the record start, covering the full structure when the record is
  // marked and the base size otherwise.
  CHECK_LAYOUT(apart(0, fixed_part));
  CHECK_LAYOUT(apart(table(offsetof(qxrt_model_info_t, feature_offset)),
                     sizeof(qxrt_feature_info_t) * count));
  const uint64_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
  CHECK_LAYOUT(apart(table(offsetof(qxrt_model_info_t, segment_offset)),
                     sizeof(qxrt_segment_info_t) * segments));
  CHECK_LAYOUT(apart(table(offsetof(qxrt_model_info_t, funccall_offset)),
                     sizeof(qxrt_funccall_info_t) *
                         uint64_t{QXRT_READ(model, qxrt_model_info_t, funccall_count)}));
  if (Extended(model)) {
    const int64_t ext_table = r.Target(offsetof(qxrt_model_info_t, extend),
                                       offsetof(qxrt_model_info_extend_t, segment_extend_offset));
    CHECK_LAYOUT(
        apart(static_cast<uint64_t>(ext_table), sizeof(qxrt_segment_extend_info_t) * segments));
  }
  return qxrtSuccess;
}

enumqxrtError CheckModel(const uint8_t* image, uint64_t size, uint64_t entry) {
  // Entries must fit in 32 bits. This keeps pos from wrapping and keeps later 64-bit sums small.
  CHECK_LAYOUT((entry >> 32) == 0);
  const uint64_t pos = QXRT_QXM_MAGIC_SIZE + entry;
  // The base fixed part must fit before any field, including the mark, is read.
  CHECK_LAYOUT(pos <= size && size - pos >= QXRT_MODEL_INFO_BASE_SIZE);
  const uint8_t* model = image + pos;
  const uint8_t* mark = model + offsetof(qxrt_model_info_t, extend_mark);
  const bool marked = mark[0] == 0x23 && mark[1] == 0x53 && mark[2] == 0x97;
  const uint64_t length = QXRT_READ(model, qxrt_model_info_t, length);
  // A marked record must be long enough for the full structure, including the extension block that
  // Extended reads.
  CHECK_LAYOUT(length >= (marked ? sizeof(qxrt_model_info_t) : QXRT_MODEL_INFO_BASE_SIZE));
  CHECK_LAYOUT(length <= size - pos);
  const RecordCheck r(image, size, pos, length);

  CHECK_LAYOUT(r.Text(r.Target(0, offsetof(qxrt_model_info_t, name_offset))));
  CHECK_LAYOUT(r.Inside(r.Target(0, offsetof(qxrt_model_info_t, input_offset)),
                        8ull * QXRT_READ(model, qxrt_model_info_t, input_count)));
  CHECK_LAYOUT(r.Inside(r.Target(0, offsetof(qxrt_model_info_t, output_offset)),
                        8ull * QXRT_READ(model, qxrt_model_info_t, output_count)));
  // Unlike a feature's description, the model's description offset is always checked.
  CHECK_LAYOUT(r.Inside(r.Target(0, offsetof(qxrt_model_info_t, description_offset)), 1));
  // Order matters: CheckHandleTableApart relies on the handle table and the other tables having
  // passed these checks.
  QXRT_RETURN_IF_ERROR(CheckFeatures(r, model));
  QXRT_RETURN_IF_ERROR(CheckSegments(r, model));
  QXRT_RETURN_IF_ERROR(CheckSections(r, model));
  return CheckHandleTableApart(r, model,
                               marked ? sizeof(qxrt_model_info_t) : QXRT_MODEL_INFO_BASE_SIZE);
}

}  // namespace

extern "C" enumqxrtError qxrtInternalCheckQxmLayout(const void* image, uint64_t size) {
  // A null image is reported with the same status the heap code uses for missing buffers.
  if (image == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const auto* bytes = static_cast<const uint8_t*>(image);
  CHECK_LAYOUT(size >= QXRT_QXM_MAGIC_SIZE + sizeof(qxrt_qxm_header_t));
  const uint8_t* header = bytes + QXRT_QXM_MAGIC_SIZE;
  const uint64_t h = QXRT_READ(header, qxrt_qxm_header_t, model_table_offset);
  const uint64_t n = QXRT_READ(header, qxrt_qxm_header_t, model_count);
  // The model table may not start inside the minimum header.
  CHECK_LAYOUT(h >= QXRT_QXM_MIN_HEADER);
  const uint64_t table = QXRT_QXM_MAGIC_SIZE + h;
  // Division keeps a huge model count from wrapping a multiplication. For example, 40 bytes after
  // the table start allow at most 2 models. Every 8-byte entry read below lies inside that span.
  CHECK_LAYOUT(table <= size && (size - table) / 16 >= n);
  for (uint64_t i = 0; i < n; ++i)
    QXRT_RETURN_IF_ERROR(
        CheckModel(bytes, size, Load<uint64_t>(bytes, static_cast<int64_t>(table + 8 * i))));
  return qxrtSuccess;
}
