// Magic, record accessors, name tables, feature rules, executor classes and
// flash offsets of compiled model files, and the layout check of an image.
#include "qxm/format.h"

#include "core/element_type.h"
#include "core/report.h"
#include "qxm/version.h"

namespace {

using qxrt::Load;

// Adds a signed byte offset to a record position, so negative offsets such as a segment's
// model_offset reach back before the record.
const uint8_t* At(const void* record, int64_t offset) {
  return static_cast<const uint8_t*>(record) + offset;
}

// The target of the int32 offset field at `field` of `record`.
const uint8_t* Follow(const void* record, size_t field) {
  // The int32 is read by memcpy, so the field may be unaligned, and it is added to the record
  // start rather than to the field. For example, a record at P whose name_offset field at 128
  // holds 500 gives P+500.
  return At(record, Load<int32_t>(record, static_cast<int64_t>(field)));
}

// magic holds 17 chars so a 16-byte literal and its terminator fit; matching compares only the
// first 16 bytes.
struct MagicRow {
  char magic[17];
  uint32_t march;
};
// Rows are tried in order, and the first row whose 16 bytes match gives the march. Q5 and Q5A have
// separate magics and separate march tags.
const MagicRow kMagics[] = {
    {"#Q5 qxm#########", QXRT_MARCH_Q5},
    {"#Q5Aqxm#########", QXRT_MARCH_Q5A},
    {"#R31qxm#########", QXRT_MARCH_R31},
};

// Reads the three bytes at model+357. Without them the extension block at +448 is never looked at,
// and the model is treated as having only its 448 base bytes.
bool HasExtendMark(const void* model) {
  const uint8_t* mark = At(model, offsetof(qxrt_model_info_t, extend_mark));
  return mark[0] == 0x23 && mark[1] == 0x53 && mark[2] == 0x97;
}

// All three checks must hold: both markers match and block_size equals sizeof the block (1024). A
// block with the right markers but a different size still counts as damaged.
bool ExtendBlockIsIntact(const uint8_t* block) {
  return QXRT_READ(block, qxrt_model_info_extend_t, begin_marker) == QXRT_EXTEND_BEGIN_MARKER &&
         QXRT_READ(block, qxrt_model_info_extend_t, end_marker) == QXRT_EXTEND_END_MARKER &&
         QXRT_READ(block, qxrt_model_info_extend_t, block_size) == sizeof(qxrt_model_info_extend_t);
}

// Number of quantisation values of `kind` (shift or scale).
uint32_t QuantValueCount(const void* feature, uint32_t kind) {
  // Gives 0 when the feature's kind is not the one asked for. A float32 feature is
  // QXRT_QUANTI_NONE, so both counts are 0 for it.
  if (qxrtInternalGetFeatureQuantiType(feature) != kind) return 0;
  const uint32_t flags = QXRT_READ(feature, qxrt_feature_info_t, flags);
  // Index into valid[4]: 0 picks N and 3 picks C.
  const int64_t dim = (flags & QXRT_FEATURE_FLAG_QUANT_ALONG_N) ? 0 : 3;  // N or C
  // The count comes from the valid extent, not the aligned one: valid[0] at +32 for N, valid[3] at
  // +44 for C.
  return Load<uint32_t>(feature, offsetof(qxrt_feature_info_t, valid) + 4 * dim);
}

// m must be nonzero. Example: RoundUp(1473, 16) = 1488, and RoundUp(1488, 16) = 1488.
uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

}  // namespace

