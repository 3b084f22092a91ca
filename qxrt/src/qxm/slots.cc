// Slot table, handles, references, protected regions and the model and
// feature resolvers.
#include "qxm/slots.h"

#include <pthread.h>
#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/format.h"

// Static storage starts every slot pointer as null and highest_index as 0, so the table needs no
// setup call before the first load.
qxrt_qxm_slot_table_t qxrt_qxm_slot_table;

namespace {

// The mutex is statically initialized, so it is usable before any other code runs and is never
// destroyed.
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds the slot-table lock for a scope.
class SlotLock {
 public:
  // Taking the lock through qxrtInternalLockQXM means every scope-guarded function shares the same
  // lock as explicit Lock/Unlock callers. Deleting copies keeps each guard to exactly one unlock.
  SlotLock() { qxrtInternalLockQXM(); }
  ~SlotLock() { qxrtInternalUnlockQXM(); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
};

// Indexes at or above 32767 give null, which covers QXRT_QXM_NO_SLOT (0x7fff) coming out of
// HandleSlot. The acquire load pairs with the release store in qxrtInternalGetIdleQXMIndex, so a
// reader sees the record fully built.
qxrt_qxm_slot_t* SlotAt(uint32_t slot) {
  if (slot >= QXRT_QXM_SLOT_COUNT) return nullptr;
  return qxrt_qxm_slot_table.slots[slot].load(std::memory_order_acquire);
}

// Makes one region read-only or writable again under the switches.
enumqxrtError ProtectRegion(const qxrt_qxm_protected_region_t& region, bool read_only) {
  void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(region.address));
  // Only kind 1 uses the unified-memory calls. Kinds 0 and 2, and any other value, go to the
  // CPU-memory calls.
  if (region.kind == QXRT_REGION_KIND_OPU)
    return read_only ? qxrtInternalSetUnifiedMemoryReadOnly(address, region.length)
                     : qxrtInternalSetUnifiedMemoryReadWrite(address, region.length);
  return read_only ? qxrtInternalSetCpuMemoryReadOnly(address, region.length)
                   : qxrtInternalSetCpuMemoryReadWrite(address, region.length);
}

// Sets bit 63 and puts the 15-bit slot in bits 48..62. For example, slot 5 gives
// 0x8005000000000000.
uint64_t HandleBits(uint32_t slot) { return qxrt::kHandleValid | (uint64_t{slot & 0x7fffu} << 48); }

}  // namespace

namespace qxrt {

// Reads the header's model_table_offset, then the 64-bit host address stored at table + 8 * index.
// Index 2 with a table at 0x40 reads bytes 0x50..0x57. There is no bounds check, so callers
// compare index with model_count first.
const uint8_t* ModelRecordAt(const uint8_t* descriptor, uint32_t index) {
  const uint32_t table = QXRT_READ(descriptor, qxrt_qxm_header_t, model_table_offset);
  return reinterpret_cast<const uint8_t*>(
      static_cast<uintptr_t>(Load<uint64_t>(descriptor, table + 8ull * index)));
}

// Widening index to int64_t keeps index * sizeof in 64 bits, so a large index cannot wrap at 32
// bits before the addition.
const uint8_t* FeatureRecordAt(const uint8_t* model, uint32_t index) {
  return model + QXRT_READ(model, qxrt_model_info_t, feature_offset) +
         int64_t{index} * static_cast<int64_t>(sizeof(qxrt_feature_info_t));
}

}  // namespace qxrt

