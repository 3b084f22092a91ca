// Argument checks shared by the exported qxDNN functions: each logs its one
// error record and reports whether the argument failed.
#ifndef SRC_QX_DNN_CHECKS_H_
#define SRC_QX_DNN_CHECKS_H_

#include <cstddef>
#include <cstdint>

#include "qx_dnn.h"
#include "qxrt/qxrt.h"
#include "util/handle.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// "<name> is null pointer" when `pointer` is null.
inline bool IsNullArg(const void* pointer, const char* name) {
  if (pointer != nullptr) return false;
  VANTO_LOG(LS_ERROR) << name << " is null pointer";
  return true;
}

// "<name> should greater equal than 0" when `index` is negative.
inline bool IsNegativeArg(int32_t index, const char* name) {
  if (index >= 0) return false;
  VANTO_LOG(LS_ERROR) << name << " should greater equal than 0";
  return true;
}

// "<name> is out of range [0,  <count>)" unless 0 <= index < count.
inline bool IsOutOfRangeArg(int32_t index, size_t count, const char* name) {
  if (index >= 0 && static_cast<size_t>(index) < count) return false;
  VANTO_LOG(LS_ERROR) << name << " is out of range [0,  " << count << ")";
  return true;
}

// The status of an accelerator-runtime function the interface only forwards
// to: its failure becomes a refusal after "<function> failed with code: N".
inline qxDNNStatus ForwardRuntimeStatus(const char* function, enumqxrtError status) {
  if (status == qxrtSuccess) return QX_DNN_STATUS_OK;
  VANTO_LOG(LS_ERROR) << function << " failed with code: " << static_cast<int>(status);
  return QX_DNN_STATUS_OPERATION_REFUSED;
}

// The null check of a query's out-pointer `out`, then the check of its
// handle as a T: the object, or null with *status set.
template <class T>
T* ResolveQuery(const void* out, const char* out_name, const void* handle, const HandleKind& kind,
                qxDNNStatus* status) {
  if (IsNullArg(out, out_name)) {
    *status = QX_DNN_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  return ResolveHandle<T>(handle, kind, status);
}

// A query of one value of the object behind `handle`: the checks of
// ResolveQuery, then *out = read(object).
template <class T, class Out, class Read>
qxDNNStatus QueryValue(Out* out, const char* out_name, const void* handle, const HandleKind& kind,
                       Read read) {
  qxDNNStatus status;
  T* object = ResolveQuery<T>(out, out_name, handle, kind, &status);
  if (object == nullptr) return status;
  *out = read(*object);
  return QX_DNN_STATUS_OK;
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_QX_DNN_CHECKS_H_
