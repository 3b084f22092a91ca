// Unloading model files, and model handles by name.
#include <stdio.h>
#include <string.h>

#include "core/code_cache.h"
#include "core/config.h"
#include "core/memory.h"
#include "hostops/frame.h"
#include "qxm/load.h"
#include "qxm/query.h"
#include "qxm/resources.h"
#include "qxm/version.h"

namespace {

// Marks the slot as being unloaded, under the slot-table lock, so that no
// run instance takes a new reference meanwhile.
enumqxrtError BeginUnload(qxrt_qxm_slot_t** out, uint32_t slot) {
  qxrtInternalLockQXM();
  qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  enumqxrtError status = qxrtSuccess;
  // A missing slot and one already being unloaded give the same error, so a second concurrent
  // unload is refused.
  if (record == nullptr || record->unloading) {
    status = QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  } else if (record->ri_ref_count != 0) {
    status = QXRT_REPORT(qxrtErrorQXMIdIsBusy);
  } else {
    record->unloading = 1;
    *out = record;
  }
  qxrtInternalUnlockQXM();
  return status;
}

// Clears the flag so that the slot takes references and unload requests again after an early
// failure.
void AbortUnload(qxrt_qxm_slot_t* record) {
  qxrtInternalLockQXM();
  record->unloading = 0;
  qxrtInternalUnlockQXM();
}

// Whether any slot other than `slot` holds a file.
bool OtherFilesLoaded(uint32_t slot) {
  qxrtInternalLockQXM();
  // Scans only up to the high-water mark, which the slot count also caps.
  const uint32_t highest = qxrt_qxm_slot_table.highest_index.load(std::memory_order_relaxed);
  bool found = false;
  for (uint32_t i = 0; i <= highest && i < QXRT_QXM_SLOT_COUNT && !found; ++i)
    found = i != slot && qxrtInternalGetQxmSlot(i) != nullptr;
  qxrtInternalUnlockQXM();
  return found;
}

// Every segment operator of a model must be one this runtime runs.
enumqxrtError CheckOperators(const uint8_t* model) {
  const uint8_t* segment = qxrtInternalGetModelSegmentTable(model);
  const uint32_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
  for (uint32_t s = 0; s < segments; ++s, segment += sizeof(qxrt_segment_info_t)) {
    const uint32_t type = QXRT_READ(segment, qxrt_segment_info_t, type);
    // Segments of type 0 have no CPU operator to check.
    if (type == 0) continue;
    qxrt_version_t provided;
    // An unknown operator type fails here, with that call's error.
    QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuOperatorRequiredVersion(&provided, type));
    const qxrt_version_t compiled = qxrtInternalGetSegmentOperatorVersion(segment);
    const char* name = nullptr;
    if (qxrtInternalGetCpuOperatorTypeName(&name, type) != qxrtSuccess)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    // The runtime's version is compared as the provided one, the segment's as the compiled one. A
    // mismatch is logged with the operator name and returned unreported.
    const enumqxrtError status = qxrtIsCompatibleVersion(provided, compiled);
    if (status != qxrtSuccess) {
      QXRT_LOG_ERROR(
          "The cpu operator %s is incompatible with this runtime. The runtime operator version "
          "is %s. The operator version in qxm is %s\n",
          name, provided.version, compiled.version);
      return status;
    }
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtOffloadQXM(qxrt_qxm_handle_t qxm) {
  // Bit 63 must be set. Other bad handles are caught by BeginUnload.
  if (!qxrt::HandleIsValid(qxm)) return QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  const uint32_t slot = qxrt::HandleSlot(qxm);
  qxrt_qxm_slot_t* record = nullptr;
  // Once this succeeds, no new run-instance reference can be taken on the slot.
  const enumqxrtError begin = BeginUnload(&record, slot);  // reports itself
  if (begin != qxrtSuccess) return begin;
  QXRT_LOG_INFO(1, "Offload qxm from slot[%u]...\n", slot);

  // Regions writable again, then everything the load attached.
  if (record->regions.element_size != sizeof(qxrt_qxm_protected_region_t)) {
    AbortUnload(record);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  const enumqxrtError regions = qxrtInternalReleaseQxmProtectedRegions(slot);
  if (regions != qxrtSuccess) {
    AbortUnload(record);
    return QXRT_REPORT(regions);
  }
  // The frequency-reduction blocks serve every loaded file: they go with
  // the last one.
  if (!OtherFilesLoaded(slot)) qxrtInternalFreeFreqReductionInsts();
  // From here on, a failing step returns with the slot still marked as unloading.
  QXRT_RETURN_IF_ERROR(qxrtInternalFreeQxmPlaceholderImage(slot));
  QXRT_RETURN_IF_ERROR(qxrtInternalFreeModelRuntimeInfos(slot));
  // Preset instructions sit at addresses taken from the system image, so only runtime-allocated
  // instruction memory is freed.
  if (!record->preset) qxrtInternalOpuMemFree(reinterpret_cast<void*>(static_cast<uintptr_t>(record->inst_base)));
  record->inst_base = record->param_base = 0;
  qxrtInternalHookFree(record->descriptor);
  record->descriptor = nullptr;
  // jit[0] carries the instruction and patch buffers freed for the whole array, and the array
  // itself is freed last.
  if (record->jit_funccall_count != 0) {
    qxrt_qxm_jit_funccall_t* jit = record->jit_funccalls;
    QXRT_LOG_INFO(1, "free local dynamic fc: %p, static inst: %p\n", static_cast<void*>(jit),
                  static_cast<void*>(jit[0].insts));
    qxrtInternalHookFree(jit[0].insts);
    qxrtInternalHookFree(jit[0].patch_words);
    qxrtInternalHookFree(jit);
    record->jit_funccalls = nullptr;
    record->jit_funccall_count = 0;
  }
  QXRT_RETURN_IF_ERROR(qxrtInternalCleanCodeCacheByQxmId(slot));
  // Releasing the slot comes after everything it owned is gone. A failure here is reported as
  // qxrtErrorIllegalQXM.
  if (qxrtInternalReleaseQxmSlot(slot) != qxrtSuccess) return QXRT_REPORT(qxrtErrorIllegalQXM);
  return qxrtSuccess;
}

enumqxrtError qxrtGetModelHandle(qxrt_model_handle_t* handle, qxrt_qxm_handle_t qxm, const char* name) {
  // A null output or name gives qxrtErrorMemoryOverflow.
  if (handle == nullptr || name == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_version_t runtime;
  QXRT_RETURN_IF_ERROR(qxrtGetVersion(&runtime));
  const uint32_t slot = qxrt::HandleSlot(qxm);
  const uint8_t* descriptor = nullptr;
  // This lookup validates the qxm handle. Per the tests, it accepts one with bit 63 cleared,
  // unlike qxrtOffloadQXM.
  if (qxrtInternalGetQxmDescriptor(&descriptor, qxm) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorInvalidQXMHandle);
  const uint32_t h = QXRT_READ(descriptor, qxrt_qxm_header_t, model_table_offset);
  const uint32_t n = QXRT_READ(descriptor, qxrt_qxm_header_t, model_count);
  // The name pointers follow the model table's first n 8-byte entries.
  const uint8_t* names = descriptor + h + 8ull * n;
  uint32_t index = 0;
  while (index < n && strcmp(qxrt::Load<const char*>(names, 8ll * index), name) != 0) ++index;
  // An unknown name warns and lists every model name, one per line, and is returned without a
  // report.
  if (index == n) {
    QXRT_LOG_WARN("no model named \"%s\" in qxm[%u], candidates are:", name, slot);
    for (uint32_t i = 0; i < n; ++i) fprintf(stderr, "  %s\n", qxrt::Load<const char*>(names, 8ll * i));
    fflush(stderr);
    return qxrtErrorInvalidModelName;
  }
  // The feature field is set to all ones. For example, slot 0, model 1 gives 0x8000000000400000 |
  // 0x3FFFFF = 0x80000000007FFFFF.
  const qxrt_model_handle_t model = qxrtInternalMakeModelHandle(slot, index) | 0x3FFFFFull;
  qxrt_version_t compiled;
  QXRT_RETURN_IF_ERROR(qxrtGetModelQxrtVersion(&compiled, model));
  // Compares the model's compiled version with the linked runtime's.
  const enumqxrtError compatible = qxrtIsCompatibleVersion(compiled, runtime);
  if (compatible != qxrtSuccess) {
    QXRT_LOG_ERROR(
        "Trying to get handle of model[%s]. This model is compiled with runtime version %s. It's "
        "not compatible with linked qxrt library %s\n",
        name, compiled.version, runtime.version);
    return compatible;
  }
  const uint8_t* record = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&record, &model));
  const enumqxrtError operators = CheckOperators(record);
  // An incompatible operator was already logged and is returned directly, so it goes through no
  // further reporting.
  if (operators == qxrtErrorIncompatibleVersion) return operators;
  QXRT_RETURN_IF_ERROR(operators);
  *handle = model;
  return qxrtSuccess;
}

}  // extern "C"
