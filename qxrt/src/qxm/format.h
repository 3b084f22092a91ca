// Records of a compiled model file (qxm) and the accessors over them.
//
// A file image is little-endian and its records may sit at any alignment, so
// the record types below only describe layouts (every offset is pinned by a
// static_assert): code never casts a position in an image to a record
// pointer. Positions are `const uint8_t*`; fields are read with
// QXRT_READ(position, record type, field), a memcpy into a local:
//
//   const uint8_t* model = ...;
//   uint32_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
//   const uint8_t* first = qxrtInternalGetModelSegmentTable(model);
//
// Offset fields are signed 32-bit distances from the start of the record that
// holds them. The accessors do not check them; qxrtInternalCheckQxmLayout
// checks a whole image once, before anything else reads it.
#ifndef QXRT_QXM_FORMAT_H_
#define QXRT_QXM_FORMAT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qxrt/qxrt_qxm.h"

// ---- Unaligned-safe field access ------------------------------------------

namespace qxrt {
template <typename T>
inline T Load(const void* base, int64_t offset) {
  T value;
  memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}
template <typename T>
inline void Store(void* base, int64_t offset, T value) {
  memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(T));
}
}  // namespace qxrt

#define QXRT_READ(pos, type, field) \
  (::qxrt::Load<decltype(type::field)>((pos), offsetof(type, field)))
#define QXRT_WRITE(pos, type, field, value) \
  (::qxrt::Store<decltype(type::field)>((pos), offsetof(type, field), (value)))

// ---- Records (layout descriptions) ----------------------------------------

// Header, at file offset 16.
struct qxrt_qxm_header_t {
  qxrt_version_t version;
  uint32_t model_table_offset;  // relative to the header; the header length
  uint32_t file_size;           // file size minus 16
  uint32_t model_count;
  uint32_t reserved;
  // char tag[]: at +104 when the header length is at least 105
};
static_assert(sizeof(qxrt_version_t) == 88, "version record");
static_assert(offsetof(qxrt_version_t, kind) == 76, "version kind");
static_assert(offsetof(qxrt_qxm_header_t, model_table_offset) == 88, "header");
static_assert(offsetof(qxrt_qxm_header_t, file_size) == 92, "header");
static_assert(offsetof(qxrt_qxm_header_t, model_count) == 96, "header");
static_assert(sizeof(qxrt_qxm_header_t) == 104, "header");
#define QXRT_QXM_MAGIC_SIZE 16u
#define QXRT_QXM_TAG_OFFSET 104u
#define QXRT_QXM_MIN_HEADER 100u

// Extension block, at model record +448 when the mark is present.
struct qxrt_model_info_extend_t {
  uint32_t begin_marker;          // 0x27182818
  uint32_t block_size;            // 1024
  int32_t segment_extend_offset;  // relative to the block
  uint8_t reserved[1008];
  uint32_t end_marker;  // 0x31415926
};
static_assert(offsetof(qxrt_model_info_extend_t, end_marker) == 1020, "extension");
static_assert(sizeof(qxrt_model_info_extend_t) == 1024, "extension");
#define QXRT_EXTEND_BEGIN_MARKER 0x27182818u
#define QXRT_EXTEND_END_MARKER 0x31415926u

