// Queries over feature handles and the total output size of a model.
#include <string.h>

#include "qxm/load.h"
#include "qxm/query.h"
#include "qxm/tables.h"

namespace {

using qxrt::FeatureQuery;

// Copies the dimension struct found at Offset in the feature record; memcpy reads it without
// needing the record to be aligned.
template <size_t Offset>
enumqxrtError Dimensions(qxrt_dimension_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* f) {
    qxrt_dimension_t dims;
    memcpy(&dims, f + Offset, sizeof dims);
    return dims;
  });
}

// Quantisation values of the kind asked for; 54 silently for the other kind.
// Shifts are bytes and point into the descriptor; scales come from the
// file's aligned tables.
template <typename T>
enumqxrtError QuantValues(const T** values, qxrt_feature_handle_t feature, bool scales) {
  // A null output is reported before the handle is looked at.
  if (values == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* f = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f, &feature));
  // The feature's scale flag decides which kind it holds; asking for the other kind returns with
  // no output written.
  const bool is_scale = (QXRT_READ(f, qxrt_feature_info_t, flags) & QXRT_FEATURE_FLAG_SCALE) != 0;
  if (is_scale != scales) return qxrtErrorAccessToEmptyData;
  // One-byte values are shifts: the pointer is the record plus its signed quant_offset.
  if constexpr (sizeof(T) == 1) {
    *values = qxrt::Target(f, QXRT_READ(f, qxrt_feature_info_t, quant_offset));
  } else {
    // Scales come from the tables kept for the handle's slot, indexed by the handle's model and
    // feature numbers.
    const qxrt_qxm_tables_t* tables = qxrtInternalGetQxmTables(qxrt::HandleSlot(feature));
    *values = tables->models[qxrt::HandleModel(feature)].scales[qxrt::HandleFeature(feature)];
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// The offset is taken from the feature record itself, not from the start of the file.
enumqxrtError qxrtGetFeatureName(const char** name, qxrt_feature_handle_t feature) {
  return FeatureQuery(name, feature, [](const uint8_t* f) {
    return reinterpret_cast<const char*>(qxrt::Target(f, QXRT_READ(f, qxrt_feature_info_t, name_offset)));
  });
}

enumqxrtError qxrtGetFeatureOperatorType(uint32_t* type, qxrt_feature_handle_t feature) {
  return FeatureQuery(type, feature, [](const uint8_t* f) { return QXRT_READ(f, qxrt_feature_info_t, operator_type); });
}

enumqxrtError qxrtGetFeatureDescription(const char** description, qxrt_feature_handle_t feature) {
  return FeatureQuery(description, feature, [](const uint8_t* f) {
    return reinterpret_cast<const char*>(qxrtInternalGetFeatureInfoDescription(f));
  });
}

// Aligned and valid dimensions are read the same way from different offsets of the record.
enumqxrtError qxrtGetFeatureAlignedDimension(qxrt_dimension_t* dims, qxrt_feature_handle_t feature) {
  return Dimensions<offsetof(qxrt_feature_info_t, aligned)>(dims, feature);
}

enumqxrtError qxrtGetFeatureValidDimension(qxrt_dimension_t* dims, qxrt_feature_handle_t feature) {
  return Dimensions<offsetof(qxrt_feature_info_t, valid)>(dims, feature);
}

enumqxrtError qxrtGetFeatureElementType(qxrt_element_type_t* type, qxrt_feature_handle_t feature) {
  return FeatureQuery(type, feature, [](const uint8_t* f) {
    return static_cast<qxrt_element_type_t>(QXRT_READ(f, qxrt_feature_info_t, element_type));
  });
}

enumqxrtError qxrtGetFeatureLayoutType(qxrt_layout_type_t* layout, qxrt_feature_handle_t feature) {
  return FeatureQuery(layout, feature, [](const uint8_t* f) {
    return static_cast<qxrt_layout_type_t>(QXRT_READ(f, qxrt_feature_info_t, layout));
  });
}

// The big-endian flag bit becomes 0 or 1.
enumqxrtError qxrtFeatureIsBigEndian(uint8_t* big, qxrt_feature_handle_t feature) {
  return FeatureQuery(big, feature, [](const uint8_t* f) -> uint8_t {
    return (QXRT_READ(f, qxrt_feature_info_t, flags) & QXRT_FEATURE_FLAG_BIG_ENDIAN) != 0;
  });
}

enumqxrtError qxrtGetFeatureQuantiType(uint32_t* type, qxrt_feature_handle_t feature) {
  return FeatureQuery(type, feature, [](const uint8_t* f) { return qxrtInternalGetFeatureQuantiType(f); });
}

// Shifts and scales share one helper; the last argument says which kind is asked for.
enumqxrtError qxrtGetFeatureShiftValues(const uint8_t** shifts, qxrt_feature_handle_t feature) {
  return QuantValues(shifts, feature, false);
}

enumqxrtError qxrtGetFeatureScaleValues(const float** scales, qxrt_feature_handle_t feature) {
  return QuantValues(scales, feature, true);
}

enumqxrtError qxrtGetFeatureShiftValueNumber(uint32_t* count, qxrt_feature_handle_t feature) {
  return FeatureQuery(count, feature, [](const uint8_t* f) { return qxrtInternalGetFeatureShiftValueCount(f); });
}

enumqxrtError qxrtGetFeatureScaleValueNumber(uint32_t* count, qxrt_feature_handle_t feature) {
  return FeatureQuery(count, feature, [](const uint8_t* f) { return qxrtInternalGetFeatureScaleValueCount(f); });
}

// Resolves the handle and leaves the byte count to the internal aligned-size helper; size is
// written only when both succeed.
enumqxrtError qxrtGetFeatureAlignedTotalByteSize(uint32_t* size, qxrt_feature_handle_t feature) {
  if (size == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* f = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f, &feature));
  uint32_t bytes = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureAlignedByteSize(&bytes, f));
  *size = bytes;
  return qxrtSuccess;
}

