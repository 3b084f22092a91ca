// The process-wide table of loaded model files, the handles that name them,
// and the resolution of model and feature handles.
//
// Every loaded file occupies one slot (0..32766). A slot pointer is read with
// an acquire load and written with a release store under the slot-table lock;
// every operation that changes a slot record takes that lock.
//
// Lock order of the runtime: global configuration, slot table, preemption
// snippets, memory pools, heap, code cache.
#ifndef QXRT_QXM_SLOTS_H_
#define QXRT_QXM_SLOTS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qxrt/qxrt_qxm.h"

#define QXRT_QXM_SLOT_COUNT 32767u
#define QXRT_QXM_NO_SLOT 0x7fffu

// One dynamic function call of a loaded file (host copies of its
// instructions and patch words; all copies of a file lie back to back in one
// block each, which the first record points to).
struct qxrt_qxm_jit_funccall_t {
  uint32_t model;    // position in the file's model table
  uint32_t segment;  // index within the model
  uint32_t call;     // index within the segment
  uint32_t padding;
  uint64_t* insts;       // host copy of the instruction block
  int32_t* patch_words;  // host copy of the patch words (a pair per instruction)
};
static_assert(sizeof(qxrt_qxm_jit_funccall_t) == 32, "jit record");
static_assert(offsetof(qxrt_qxm_jit_funccall_t, insts) == 16, "jit record");
static_assert(offsetof(qxrt_qxm_jit_funccall_t, patch_words) == 24, "jit record");

// Kinds of protected regions.
#define QXRT_REGION_KIND_HOST_COPY 0u  // the loader's own host copies
#define QXRT_REGION_KIND_OPU 1u        // accelerator memory: only on a unified address space
#define QXRT_REGION_KIND_CALLER 2u     // a caller's image in accelerator-visible memory

struct qxrt_qxm_protected_region_t {
  uint64_t address;
  uint32_t kind;
  uint32_t length;
  uint64_t reserved;
};
static_assert(sizeof(qxrt_qxm_protected_region_t) == 24, "region record");

// Per-model runtime record of a loaded file (defined with the loader).
struct qxrt_model_runtime_info_t;
struct qxrt_qxm_tables_t;

struct qxrt_qxm_slot_t {
  uint8_t* descriptor;  // host copy: header, model table, name table, model records
  uint32_t descriptor_size;
  uint64_t inst_base;  // + 16 + header-relative offset = accelerator address
  uint64_t param_base;
  uint32_t ri_ref_count;
  qxrt_qxm_jit_funccall_t* jit_funccalls;
  uint32_t jit_funccall_count;
  uint64_t placeholder_luma;    // accelerator address, bytes 0
  uint64_t placeholder_chroma;  // accelerator address, bytes 0x80
  uint32_t placeholder_height;
  uint32_t placeholder_width;
  int64_t inst_offset;                       // inst_base + 16 - descriptor
  int64_t param_offset;                      // param_base + 16 - descriptor
  uint8_t preset;                            // 1: the caller supplied both bases; never freed here
  uint8_t unloading;                         // 1: an unload is under way; no new references
  qxrt_dyn_array_t regions;                  // of qxrt_qxm_protected_region_t
  qxrt_model_runtime_info_t* runtime_infos;  // one per model, or NULL
  qxrt_qxm_tables_t* tables;                 // aligned tables the queries hand out, or NULL
};
static_assert(offsetof(qxrt_qxm_slot_t, descriptor_size) == 8, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, inst_base) == 16, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, param_base) == 24, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, ri_ref_count) == 32, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, jit_funccalls) == 40, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, jit_funccall_count) == 48, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, placeholder_luma) == 56, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, placeholder_chroma) == 64, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, placeholder_height) == 72, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, placeholder_width) == 76, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, inst_offset) == 80, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, param_offset) == 88, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, preset) == 96, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, regions) == 104, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, runtime_infos) == 144, "slot");
static_assert(offsetof(qxrt_qxm_slot_t, tables) == 152, "slot");
static_assert(sizeof(qxrt_qxm_slot_t) == 160, "slot");

struct qxrt_qxm_slot_table_t {
  std::atomic<qxrt_qxm_slot_t*> slots[QXRT_QXM_SLOT_COUNT];
  std::atomic<uint32_t> highest_index;  // highest slot index ever taken; only grows
};

// By-value copy of the table for the debug tools.
struct qxrt_qxm_slot_table_snapshot_t {
  qxrt_qxm_slot_t* slots[QXRT_QXM_SLOT_COUNT];
  uint32_t highest_index;
};

// ---- Handle fields ----------------------------------------------------------

namespace qxrt {
constexpr uint64_t kHandleValid = 1ull << 63;
inline bool HandleIsValid(uint64_t handle) { return (handle & kHandleValid) != 0; }
inline uint32_t HandleSlot(uint64_t handle) {
  return static_cast<uint32_t>(handle >> 48) & 0x7fffu;
}
inline uint32_t HandleModel(uint64_t handle) {
  return static_cast<uint32_t>(handle >> 22) & 0x3ffffffu;
}
inline uint32_t HandleFeature(uint64_t handle) { return static_cast<uint32_t>(handle) & 0x3fffffu; }

// Host address of model `index` in a loaded descriptor's model table.
const uint8_t* ModelRecordAt(const uint8_t* descriptor, uint32_t index);
// Address of feature record `index` of a model record.
const uint8_t* FeatureRecordAt(const uint8_t* model, uint32_t index);
}  // namespace qxrt