extern "C" {

qxrt_qxm_handle_t qxrtInternalMakeQxmHandle(uint32_t slot) {
  // The low 48 bits are all ones, so slot 5 yields 0x8005FFFFFFFFFFFF. Resolution of this handle
  // reads only the slot bits.
  return HandleBits(slot) | 0xFFFFFFFFFFFFull;
}
qxrt_model_handle_t qxrtInternalMakeModelHandle(uint32_t slot, uint32_t model) {
  // The model index goes to bits 22 and up. Slot 1, model 3 gives 0x8001000000C00000.
  return HandleBits(slot) | (uint64_t{model & 0xFFFFFFu} << 22);
}
qxrt_feature_handle_t qxrtInternalMakeFeatureHandle(uint32_t slot, uint32_t model,
                                                    uint32_t feature) {
  // The 26-bit model mask matches what HandleModel reads, and the feature takes bits 0..21. Slot
  // 1, model 3, feature 7 gives 0x8001000000C00007.
  return HandleBits(slot) | (uint64_t{model & 0x3FFFFFFu} << 22) | (feature & 0x3FFFFFu);
}

void qxrtInternalLockQXM(void) {
  if (pthread_mutex_lock(&g_slot_lock) != 0) QXRT_LOG_ERROR("Lock qxm failed!\n");
}
void qxrtInternalUnlockQXM(void) {
  if (pthread_mutex_unlock(&g_slot_lock) != 0) QXRT_LOG_ERROR("Unlock qxm failed!\n");
}

// Scans from slot 0 under the lock and takes the first empty one, so the lowest free index is
// always chosen.
enumqxrtError qxrtInternalGetIdleQXMIndex(uint32_t* slot) {
  SlotLock lock;
  for (uint32_t i = 0; i < QXRT_QXM_SLOT_COUNT; ++i) {
    if (qxrt_qxm_slot_table.slots[i].load(std::memory_order_acquire) != nullptr) continue;
    auto* record =
        static_cast<qxrt_qxm_slot_t*>(qxrtInternalHookCalloc(1, sizeof(qxrt_qxm_slot_t)));
    // On either failure no slot is published and *slot is left unchanged.
    if (record == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    const enumqxrtError status =
        qxrtInternalDynArrayCreate(&record->regions, sizeof(qxrt_qxm_protected_region_t), 0);
    if (status != qxrtSuccess) {
      qxrtInternalHookFree(record);
      return QXRT_REPORT(status);
    }
    *slot = i;
    // The record is stored only after its region array exists, so lock-free readers never see a
    // half-built record.
    qxrt_qxm_slot_table.slots[i].store(record, std::memory_order_release);
    // highest_index is only ever raised; releasing a slot does not lower it.
    uint32_t highest = qxrt_qxm_slot_table.highest_index.load(std::memory_order_relaxed);
    if (highest < i) qxrt_qxm_slot_table.highest_index.store(i, std::memory_order_relaxed);
    return qxrtSuccess;
  }
  // Reached only when all 32767 slots hold a record.
  QXRT_LOG_ERROR("Qxm slot is full. Offload some QXMs before loading more\n");
  return QXRT_REPORT(qxrtErrorQXMSlotIsFull);
}

enumqxrtError qxrtInternalReleaseQxmSlot(uint32_t slot) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  if (record == nullptr) return qxrtErrorIllegalQXM;
  // The regions must have been made writable and destroyed first: freeing
  // the record would lose the only list of read-only pages.
  if (record->regions.data != nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The pointer is cleared before the record is freed, so any SlotAt call after the exchange
  // returns null.
  qxrt_qxm_slot_table.slots[slot].exchange(nullptr, std::memory_order_acq_rel);
  // Only the record is freed; the descriptor, JIT records, tables and runtime infos it points to
  // are not touched here.
  qxrtInternalHookFree(record);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalAddQxmSlotRef(uint32_t slot) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  // Refusing references while unloading is set keeps the count from growing during an unload.
  if (record == nullptr || record->unloading) return qxrtErrorIllegalQXM;
  ++record->ri_ref_count;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalReleaseQxmSlotRef(uint32_t slot) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  // A count of 0 is rejected, so the unsigned count cannot wrap below zero.
  if (record == nullptr || record->ri_ref_count == 0) return QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  --record->ri_ref_count;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalAddQxmProtectedRegion(uint32_t slot,
                                                const qxrt_qxm_protected_region_t* region) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  if (record == nullptr || region == nullptr) return QXRT_REPORT(qxrtErrorIllegalQXM);
  // The array must have been created for 24-byte region records, as qxrtInternalGetIdleQXMIndex
  // does.
  if (record->regions.element_size != sizeof(qxrt_qxm_protected_region_t))
    return QXRT_REPORT(qxrtErrorForDeveloper);
  // Protection happens before recording, so a region whose protection failed is never added to the
  // list.
  QXRT_RETURN_IF_ERROR(ProtectRegion(*region, true));
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(&record->regions, region));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalReleaseQxmProtectedRegions(uint32_t slot) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  if (record == nullptr) return QXRT_REPORT(qxrtErrorIllegalQXM);
  // Keeps only the first failure. The loop still makes every later region writable, and the array
  // is destroyed even after an error.
  enumqxrtError first = qxrtSuccess;
  const auto* regions = static_cast<const qxrt_qxm_protected_region_t*>(record->regions.data);
  for (uint32_t i = 0; i < record->regions.count; ++i) {
    const enumqxrtError status = ProtectRegion(regions[i], false);
    if (status != qxrtSuccess && first == qxrtSuccess) first = QXRT_REPORT(status);
  }
  const enumqxrtError status = qxrtInternalDynArrayDestroy(&record->regions);
  if (status != qxrtSuccess && first == qxrtSuccess) first = QXRT_REPORT(status);
  return first;
}

enumqxrtError qxrtInternalSetQxmOpuAddr(uint32_t slot, uint64_t inst_base, uint64_t param_base,
                                        uint8_t preset) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  if (record == nullptr) return qxrtErrorIllegalQXM;
  // For example, inst_base 0x10000 with the descriptor at host address 0x4000 gives inst_offset
  // 0xC010.
  record->inst_base = inst_base;
  record->param_base = param_base;
  record->preset = preset;
  // Only the instruction offset follows the new bases here; the descriptor
  // setter recomputes both.
  record->inst_offset =
      static_cast<int64_t>(inst_base - reinterpret_cast<uintptr_t>(record->descriptor) + 16);
  return qxrtSuccess;
}