extern "C" {

// The image must hold at least 16 bytes. *march is written only on a match; otherwise it is left
// as it was.
enumqxrtError qxrtInternalGetQxmMarch(uint32_t* march, const void* image) {
  for (const MagicRow& row : kMagics) {
    // Two 64-bit words each.
    if (Load<uint64_t>(image, 0) == Load<uint64_t>(row.magic, 0) &&
        Load<uint64_t>(image, 8) == Load<uint64_t>(row.magic, 8)) {
      *march = row.march;
      return qxrtSuccess;
    }
  }
  // Returned without QXRT_REPORT, unlike the layout errors below.
  return qxrtErrorIllegalQXM;
}

const uint8_t* qxrtInternalGetModelInfoName(const void* model) {
  return Follow(model, offsetof(qxrt_model_info_t, name_offset));
}
const uint8_t* qxrtInternalGetModelInstSection(const void* model) {
  return Follow(model, offsetof(qxrt_model_info_t, inst_offset));
}
const uint8_t* qxrtInternalGetModelAuxSection(const void* model) {
  return Follow(model, offsetof(qxrt_model_info_t, aux_offset));
}
const uint8_t* qxrtInternalGetModelDataBase(const void* model) {
  return Follow(model, offsetof(qxrt_model_info_t, param_offset));
}
const uint8_t* qxrtInternalGetModelExtraInstSection(const void* model) {
  return Follow(model, offsetof(qxrt_model_info_t, extra_inst_offset));
}
const uint8_t* qxrtInternalGetModelExtraInstBlock(const void* model) {
  // Skips the 4-byte word that sits before the block inside the extra section. With
  // extra_inst_block_pos 32, the block is at section+36.
  return qxrtInternalGetModelExtraInstSection(model) +
         uint64_t{QXRT_READ(model, qxrt_model_info_t, extra_inst_block_pos)} + 4;
}
const uint8_t* qxrtInternalGetModelSegmentTable(const void* model) {
  return Follow(model, offsetof(qxrt_model_info_t, segment_offset));
}
const uint8_t* qxrtInternalGetSegmentInputFeatureHandles(const void* segment) {
  return Follow(segment, offsetof(qxrt_segment_info_t, input_offset));
}
const uint8_t* qxrtInternalGetSegmentOutputFeatureHandles(const void* segment) {
  return Follow(segment, offsetof(qxrt_segment_info_t, output_offset));
}
const uint8_t* qxrtInternalGetSegmentFunccalls(const void* segment) {
  return Follow(segment, offsetof(qxrt_segment_info_t, funccall_offset));
}
const uint8_t* qxrtInternalGetSegmentOperatorParams(const void* segment) {
  return Follow(segment, offsetof(qxrt_segment_info_t, params_offset));
}
const uint8_t* qxrtInternalGetFeatureInfoDescription(const void* feature) {
  // A zero offset means no description. Following it would return the feature record itself, so
  // NULL is returned instead.
  if (QXRT_READ(feature, qxrt_feature_info_t, description_offset) == 0) return nullptr;
  return Follow(feature, offsetof(qxrt_feature_info_t, description_offset));
}
const uint8_t* qxrtInternalGetFunccallInsts(const void* funccall) {
  return Follow(funccall, offsetof(qxrt_funccall_info_t, inst_offset));
}
const uint8_t* qxrtInternalGetFunccallExtraInsts(const void* funccall) {
  return Follow(funccall, offsetof(qxrt_funccall_info_t, extra_inst_offset));
}
const uint8_t* qxrtInternalGetSegmentRequiredInputRois(const void* segment_extend) {
  return Follow(segment_extend, offsetof(qxrt_segment_extend_info_t, roi_offset));
}
const uint8_t* qxrtInternalGetSegmentRequiredInputHandles(const void* segment_extend) {
  return Follow(segment_extend, offsetof(qxrt_segment_extend_info_t, roi_handle_offset));
}

// The result points into the model record itself at +448. A missing mark gives NULL silently; a
// mark with a damaged block gives NULL and an error log.
const uint8_t* qxrtInternalGetModelInfoExtend(const void* model) {
  if (!HasExtendMark(model)) return nullptr;
  const uint8_t* block = At(model, offsetof(qxrt_model_info_t, extend));
  if (!ExtendBlockIsIntact(block)) {
    QXRT_LOG_ERROR("Corrupted model info detected");
    return nullptr;
  }
  return block;
}

// NULL propagates when the model has no intact extension. segment_extend_offset is counted from
// the block, not from the model record.
const uint8_t* qxrtInternalGetSegmentExtendInfoTable(const void* model) {
  const uint8_t* block = qxrtInternalGetModelInfoExtend(model);
  if (block == nullptr) return nullptr;
  return Follow(block, offsetof(qxrt_model_info_extend_t, segment_extend_offset));
}

// Reaches the owning model through the segment's back offset, then finds the segment's index from
// its distance to the model's segment table. Example: a segment at table+144 is index 2 (144/72),
// so its extension is at extension table + 520 (2 x 260).
const uint8_t* qxrtInternalGetSegmentExtendInfo(const void* segment) {
  const uint8_t* model = Follow(segment, offsetof(qxrt_segment_info_t, model_offset));
  const uint8_t* table = qxrtInternalGetSegmentExtendInfoTable(model);
  if (table == nullptr) return nullptr;
  const int64_t distance =
      static_cast<const uint8_t*>(segment) - qxrtInternalGetModelSegmentTable(model);
  // A pointer that is not on a 72-byte record boundary of the table is rejected rather than
  // rounded.
  if (distance % static_cast<int64_t>(sizeof(qxrt_segment_info_t)) != 0) {
    QXRT_LOG_ERROR("Unaligned semgnet info access detected.");
    return nullptr;
  }
  const int64_t index = distance / static_cast<int64_t>(sizeof(qxrt_segment_info_t));
  // A negative distance (a segment before the table) and an index at or past segment_count are
  // both rejected.
  if (index < 0 || index >= QXRT_READ(model, qxrt_model_info_t, segment_count)) {
    QXRT_LOG_ERROR("Invalid segment number %u dected", static_cast<uint32_t>(index));
    return nullptr;
  }
  return table + index * static_cast<int64_t>(sizeof(qxrt_segment_extend_info_t));
}

const uint8_t* qxrtInternalGetSegmentFunccallExtendInfos(const void* segment) {
  const uint8_t* ext = qxrtInternalGetSegmentExtendInfo(segment);
  // A zero funccall_extend_offset marks a segment without funccall extensions.
  if (ext == nullptr || QXRT_READ(ext, qxrt_segment_extend_info_t, funccall_extend_offset) == 0)
    return nullptr;
  return Follow(ext, offsetof(qxrt_segment_extend_info_t, funccall_extend_offset));
}

// The index equals the qxrt_region_type_t value. For example, QXRT_REGION_PMU = 8 gives
// "pmu_region", and QXRT_REGION_INST = 12 gives "inst_region".
enumqxrtError qxrtInternalGetRegionTypeName(const char** name, uint32_t type) {
  static const char* const kNames[] = {
      "empty_region", "input_regions",  "output_regions",    "intermediate_region",
      "heap_region",  "ram_region",     "param_region",      "",
      "pmu_region",   "context_region", "check_done_region", "funccall_region",
      "inst_region"};
  // 13 entries, so types 0..12 are accepted. For 13 and above the error is returned and *name is
  // left unchanged.
  if (type >= sizeof(kNames) / sizeof(kNames[0])) return qxrtErrorIllegalRegionType;
  *name = kNames[type];
  return qxrtSuccess;
}

// 18 names, indexed by qxrt_register_type_t 0..17 in the same order.
enumqxrtError qxrtInternalGetRegisterTypeName(const char** name, uint32_t type) {
  static const char* const kNames[] = {"EMPTY",
                                       "INPUT_REGIONS",
                                       "OUTPUT_REGION",
                                       "INTERMEDIATE_REGION",
                                       "HEAP_REGION",
                                       "RAM_REGION",
                                       "PARAM_REGION",
                                       "ZERO_REGION",
                                       "PYRAMID_Y_ADDRESS",
                                       "PYRAMID_UV_ADDRESS",
                                       "PYRAMID_Y_STRIDE",
                                       "PYRAMID_UV_STRIDE",
                                       "LITERAL",
                                       "HALF_LITERAL",
                                       "REPEAT",
                                       "HW_PERF",
                                       "REPEAT_LITERAL",
                                       "HW_PERF_SIZE"};
  if (type >= sizeof(kNames) / sizeof(kNames[0])) return qxrtErrorIllegalRegisterType;
  *name = kNames[type];
  return qxrtSuccess;
}

enumqxrtError qxrtGetInputSourceName(const char** name, qxrt_input_source_t source) {
  static const char* const kNames[] = {"DDR", "resizer", "pyramid"};
  // name is checked before source, so a null name fails even with a valid source.
  if (name == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // The cast to uint32_t makes a negative enum value large, so only 0..2 pass.
  if (static_cast<uint32_t>(source) > 2) return qxrtErrorIllegalInputSourceType;
  *name = kNames[source];
  return qxrtSuccess;
}

// Each table is indexed by operator type and holds QXRT_EXECUTOR_* values. Q5 and Q5A share kQ5.
// Example: type 4 gives 3 (GENERATED) on both tables; type 11 gives 0 (NONE) on Q5 and 4 (DSP) on
// R31.
uint32_t qxrtInternalGetSegmentExecutor(uint32_t operator_type, uint32_t march) {
  //                                    0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16
  static const uint8_t kQ5[17] = {1, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0, 0};
  static const uint8_t kR31[17] = {1, 2, 2, 0, 3, 2, 2, 0, 2, 2, 2, 4, 0, 2, 3, 4, 2};
  // Types 17 and above, and any march not listed, give QXRT_EXECUTOR_NONE.
  if (operator_type >= 17) return QXRT_EXECUTOR_NONE;
  if (march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A) return kQ5[operator_type];
  if (march == QXRT_MARCH_R31) return kR31[operator_type];
  return QXRT_EXECUTOR_NONE;
}

bool qxrtInternalGetFeatureEntryBytes(uint32_t* bytes, const void* feature, uint32_t element) {
  uint32_t dims[4];
  // dims is aligned N, H, W, C; only H, W and C (dims[1..3]) enter the entry size.
  memcpy(dims, At(feature, offsetof(qxrt_feature_info_t, aligned)), sizeof dims);
  // Any one of the three RLE bits doubles the element bytes.
  const unsigned k =
      (QXRT_READ(feature, qxrt_feature_info_t, flags) & QXRT_FEATURE_FLAG_RLE_MASK) ? 2 : 1;
  // extra + k x H x W x C x element, exact for elements of at most 8 bytes:
  // H x W x C x 2 x 8 < 2^101.
  using u128 = unsigned __int128;
  // The 128-bit product cannot wrap. Example: k=1, H=2, W=3, C=4, element 2, extra 16 gives 48 +
  // 16 = 64.
  const u128 entry = u128{k} * dims[1] * dims[2] * dims[3] * element +
                     QXRT_READ(feature, qxrt_feature_info_t, extra_per_batch);
  // On false, *bytes is left as it was.
  if (entry > 0xFFFFFFFFu) return false;
  *bytes = static_cast<uint32_t>(entry);
  return true;
}

enumqxrtError qxrtInternalGetFeatureAlignedByteSize(uint32_t* size, const void* feature) {
  // The explicit size field depends on the source. A pyramid uses size72 only, because size80 is
  // its stride. A resizer uses size80 only, because size72 is its ROI height alignment. Any other
  // source uses size80 and falls back to size72 when size80 is 0.
  const uint32_t source = QXRT_READ(feature, qxrt_feature_info_t, input_source);
  uint32_t explicit_size = 0;
  if (source == QXRT_INPUT_SOURCE_PYRAMID) {
    explicit_size = QXRT_READ(feature, qxrt_feature_info_t, size72);
  } else {
    explicit_size = QXRT_READ(feature, qxrt_feature_info_t, size80);
    if (explicit_size == 0 && source != QXRT_INPUT_SOURCE_RESIZER)
      explicit_size = QXRT_READ(feature, qxrt_feature_info_t, size72);
  }
  uint64_t bytes = 0;
  // An explicit size of all ones stands for 0 bytes, and 0 stays 0 after rounding.
  if (explicit_size == 0xFFFFFFFFu) {
    bytes = 0;
  } else if (explicit_size != 0) {
    bytes = explicit_size;
  } else {
    // No explicit size, so the size is computed from the element type. An unknown element type is
    // reported with its own status.
    uint32_t element = 0;
    const enumqxrtError status = qxrtGetElementSize(
        &element,
        static_cast<qxrt_element_type_t>(QXRT_READ(feature, qxrt_feature_info_t, element_type)));
    if (status != qxrtSuccess) return QXRT_REPORT(status);
    // N entries, exact: below 2^32 x 2^32.
    uint32_t n = 0;
    // n is aligned[0], the batch count N.
    memcpy(&n, At(feature, offsetof(qxrt_feature_info_t, aligned)), sizeof n);
    uint32_t entry = 0;
    const bool fits = qxrtInternalGetFeatureEntryBytes(&entry, feature, element);
    // With n = 0 the size is 0 whether or not the entry fits, so an entry overflow only fails when
    // n is nonzero.
    if (n != 0 && !fits) return QXRT_REPORT(qxrtErrorNumericOverflow);
    // Example: an entry of 100 bytes with n = 3 gives 300, which rounds to 304 below.
    bytes = n == 0 ? 0 : uint64_t{entry} * n;
    if (bytes > 0xFFFFFFFFu) return QXRT_REPORT(qxrtErrorNumericOverflow);
  }
  // Rounding can carry a size just under 2^32 over it; for example 0xFFFFFFF1 rounds to 2^32. That
  // is why the size is checked again after rounding.
  bytes = RoundUp(bytes, 16);
  if (bytes > 0xFFFFFFFFu) return QXRT_REPORT(qxrtErrorNumericOverflow);
  *size = static_cast<uint32_t>(bytes);
  return qxrtSuccess;
}

// Float32 is never quantised, whatever the flags say. Any other type is scale when
// QXRT_FEATURE_FLAG_SCALE is set and shift otherwise.
uint32_t qxrtInternalGetFeatureQuantiType(const void* feature) {
  if (QXRT_READ(feature, qxrt_feature_info_t, element_type) == QXRT_ELEMENT_FLOAT32)
    return QXRT_QUANTI_NONE;
  return (QXRT_READ(feature, qxrt_feature_info_t, flags) & QXRT_FEATURE_FLAG_SCALE)
             ? QXRT_QUANTI_SCALE
             : QXRT_QUANTI_SHIFT;
}
uint32_t qxrtInternalGetFeatureShiftValueCount(const void* feature) {
  return QuantValueCount(feature, QXRT_QUANTI_SHIFT);
}
uint32_t qxrtInternalGetFeatureScaleValueCount(const void* feature) {
  return QuantValueCount(feature, QXRT_QUANTI_SCALE);
}

uint32_t qxrtInternalGetModelAuxSectionLength(const void* model) {
  qxrt_version_t version;
  // The version is read from the model record at +360, not from the file header.
  qxrtInternalGetRuntimeVersionOf(&version, At(model, offsetof(qxrt_model_info_t, version)));
  static const qxrt_version_t k370 = {3, 7, 0, "3.7.0", "", 0, 0, 0};
  // Below 3.7.0 the length is hw_perf_words in 8-byte units, so 5 words give 40 bytes. From 3.7.0
  // on, aux_length is used as stored.
  if (qxrtInternalCompareVersion(version, k370) < 0)
    return QXRT_READ(model, qxrt_model_info_t, hw_perf_words) * 8u;
  return QXRT_READ(model, qxrt_model_info_t, aux_length);
}

// ---- Flash layout ---------------------------------------------------------

enumqxrtError qxrtInternalGetFlashLayout(uint64_t* first_model, uint64_t* inst, uint64_t* param,
                                         const void* image, uint64_t size) {
  const uint8_t* header = At(image, QXRT_QXM_MAGIC_SIZE);
  // The magic plus the header needs 120 bytes. header is only read after this check passes.
  if (size < QXRT_QXM_MAGIC_SIZE + sizeof(qxrt_qxm_header_t))
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  const uint64_t count = QXRT_READ(header, qxrt_qxm_header_t, model_count);
  // Example: with model_count 2, the first model record starts at 192 + 32 = 224.
  const uint64_t first = 192 + 16 * count;
  uint64_t pos = first, records = 0, inst_sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Each record needs at least its 448 base bytes (1472 - 1024) left in the image. Testing pos >
    // size first keeps size - pos from wrapping.
    if (pos > size || size - pos < sizeof(qxrt_model_info_t) - sizeof(qxrt_model_info_extend_t))
      return QXRT_REPORT(qxrtErrorIllegalQXM);
    const uint8_t* model = At(image, static_cast<int64_t>(pos));
    const uint64_t length = QXRT_READ(model, qxrt_model_info_t, length);
    // A zero length would leave pos in place and read the same record again.
    if (length == 0) return QXRT_REPORT(qxrtErrorIllegalQXM);
    // Records are summed rounded to 16, while pos walks the unrounded lengths.
    records += RoundUp(length, 16);
    inst_sum += QXRT_READ(model, qxrt_model_info_t, inst_length);
    pos += length;
  }
  *first_model = first;
  *inst = RoundUp(first + records, 65536);
  *param = RoundUp(*inst + inst_sum, 65536);
  return qxrtSuccess;
}

uint64_t qxrtInternalGetFirstModelInfoOffset(const void* image) {
  // Same formula as the flash layout, but with no size check on the header read.
  return 192 +
         16 * uint64_t{QXRT_READ(At(image, QXRT_QXM_MAGIC_SIZE), qxrt_qxm_header_t, model_count)};
}

uint64_t qxrtInternalGetFlashInstOffset(const void* image) {
  const uint64_t count = QXRT_READ(At(image, QXRT_QXM_MAGIC_SIZE), qxrt_qxm_header_t, model_count);
  // Walks the records like qxrtInternalGetFlashLayout but with no bounds or zero-length checks.
  // The image must already hold count valid records.
  uint64_t pos = qxrtInternalGetFirstModelInfoOffset(image), records = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length =
        QXRT_READ(At(image, static_cast<int64_t>(pos)), qxrt_model_info_t, length);
    records += RoundUp(length, 16);
    pos += length;
  }
  // For an image that qxrtInternalGetFlashLayout accepts, this gives the same value as its *inst.
  return RoundUp(qxrtInternalGetFirstModelInfoOffset(image) + records, 65536);
}

uint64_t qxrtInternalGetFlashParamOffset(const void* image) {
  const uint64_t count = QXRT_READ(At(image, QXRT_QXM_MAGIC_SIZE), qxrt_qxm_header_t, model_count);
  uint64_t pos = qxrtInternalGetFirstModelInfoOffset(image), inst_sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* model = At(image, static_cast<int64_t>(pos));
    inst_sum += QXRT_READ(model, qxrt_model_info_t, inst_length);
    pos += QXRT_READ(model, qxrt_model_info_t, length);
  }
  // Walks the records again through qxrtInternalGetFlashInstOffset, then places the parameters
  // after the summed inst lengths on the next 65536 boundary.
  return RoundUp(qxrtInternalGetFlashInstOffset(image) + inst_sum, 65536);
}

}  // extern "C"
