// The aligned tables of a loaded file that the queries hand out.
#include "qxm/tables.h"

#include <string.h>

#include "core/config.h"
#include "core/report.h"
#include "qxm/format.h"
#include "qxm/slots.h"

namespace {

// Copies count 8-byte values from an unaligned position to `to`; returns
// the end of the copy.
uint64_t* CopyWords(uint64_t* to, const uint8_t* from, uint32_t count) {
  // memcpy tolerates the unaligned source. The 8ull widens the size so that a large count cannot
  // overflow 32 bits.
  memcpy(to, from, 8ull * count);
  return to + count;
}

}  // namespace

extern "C" {

qxrt_qxm_tables_t* qxrtInternalBuildQxmTables(const uint8_t* descriptor) {
  const uint32_t n = QXRT_READ(descriptor, qxrt_qxm_header_t, model_count);

  // Sizes first: every count is a 32-bit field, so the sums fit in 64 bits.
  uint64_t words = 0, floats = 0, counts = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* model = qxrt::ModelRecordAt(descriptor, i);
    const uint32_t features = QXRT_READ(model, qxrt_model_info_t, feature_count);
    words += uint64_t{QXRT_READ(model, qxrt_model_info_t, input_count)} +
             QXRT_READ(model, qxrt_model_info_t, output_count) + features;
    counts += features;
    for (uint32_t f = 0; f < features; ++f)
      floats += qxrtInternalGetFeatureScaleValueCount(qxrt::FeatureRecordAt(model, f));
  }
  // The block sizes come out as, for example, one model with 2 inputs, 1 output and 3 features
  // with scale counts 8, 1 and 0: words = 2 + 1 + 3 = 6, counts = 3, floats = 9. That gives bytes
  // = headers + 8 (name) + 48 + 12 + 36.
  const uint64_t bytes = sizeof(qxrt_qxm_tables_t) + n * sizeof(qxrt_qxm_model_tables_t) +
                         8ull * n + 8 * words + 4 * counts + 4 * floats;
  // Checked before the hook call, which takes the size as size_t.
  if (bytes > SIZE_MAX) return nullptr;
  auto* tables = static_cast<qxrt_qxm_tables_t*>(qxrtInternalHookMalloc(bytes));
  if (tables == nullptr) return nullptr;

  // Layout: the two headers, then 8-byte entries, then the scale counts and
  // the floats.
  auto* models = reinterpret_cast<qxrt_qxm_model_tables_t*>(tables + 1);
  auto* names = reinterpret_cast<const char**>(models + n);
  auto* word = reinterpret_cast<uint64_t*>(names + n);
  auto* count_of = reinterpret_cast<uint32_t*>(word + words);
  auto* value = reinterpret_cast<float*>(count_of + counts);
  tables->names = names;
  tables->models = models;
  // The cursors word, count_of and value advance by exactly the counts summed in the first pass.
  // Both passes must read the same fields, or the writes overrun the block.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* model = qxrt::ModelRecordAt(descriptor, i);
    names[i] = reinterpret_cast<const char*>(qxrtInternalGetModelInfoName(model));
    qxrt_qxm_model_tables_t& m = models[i];
    m.inputs = word;
    word = CopyWords(word, model + QXRT_READ(model, qxrt_model_info_t, input_offset),
                     QXRT_READ(model, qxrt_model_info_t, input_count));
    m.outputs = word;
    word = CopyWords(word, model + QXRT_READ(model, qxrt_model_info_t, output_offset),
                     QXRT_READ(model, qxrt_model_info_t, output_count));
    const uint32_t features = QXRT_READ(model, qxrt_model_info_t, feature_count);
    // A model's scale pointers take its next `features` 8-byte entries, right after its outputs.
    auto* scales = reinterpret_cast<const float**>(word);
    m.scales = scales;
    m.scale_counts = count_of;
    word += features;
    for (uint32_t f = 0; f < features; ++f) {
      const uint8_t* feature = qxrt::FeatureRecordAt(model, f);
      // A feature without scales gets count 0 and a pointer to the current value cursor, with
      // nothing copied.
      const uint32_t count = qxrtInternalGetFeatureScaleValueCount(feature);
      *count_of++ = count;
      scales[f] = value;
      memcpy(value, feature + QXRT_READ(feature, qxrt_feature_info_t, quant_offset), 4ull * count);
      value += count;
    }
  }
  return tables;
}

const qxrt_qxm_tables_t* qxrtInternalGetQxmTables(uint32_t slot) {
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  return record == nullptr ? nullptr : record->tables;
}

enumqxrtError qxrtInternalGetFeatureScaleTableCount(uint32_t* count,
                                                    qxrt_feature_handle_t feature) {
  if (count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* record = nullptr;
  // Validates slot, model and feature indices first, so the indexing below stays inside the
  // tables.
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&record, &feature));
  const qxrt_qxm_tables_t* tables = qxrtInternalGetQxmTables(qxrt::HandleSlot(feature));
  // Reported when the slot resolves but has no tables.
  if (tables == nullptr) return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);
  *count = tables->models[qxrt::HandleModel(feature)].scale_counts[qxrt::HandleFeature(feature)];
  return qxrtSuccess;
}

}  // extern "C"