struct qxrt_model_info_t {
  uint8_t reserved0[128];
  int32_t name_offset;
  uint32_t march;
  uint32_t length;  // bytes of the record and everything it reaches outside sections
  uint8_t reserved140[24];
  int32_t inst_offset;
  uint32_t hw_perf_words;  // below 3.7.0 also the auxiliary length in 8-byte units
  uint32_t inst_length;
  uint32_t inst_crc;
  int32_t aux_offset;
  uint32_t aux_crc;
  int32_t param_offset;
  uint32_t param_length;
  uint32_t param_crc;
  int32_t extra_inst_offset;
  uint32_t extra_inst_length;
  uint32_t extra_inst_crc;
  uint32_t extra_inst_block_pos;  // inside the extra section: a word, then the block
  int32_t feature_handle_offset;
  uint32_t feature_count;
  int32_t feature_offset;
  uint32_t reserved228;
  int32_t segment_offset;
  uint32_t segment_count;
  int32_t funccall_offset;
  uint32_t funccall_count;
  uint8_t reserved248[24];
  int32_t input_offset;
  uint32_t input_count;
  int32_t output_offset;
  uint32_t output_count;
  uint8_t reserved288[24];
  uint32_t intermediate_size;
  uint32_t heap_size;
  uint32_t reserved320;  // read only by an unused getter
  uint32_t aux_length;   // 3.7.0 and later
  uint8_t reserved328[16];
  int32_t description_offset;
  uint32_t reserved348;
  uint8_t core_number;
  uint8_t pe_number;
  uint8_t refuse;  // non-zero: run instances refuse the model
  uint8_t extra_inst_flag;
  uint8_t hw_perf_flag;
  uint8_t extend_mark[3];  // 0x23 0x53 0x97
  qxrt_version_t version;
  qxrt_model_info_extend_t extend;
};
static_assert(offsetof(qxrt_model_info_t, name_offset) == 128, "model");
static_assert(offsetof(qxrt_model_info_t, length) == 136, "model");
static_assert(offsetof(qxrt_model_info_t, inst_offset) == 164, "model");
static_assert(offsetof(qxrt_model_info_t, aux_offset) == 180, "model");
static_assert(offsetof(qxrt_model_info_t, param_offset) == 188, "model");
static_assert(offsetof(qxrt_model_info_t, extra_inst_offset) == 200, "model");
static_assert(offsetof(qxrt_model_info_t, extra_inst_block_pos) == 212, "model");
static_assert(offsetof(qxrt_model_info_t, feature_handle_offset) == 216, "model");
static_assert(offsetof(qxrt_model_info_t, feature_offset) == 224, "model");
static_assert(offsetof(qxrt_model_info_t, segment_offset) == 232, "model");
static_assert(offsetof(qxrt_model_info_t, funccall_count) == 244, "model");
static_assert(offsetof(qxrt_model_info_t, input_offset) == 272, "model");
static_assert(offsetof(qxrt_model_info_t, output_count) == 284, "model");
static_assert(offsetof(qxrt_model_info_t, intermediate_size) == 312, "model");
static_assert(offsetof(qxrt_model_info_t, aux_length) == 324, "model");
static_assert(offsetof(qxrt_model_info_t, description_offset) == 344, "model");
static_assert(offsetof(qxrt_model_info_t, core_number) == 352, "model");
static_assert(offsetof(qxrt_model_info_t, refuse) == 354, "model");
static_assert(offsetof(qxrt_model_info_t, extend_mark) == 357, "model");
static_assert(offsetof(qxrt_model_info_t, version) == 360, "model");
static_assert(offsetof(qxrt_model_info_t, extend) == 448, "model");
static_assert(sizeof(qxrt_model_info_t) == 1472, "model");
#define QXRT_MODEL_INFO_BASE_SIZE 448u

struct qxrt_segment_info_t {
  uint32_t reserved0;
  int32_t model_offset;  // back to the owning model record
  uint32_t type;         // qxrt_cpu_operator_type_t; 0 accelerator segment
  uint8_t core_mask;
  uint8_t op_major;  // 0 reads as 1
  uint8_t op_minor;
  uint8_t op_patch;
  int32_t section_offset16;  // into section data (run instances)
  uint8_t reserved20[8];
  int32_t section_offset28;
  int32_t section_offset32;
  uint32_t reserved36;
  int32_t input_offset;
  int32_t output_offset;
  uint32_t input_count;
  uint32_t output_count;
  int32_t funccall_offset;
  uint32_t funccall_count;
  int32_t params_offset;
  uint32_t params_size;  // run instances / host operators
};
static_assert(offsetof(qxrt_segment_info_t, model_offset) == 4, "segment");
static_assert(offsetof(qxrt_segment_info_t, core_mask) == 12, "segment");
static_assert(offsetof(qxrt_segment_info_t, section_offset16) == 16, "segment");
static_assert(offsetof(qxrt_segment_info_t, section_offset28) == 28, "segment");
static_assert(offsetof(qxrt_segment_info_t, input_offset) == 40, "segment");
static_assert(offsetof(qxrt_segment_info_t, funccall_offset) == 56, "segment");
static_assert(offsetof(qxrt_segment_info_t, params_size) == 68, "segment");
static_assert(sizeof(qxrt_segment_info_t) == 72, "segment");

