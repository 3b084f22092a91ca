// Arrays the queries hand out by address: the model names, each model's
// input and output feature handles and each feature's scale values.
//
// The descriptor holds all of them as well, but at whatever alignment the
// file gives its header and records; a caller reads these by element, so
// they are copies in one block of their own, aligned for their element types,
// built once by the loader and freed with the slot.
#ifndef QXRT_QXM_TABLES_H_
#define QXRT_QXM_TABLES_H_

#include <stdint.h>

#include "qxrt/qxrt_qxm.h"

struct qxrt_qxm_model_tables_t {
  const qxrt_feature_handle_t* inputs;
  const qxrt_feature_handle_t* outputs;
  const float* const* scales;    // per entry of the feature table (none for a feature without)
  const uint32_t* scale_counts;  // per entry of the feature table: the floats of `scales`
};

struct qxrt_qxm_tables_t {
  const char* const* names;               // per model, model order
  const qxrt_qxm_model_tables_t* models;  // per model, model order
};

extern "C" {

// The tables of a finished descriptor (model table, relocated records and
// feature handles written) in one block of the malloc hook, released with
// the free hook; NULL when that allocation fails.
QXRT_API qxrt_qxm_tables_t* qxrtInternalBuildQxmTables(const uint8_t* descriptor);
// The tables of a loaded file's slot; NULL for a bad or empty slot.
QXRT_API const qxrt_qxm_tables_t* qxrtInternalGetQxmTables(uint32_t slot);
// The number of scales the tables hold for `feature` (its scale count when
// the file was loaded, 0 for a feature without): the length of what
// qxrtGetFeatureScaleValues hands out. A bad handle gives its query failure.
QXRT_API enumqxrtError qxrtInternalGetFeatureScaleTableCount(uint32_t* count,
                                                             qxrt_feature_handle_t feature);

}  // extern "C"

#endif  // QXRT_QXM_TABLES_H_
