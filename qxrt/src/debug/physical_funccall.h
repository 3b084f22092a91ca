// Per-march conversions between physical funccalls (qxrt_physical_funccall_t)
// and the march-neutral description (qxrt_fc_desc_t), and the printers of the
// first two marches. Slots 15 and 16 of qxrt_debug dispatch to them.
//
// PhysicalFcToFcDesc writes only the description fields it carries (callers
// zero the record first). FcDescToPhysicalFc requires the converter's march,
// version 1 and both physical bytes set (57 otherwise, nothing written) and
// writes only the fields the description carries: every other bit stays.
#ifndef QXRT_DEBUG_PHYSICAL_FUNCCALL_H_
#define QXRT_DEBUG_PHYSICAL_FUNCCALL_H_

#include "qxrt/qxrt_debug.h"

extern "C" {

QXRT_API enumqxrtError qxrtInternalQ5PhysicalFcToFcDesc(qxrt_fc_desc_t* desc,
                                                        const qxrt_physical_funccall_t* pfc);
QXRT_API enumqxrtError qxrtInternalQ5APhysicalFcToFcDesc(qxrt_fc_desc_t* desc,
                                                         const qxrt_physical_funccall_t* pfc);
QXRT_API enumqxrtError qxrtInternalR31PhysicalFcToFcDesc(qxrt_fc_desc_t* desc,
                                                         const qxrt_physical_funccall_t* pfc);

QXRT_API enumqxrtError qxrtInternalQ5FcDescToPhysicalFc(qxrt_physical_funccall_t* pfc,
                                                        const qxrt_fc_desc_t* desc);
QXRT_API enumqxrtError qxrtInternalQ5AFcDescToPhysicalFc(qxrt_physical_funccall_t* pfc,
                                                         const qxrt_fc_desc_t* desc);
QXRT_API enumqxrtError qxrtInternalR31FcDescToPhysicalFc(qxrt_physical_funccall_t* pfc,
                                                         const qxrt_fc_desc_t* desc);

// Every field to standard output, one line each; 0, or 57 for NULL.
QXRT_API int qxrtInternalQ5PrintPhysicalFunccall(const qxrt_physical_funccall_t* pfc);
QXRT_API int qxrtInternalQ5APrintPhysicalFunccall(const qxrt_physical_funccall_t* pfc);

}  // extern "C"

#endif  // QXRT_DEBUG_PHYSICAL_FUNCCALL_H_