struct qxrt_feature_info_t {
  int32_t name_offset;
  uint32_t index;  // bits 0..21 of the feature's handle
  int32_t model_offset;
  int32_t quant_offset;
  uint32_t aligned[4];  // N, H, W, C
  uint32_t valid[4];
  uint32_t extra_per_batch;
  uint32_t element_type;
  uint32_t layout;
  uint32_t input_source;
  uint32_t region_type;
  uint32_t region_offset;
  uint32_t size72;  // resizer: ROI height alignment; else explicit size
  uint32_t size76;  // resizer: ROI width alignment
  uint32_t size80;  // pyramid: stride; else explicit size
  uint32_t operator_type;
  int32_t dynamic_n_index;
  uint32_t flags;
  int32_t description_offset;
};
static_assert(offsetof(qxrt_feature_info_t, aligned) == 16, "feature");
static_assert(offsetof(qxrt_feature_info_t, valid) == 32, "feature");
static_assert(offsetof(qxrt_feature_info_t, element_type) == 52, "feature");
static_assert(offsetof(qxrt_feature_info_t, region_type) == 64, "feature");
static_assert(offsetof(qxrt_feature_info_t, size80) == 80, "feature");
static_assert(offsetof(qxrt_feature_info_t, flags) == 92, "feature");
static_assert(sizeof(qxrt_feature_info_t) == 100, "feature");
#define QXRT_FEATURE_FLAG_BIG_ENDIAN (1u << 0)
#define QXRT_FEATURE_FLAG_QUANT_ALONG_N (1u << 3)
#define QXRT_FEATURE_FLAG_SCALE (1u << 4)
#define QXRT_FEATURE_FLAG_RLE_MASK ((1u << 5) | (1u << 6) | (1u << 8))

struct qxrt_register_entry_t {
  uint32_t type;  // qxrt_register_type_t
  uint32_t literal;
  uint32_t sub_index;
  uint32_t count;
  uint32_t unit;
  uint8_t reserved[16];
};
static_assert(sizeof(qxrt_register_entry_t) == 36, "register entry");

struct qxrt_funccall_info_t {
  int32_t inst_offset;
  uint32_t inst_count;
  uint32_t inst_length;
  int32_t patch_offset;  // inst_count * 8 bytes, dynamic calls
  int32_t extra_inst_offset;
  uint32_t reserved20;
  uint8_t core_index;
  uint8_t reserved25;
  uint16_t roi_flag;
  uint32_t input_index;
  int32_t output_window[4];  // x0, y0, x1, y1
  uint32_t estimated_time_us;
  qxrt_register_entry_t registers[32];
  uint8_t dynamic;
  uint8_t flag1205;
  uint8_t batch_offset;
  uint8_t reserved1207;
};
static_assert(offsetof(qxrt_funccall_info_t, core_index) == 24, "funccall");
static_assert(offsetof(qxrt_funccall_info_t, input_index) == 28, "funccall");
static_assert(offsetof(qxrt_funccall_info_t, estimated_time_us) == 48, "funccall");
static_assert(offsetof(qxrt_funccall_info_t, registers) == 52, "funccall");
static_assert(offsetof(qxrt_funccall_info_t, dynamic) == 1204, "funccall");
static_assert(offsetof(qxrt_funccall_info_t, batch_offset) == 1206, "funccall");
static_assert(sizeof(qxrt_funccall_info_t) == 1208, "funccall");

struct qxrt_segment_extend_info_t {
  uint32_t reserved0[2];
  uint32_t group;
  int32_t roi_offset;         // qxrt_roi_t entries (32 bytes)
  int32_t roi_handle_offset;  // feature handles (8 bytes)
  uint32_t roi_count;
  int32_t funccall_extend_offset;  // 0: none
  uint32_t dynamic_flag;
  int32_t dynamic_n_index;
  uint32_t dynamic_unit;
  uint32_t dynamic_max;
  uint8_t reserved44[216];
};
static_assert(offsetof(qxrt_segment_extend_info_t, group) == 8, "segment extension");
static_assert(offsetof(qxrt_segment_extend_info_t, funccall_extend_offset) == 24, "seg ext");
static_assert(offsetof(qxrt_segment_extend_info_t, dynamic_max) == 40, "segment extension");
static_assert(sizeof(qxrt_segment_extend_info_t) == 260, "segment extension");
#define QXRT_ROI_SIZE 32u