extern "C" {

QXRT_API extern qxrt_qxm_slot_table_t qxrt_qxm_slot_table;

// ---- Handles -----------------------------------------------------------------

QXRT_API qxrt_qxm_handle_t qxrtInternalMakeQxmHandle(uint32_t slot);
// Bits 0..21 zero; only the low 24 bits of the model index are kept.
QXRT_API qxrt_model_handle_t qxrtInternalMakeModelHandle(uint32_t slot, uint32_t model);
QXRT_API qxrt_feature_handle_t qxrtInternalMakeFeatureHandle(uint32_t slot, uint32_t model,
                                                             uint32_t feature);

// ---- Slot table ----------------------------------------------------------------

// The slot-table lock; failures are logged only.
QXRT_API void qxrtInternalLockQXM(void);
QXRT_API void qxrtInternalUnlockQXM(void);

// Takes the lowest free slot with a new zeroed record; 3 when all are taken.
QXRT_API enumqxrtError qxrtInternalGetIdleQXMIndex(uint32_t* slot);
// Frees the slot record itself (12 without a report for a bad or empty
// slot); 57 with a report while its region array still holds storage.
QXRT_API enumqxrtError qxrtInternalReleaseQxmSlot(uint32_t slot);
// Run-instance references. Add: 12 without a report for a bad or empty slot
// or one being unloaded. Release: 13 with a report for a bad or empty slot or
// a count of 0.
QXRT_API enumqxrtError qxrtInternalAddQxmSlotRef(uint32_t slot);
QXRT_API enumqxrtError qxrtInternalReleaseQxmSlotRef(uint32_t slot);
// Records a region and makes it read-only (kind 1 only on a unified address
// space; nothing is protected when memory protection is off).
QXRT_API enumqxrtError qxrtInternalAddQxmProtectedRegion(uint32_t slot,
                                                         const qxrt_qxm_protected_region_t* region);
// Makes every recorded region writable again (same conditions) and destroys
// the region array. The loader and the unloader call it before they free
// anything the regions cover.
QXRT_API enumqxrtError qxrtInternalReleaseQxmProtectedRegions(uint32_t slot);
QXRT_API enumqxrtError qxrtInternalSetQxmOpuAddr(uint32_t slot, uint64_t inst_base,
                                                 uint64_t param_base, uint8_t preset);
QXRT_API enumqxrtError qxrtInternalSetQxmDescriptor(uint32_t slot, uint8_t* descriptor,
                                                    uint32_t size,
                                                    qxrt_qxm_jit_funccall_t* jit_funccalls,
                                                    uint32_t jit_count);
// Under the lock, hands the slot its aligned query tables (the slot owns
// them from then on); 12 for an invalid or empty slot.
QXRT_API enumqxrtError qxrtInternalSetQxmTables(uint32_t slot, qxrt_qxm_tables_t* tables);

QXRT_API bool qxrtInternalQxmSlotIsValid(uint32_t slot);
QXRT_API bool qxrtInternalQxmSlotIsOccupied(uint32_t slot, bool wanted);
// The slot record (acquire load), NULL for a bad or empty slot.
QXRT_API qxrt_qxm_slot_t* qxrtInternalGetQxmSlot(uint32_t slot);

// Field readers without the lock; 0 / NULL for a bad or empty slot.
QXRT_API uint32_t qxrtInternalGetQxmRiRefCount(uint32_t slot);
QXRT_API const uint64_t* qxrtInternalGetQxmPlaceholderImage(uint32_t slot);  // luma, chroma, h|w
QXRT_API qxrt_qxm_jit_funccall_t* qxrtInternalGetQxmJitFunccalls(uint32_t slot);
QXRT_API uint32_t qxrtInternalGetQxmJitFunccallNumber(uint32_t slot);
QXRT_API int64_t qxrtInternalGetQxmInstOffset(uint32_t slot);
QXRT_API int64_t qxrtInternalGetQxmParamOffset(uint32_t slot);

QXRT_API void qxrtInternalSnapshotQxmSlotTable(qxrt_qxm_slot_table_snapshot_t* out);

// ---- Resolution ----------------------------------------------------------------

// Descriptor of the file a model-file handle names (slot bits only); 13
// without a report for slot 0x7fff or an empty slot.
QXRT_API enumqxrtError qxrtInternalGetQxmDescriptor(const uint8_t** descriptor,
                                                    qxrt_qxm_handle_t qxm);
// Model record of a model handle; 29 with a report.
QXRT_API enumqxrtError qxrtInternalGetModelInfoFromHandle(const uint8_t** model,
                                                          const qxrt_model_handle_t* handle);
// Feature record of a feature handle; 30, reported only when bit 63 is clear.
QXRT_API enumqxrtError qxrtInternalGetFeatureInfoFromHandle(const uint8_t** feature,
                                                            const qxrt_feature_handle_t* handle);

}  // extern "C"

#endif  // QXRT_QXM_SLOTS_H_
