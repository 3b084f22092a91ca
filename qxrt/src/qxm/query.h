// The frame every public query of a loaded file shares: null output 8 with a
// report, handle resolution, the query's own report naming the resolver's
// status, and an output written only on success. No query takes a lock.
#ifndef QXRT_QXM_QUERY_H_
#define QXRT_QXM_QUERY_H_

#include <stdint.h>

#include "core/report.h"
#include "qxm/format.h"
#include "qxm/slots.h"

namespace qxrt {

// out = value(model record) for a model handle.
template <typename T, typename Fn>
enumqxrtError ModelQuery(T* out, qxrt_model_handle_t handle, Fn&& value) {
  if (out == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* model = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&model, &handle));
  *out = value(model);
  return qxrtSuccess;
}

// out = value(feature record) for a feature handle.
template <typename T, typename Fn>
enumqxrtError FeatureQuery(T* out, qxrt_feature_handle_t handle, Fn&& value) {
  if (out == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* feature = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&feature, &handle));
  *out = value(feature);
  return qxrtSuccess;
}

inline const uint8_t* Target(const uint8_t* record, int32_t offset) { return record + offset; }

}  // namespace qxrt

#endif  // QXRT_QXM_QUERY_H_