struct qxrt_funccall_extend_info_t {
  uint32_t reserved0[2];
  uint32_t time_bound;
  uint32_t min_kept_insts;
  uint32_t reserved16;
  uint8_t flag;
  uint8_t reserved21[1003];
};
static_assert(offsetof(qxrt_funccall_extend_info_t, time_bound) == 8, "funccall extension");
static_assert(offsetof(qxrt_funccall_extend_info_t, flag) == 20, "funccall extension");
static_assert(sizeof(qxrt_funccall_extend_info_t) == 1024, "funccall extension");

enum qxrt_region_type_t : uint32_t {
  QXRT_REGION_EMPTY = 0,
  QXRT_REGION_INPUT = 1,
  QXRT_REGION_OUTPUT = 2,
  QXRT_REGION_INTERMEDIATE = 3,
  QXRT_REGION_HEAP = 4,
  QXRT_REGION_RAM = 5,
  QXRT_REGION_PARAM = 6,
  QXRT_REGION_PMU = 8,
  QXRT_REGION_CONTEXT = 9,
  QXRT_REGION_CHECK_DONE = 10,
  QXRT_REGION_FUNCCALL = 11,
  QXRT_REGION_INST = 12,
};

enum qxrt_register_type_t : uint32_t {
  QXRT_REGISTER_EMPTY = 0,
  QXRT_REGISTER_INPUT_REGIONS = 1,
  QXRT_REGISTER_OUTPUT_REGION = 2,
  QXRT_REGISTER_INTERMEDIATE_REGION = 3,
  QXRT_REGISTER_HEAP_REGION = 4,
  QXRT_REGISTER_RAM_REGION = 5,
  QXRT_REGISTER_PARAM_REGION = 6,
  QXRT_REGISTER_ZERO_REGION = 7,
  QXRT_REGISTER_PYRAMID_Y_ADDRESS = 8,
  QXRT_REGISTER_PYRAMID_UV_ADDRESS = 9,
  QXRT_REGISTER_PYRAMID_Y_STRIDE = 10,
  QXRT_REGISTER_PYRAMID_UV_STRIDE = 11,
  QXRT_REGISTER_LITERAL = 12,
  QXRT_REGISTER_HALF_LITERAL = 13,
  QXRT_REGISTER_REPEAT = 14,
  QXRT_REGISTER_HW_PERF = 15,
  QXRT_REGISTER_REPEAT_LITERAL = 16,
  QXRT_REGISTER_HW_PERF_SIZE = 17,
};

// Executor classes of a segment.
#define QXRT_EXECUTOR_NONE 0u
#define QXRT_EXECUTOR_OPU 1u
#define QXRT_EXECUTOR_CPU 2u
#define QXRT_EXECUTOR_GENERATED 3u
#define QXRT_EXECUTOR_DSP 4u

// Quantisation kinds.
#define QXRT_QUANTI_NONE 0u
#define QXRT_QUANTI_SHIFT 1u
#define QXRT_QUANTI_SCALE 2u

