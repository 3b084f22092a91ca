// Versions of this runtime, of model files and of host-side segment
// operators, and the compatibility rules between them.
#ifndef QXRT_QXM_VERSION_H_
#define QXRT_QXM_VERSION_H_

#include <stdint.h>

#include "qxrt/qxrt_qxm.h"

extern "C" {

// Compiler version value of this runtime: 3.27.4, kind 1.
QXRT_API enumqxrtError qxrtInternalGetLinkedCompilerVersion(qxrt_version_t* version);

// Runtime part (kind 0) and compiler part (kind 1) of a full version record
// at `record` (any alignment, e.g. inside a file image).
QXRT_API void qxrtInternalGetRuntimeVersionOf(qxrt_version_t* out, const void* record);
QXRT_API void qxrtInternalGetCompilerVersionOf(qxrt_version_t* out, const void* record);

// Compiler version value of a loaded file's header record; 13 without a
// report for a bad handle.
QXRT_API enumqxrtError qxrtInternalGetQxmCompilerVersion(qxrt_version_t* version,
                                                         qxrt_qxm_handle_t qxm);

// Operator version this runtime provides for a host-side operator type;
// 24 (output zeroed) for a type it does not know.
QXRT_API enumqxrtError qxrtInternalGetCpuOperatorRequiredVersion(qxrt_version_t* version,
                                                                 uint32_t operator_type);

// Operator version a segment (record position) was compiled for.
QXRT_API qxrt_version_t qxrtInternalGetSegmentOperatorVersion(const void* segment);

// -1, 0 or 1 by major, minor, patch.
QXRT_API int qxrtInternalCompareVersion(qxrt_version_t a, qxrt_version_t b);

}  // extern "C"

#endif  // QXRT_QXM_VERSION_H_