// Both offsets are derived so that a host pointer descriptor + off, plus the offset, equals base +
// 16 + off, the accelerator address. If this runs before the bases are set, the calloc'd bases of
// 0 give 16 - descriptor until qxrtInternalSetQxmOpuAddr is called.
enumqxrtError qxrtInternalSetQxmDescriptor(uint32_t slot, uint8_t* descriptor, uint32_t size,
                                           qxrt_qxm_jit_funccall_t* jit_funccalls,
                                           uint32_t jit_count) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  if (record == nullptr) return qxrtErrorIllegalQXM;
  record->descriptor = descriptor;
  record->descriptor_size = size;
  record->jit_funccalls = jit_funccalls;
  record->jit_funccall_count = jit_count;
  const uint64_t base = reinterpret_cast<uintptr_t>(descriptor);
  record->inst_offset = static_cast<int64_t>(record->inst_base + 16 - base);
  record->param_offset = static_cast<int64_t>(record->param_base + 16 - base);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalSetQxmTables(uint32_t slot, qxrt_qxm_tables_t* tables) {
  SlotLock lock;
  qxrt_qxm_slot_t* record = SlotAt(slot);
  if (record == nullptr) return qxrtErrorIllegalQXM;
  record->tables = tables;
  return qxrtSuccess;
}

bool qxrtInternalQxmSlotIsValid(uint32_t slot) { return SlotAt(slot) != nullptr; }

// True when occupancy matches wanted. An out-of-range slot gives false for either wanted, so slot
// 40000 with wanted false still returns false.
bool qxrtInternalQxmSlotIsOccupied(uint32_t slot, bool wanted) {
  if (slot >= QXRT_QXM_SLOT_COUNT) return false;
  return (SlotAt(slot) != nullptr) == wanted;
}

qxrt_qxm_slot_t* qxrtInternalGetQxmSlot(uint32_t slot) { return SlotAt(slot); }

