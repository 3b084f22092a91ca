// The model runtime's handling of a failed accelerator-runtime call: an
// untagged error record "[QXRT ERROR] " with the status's name.
#ifndef SRC_MODEL_QXRT_CHECK_H_
#define SRC_MODEL_QXRT_CHECK_H_

#include "qxrt/qxrt.h"
#include "vantolog/logging.h"

// The accelerator runtime's verification of an image of known size (it reads
// nothing beyond `size`); exported by the runtime from its file-format area.
extern "C" QXRT_API enumqxrtError qxrtInternalVerifyQXMWithSize(const void* image, uint64_t size);

namespace vanto {
namespace dnn {

// Logs `status` when it is a failure; true then.
inline bool QxrtFailed(int status) {
  if (status == qxrtSuccess) return false;
  VANTO_LOG(LS_ERROR) << "[QXRT ERROR] " << qxrtGetErrorName(status);
  return true;
}

}  // namespace dnn
}  // namespace vanto

// Returns -1 from the calling function after a failed call's record.
#define VANTO_RETURN_IF_QXRT_FAILED(call)     \
  do {                                        \
    if (::vanto::dnn::QxrtFailed(call)) return -1; \
  } while (0)

#endif  // SRC_MODEL_QXRT_CHECK_H_
