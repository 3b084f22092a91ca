// Calls between the debug tools go through the exported table qxrt_debug:
// the slot is read at the call, so a tool that stored another function into
// a slot changes what the other debug operations call as well.
//
//   qxrt_inst_info_t* work = DebugSlot(&qxrt_debug_t::GetNextWorkInstInfo)(info);
//   QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(cpu, opu, size));
//
// Functions without a slot (and the instruction codec) are called directly.
#ifndef QXRT_DEBUG_DEBUG_CALL_H_
#define QXRT_DEBUG_DEBUG_CALL_H_

#include "qxrt/qxrt_debug.h"

namespace qxrt {
namespace debug {

// The function pointer that the slot holds now.
template <typename Fn>
inline Fn DebugSlot(Fn qxrt_debug_t::*slot) {
  return qxrt_debug.*slot;
}

}  // namespace debug
}  // namespace qxrt

#endif  // QXRT_DEBUG_DEBUG_CALL_H_