// These readers take no lock, so a value can change right after it is read.
uint32_t qxrtInternalGetQxmRiRefCount(uint32_t slot) {
  const qxrt_qxm_slot_t* record = SlotAt(slot);
  return record ? record->ri_ref_count : 0;
}
const uint64_t* qxrtInternalGetQxmPlaceholderImage(uint32_t slot) {
  const qxrt_qxm_slot_t* record = SlotAt(slot);
  // The static_asserts place chroma at offset 64 and height and width at 72 and 76. Through this
  // pointer, element 1 is chroma and element 2 packs height and width.
  return record ? &record->placeholder_luma : nullptr;
}
qxrt_qxm_jit_funccall_t* qxrtInternalGetQxmJitFunccalls(uint32_t slot) {
  const qxrt_qxm_slot_t* record = SlotAt(slot);
  return record ? record->jit_funccalls : nullptr;
}
uint32_t qxrtInternalGetQxmJitFunccallNumber(uint32_t slot) {
  const qxrt_qxm_slot_t* record = SlotAt(slot);
  return record ? record->jit_funccall_count : 0;
}
int64_t qxrtInternalGetQxmInstOffset(uint32_t slot) {
  const qxrt_qxm_slot_t* record = SlotAt(slot);
  return record ? record->inst_offset : 0;
}
int64_t qxrtInternalGetQxmParamOffset(uint32_t slot) {
  const qxrt_qxm_slot_t* record = SlotAt(slot);
  return record ? record->param_offset : 0;
}

// Each slot is loaded separately without the lock, so the copy is not one consistent moment across
// all slots.
void qxrtInternalSnapshotQxmSlotTable(qxrt_qxm_slot_table_snapshot_t* out) {
  for (uint32_t i = 0; i < QXRT_QXM_SLOT_COUNT; ++i)
    out->slots[i] = qxrt_qxm_slot_table.slots[i].load(std::memory_order_acquire);
  out->highest_index = qxrt_qxm_slot_table.highest_index.load(std::memory_order_relaxed);
}

enumqxrtError qxrtInternalGetQxmDescriptor(const uint8_t** descriptor, qxrt_qxm_handle_t qxm) {
  // Bit 63 is not examined here; only the slot bits choose the record.
  const qxrt_qxm_slot_t* record = SlotAt(qxrt::HandleSlot(qxm));
  if (record == nullptr || record->descriptor == nullptr) return qxrtErrorIllegalQXMHandle;
  *descriptor = record->descriptor;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetModelInfoFromHandle(const uint8_t** model,
                                                 const qxrt_model_handle_t* handle) {
  // Null arguments are reported as qxrtErrorMemoryOverflow.
  if (model == nullptr || handle == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const qxrt_model_handle_t h = *handle;
  if (!qxrt::HandleIsValid(h)) return QXRT_REPORT(qxrtErrorInvalidModelHandle);
  const qxrt_qxm_slot_t* record = SlotAt(qxrt::HandleSlot(h));
  if (record == nullptr || record->descriptor == nullptr)
    return QXRT_REPORT(qxrtErrorInvalidModelHandle);
  const uint8_t* descriptor = record->descriptor;
  const uint32_t count = QXRT_READ(descriptor, qxrt_qxm_header_t, model_count);
  const uint32_t index = qxrt::HandleModel(h);
  // This check is what keeps ModelRecordAt in range. With model_count 2, model index 2 is
  // rejected.
  if (index >= count) {
    QXRT_LOG_ERROR("model id from handle: %u, but model number in qxm: %u\n", index, count);
    return QXRT_REPORT(qxrtErrorInvalidModelHandle);
  }
  *model = qxrt::ModelRecordAt(descriptor, index);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetFeatureInfoFromHandle(const uint8_t** feature,
                                                   const qxrt_feature_handle_t* handle) {
  if (feature == nullptr || handle == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const qxrt_feature_handle_t h = *handle;
  if (!qxrt::HandleIsValid(h)) return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);
  const qxrt_qxm_slot_t* record = SlotAt(qxrt::HandleSlot(h));
  if (record == nullptr || record->descriptor == nullptr) return qxrtErrorInvalidFeatureHandle;
  const uint8_t* descriptor = record->descriptor;
  const uint32_t index = qxrt::HandleModel(h);
  if (index >= QXRT_READ(descriptor, qxrt_qxm_header_t, model_count))
    return qxrtErrorInvalidFeatureHandle;
  const uint8_t* model = qxrt::ModelRecordAt(descriptor, index);
  const uint32_t f = qxrt::HandleFeature(h);
  // The feature index is checked against the chosen model's own feature_count before
  // FeatureRecordAt, which does no check.
  if (f >= QXRT_READ(model, qxrt_model_info_t, feature_count)) return qxrtErrorInvalidFeatureHandle;
  *feature = qxrt::FeatureRecordAt(model, f);
  return qxrtSuccess;
}

}  // extern "C"