extern "C" {

// ---- Magic and march ------------------------------------------------------

// March tag of the image's magic; 12 without a report for any other magic.
QXRT_API enumqxrtError qxrtInternalGetQxmMarch(uint32_t* march, const void* image);

// ---- Record accessors (no checks unless said) -----------------------------

QXRT_API const uint8_t* qxrtInternalGetModelInfoName(const void* model);
QXRT_API const uint8_t* qxrtInternalGetModelInstSection(const void* model);
QXRT_API const uint8_t* qxrtInternalGetModelAuxSection(const void* model);
QXRT_API const uint8_t* qxrtInternalGetModelDataBase(const void* model);
QXRT_API const uint8_t* qxrtInternalGetModelExtraInstSection(const void* model);
// Extra section + (+212) + 4.
QXRT_API const uint8_t* qxrtInternalGetModelExtraInstBlock(const void* model);
QXRT_API const uint8_t* qxrtInternalGetModelSegmentTable(const void* model);
QXRT_API const uint8_t* qxrtInternalGetSegmentInputFeatureHandles(const void* segment);
QXRT_API const uint8_t* qxrtInternalGetSegmentOutputFeatureHandles(const void* segment);
QXRT_API const uint8_t* qxrtInternalGetSegmentFunccalls(const void* segment);
QXRT_API const uint8_t* qxrtInternalGetSegmentOperatorParams(const void* segment);
// NULL when the feature has no description.
QXRT_API const uint8_t* qxrtInternalGetFeatureInfoDescription(const void* feature);
QXRT_API const uint8_t* qxrtInternalGetFunccallInsts(const void* funccall);
QXRT_API const uint8_t* qxrtInternalGetFunccallExtraInsts(const void* funccall);
QXRT_API const uint8_t* qxrtInternalGetSegmentRequiredInputRois(const void* segment_extend);
QXRT_API const uint8_t* qxrtInternalGetSegmentRequiredInputHandles(const void* segment_extend);
// The extension block, or NULL (a damaged block is logged).
QXRT_API const uint8_t* qxrtInternalGetModelInfoExtend(const void* model);
QXRT_API const uint8_t* qxrtInternalGetSegmentExtendInfoTable(const void* model);
QXRT_API const uint8_t* qxrtInternalGetSegmentExtendInfo(const void* segment);
QXRT_API const uint8_t* qxrtInternalGetSegmentFunccallExtendInfos(const void* segment);

// ---- Name tables -----------------------------------------------------------

QXRT_API enumqxrtError qxrtInternalGetRegionTypeName(const char** name, uint32_t type);
QXRT_API enumqxrtError qxrtInternalGetRegisterTypeName(const char** name, uint32_t type);

// ---- Rules -----------------------------------------------------------------

// QXRT_EXECUTOR_* class of a segment operator type on a march.
QXRT_API uint32_t qxrtInternalGetSegmentExecutor(uint32_t operator_type, uint32_t march);
// Bytes of one batch entry of a feature by its aligned extents, not
// rounded: its extra bytes and H x W x C elements of `element` bytes (twice
// under RLE storage). False, leaving *bytes, when they exceed 32 bits.
QXRT_API bool qxrtInternalGetFeatureEntryBytes(uint32_t* bytes, const void* feature,
                                               uint32_t element);
// Aligned byte size of a feature: its explicit size, else N entries
// (qxrtInternalGetFeatureEntryBytes), rounded up to 16; 14 or 9 (size above
// 32 bits) with a report.
QXRT_API enumqxrtError qxrtInternalGetFeatureAlignedByteSize(uint32_t* size, const void* feature);
QXRT_API uint32_t qxrtInternalGetFeatureShiftValueCount(const void* feature);
QXRT_API uint32_t qxrtInternalGetFeatureScaleValueCount(const void* feature);
QXRT_API uint32_t qxrtInternalGetFeatureQuantiType(const void* feature);
QXRT_API uint32_t qxrtInternalGetModelAuxSectionLength(const void* model);

// ---- Flash-image layout ------------------------------------------------------

QXRT_API uint64_t qxrtInternalGetFirstModelInfoOffset(const void* image);
QXRT_API uint64_t qxrtInternalGetFlashInstOffset(const void* image);
QXRT_API uint64_t qxrtInternalGetFlashParamOffset(const void* image);
// The three offsets with every read kept inside size bytes; 12 with a report
// when the header or a record length leads outside.
QXRT_API enumqxrtError qxrtInternalGetFlashLayout(uint64_t* first_model, uint64_t* inst,
                                                  uint64_t* param, const void* image,
                                                  uint64_t size);

// ---- Layout check ----------------------------------------------------------

// Checks that every offset, count and length of a file image stays inside
// the image (and inside its records where the format says so), and that the
// stored extent of every intermediate feature lies inside its model's
// intermediate region (a model without one has none); 12 with a report
// otherwise (an extent outside its region is logged with the model, the
// feature and the numbers). Run before anything else reads a file.
QXRT_API enumqxrtError qxrtInternalCheckQxmLayout(const void* image, uint64_t size);

}  // extern "C"

#endif  // QXRT_QXM_FORMAT_H_