// Multiplies the four valid dimensions by the element size taken from the element type; an unknown
// type fails there.
enumqxrtError qxrtGetFeatureValidTotalByteSize(uint32_t* size, qxrt_feature_handle_t feature) {
  if (size == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* f = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f, &feature));
  uint32_t element = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetElementSize(
      &element, static_cast<qxrt_element_type_t>(QXRT_READ(f, qxrt_feature_info_t, element_type))));
  uint32_t dims[4];
  memcpy(dims, f + offsetof(qxrt_feature_info_t, valid), sizeof dims);
  // Exact in 128 bits; a size above 32 bits is refused, not wrapped.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(uint64_t{dims[0]} * dims[1]) * (uint64_t{dims[2]} * dims[3]) * element;
  // Dims 1, 224, 224, 3 with 1-byte elements give 150528; dims 65536, 65536, 1, 1 give 4294967296,
  // one past the 32-bit range, and are refused.
  if (bytes > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
  *size = static_cast<uint32_t>(bytes);
  return qxrtSuccess;
}

// The height alignment is the field named size72, and the width alignment below is size76.
enumqxrtError qxrtGetResizerRoiHeightAlignment(uint32_t* alignment, qxrt_feature_handle_t feature) {
  return FeatureQuery(alignment, feature, [](const uint8_t* f) { return QXRT_READ(f, qxrt_feature_info_t, size72); });
}

enumqxrtError qxrtGetResizerRoiWidthAlignment(uint32_t* alignment, qxrt_feature_handle_t feature) {
  return FeatureQuery(alignment, feature, [](const uint8_t* f) { return QXRT_READ(f, qxrt_feature_info_t, size76); });
}

enumqxrtError qxrtInternalGetFeatureDynamicNIndex(int32_t* index, qxrt_feature_handle_t feature) {
  const uint8_t* f = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f, &feature));
  *index = QXRT_READ(f, qxrt_feature_info_t, dynamic_n_index);
  return qxrtSuccess;
}

// Adds the aligned byte size of each output feature, reading the handles 8 bytes apart from the
// model's output table; a model without outputs gives 0.
enumqxrtError qxrtGetOutputFeatureTotalSize(uint32_t* size, qxrt_model_handle_t model) {
  if (size == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* m = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&m, &model));
  const qxrt_feature_handle_t* outputs = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtGetOutputFeatureHandles(&outputs, model));
  const uint32_t count = QXRT_READ(m, qxrt_model_info_t, output_count);
  // Summed in 64 bits so a total past 32 bits is refused rather than wrapped: two outputs of
  // 3221225472 bytes each fit alone but add up to 6442450944.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t bytes = 0;
    // Any output whose size query fails ends the query with that error and leaves size unwritten.
    QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(&bytes, qxrt::Load<uint64_t>(outputs, 8ll * i)));
    sum += bytes;
  }
  if (sum > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
  *size = static_cast<uint32_t>(sum);
  return qxrtSuccess;
}

}  // extern "C"
