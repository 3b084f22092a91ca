// Loading a compiled model file from memory: slot, accelerator copy,
// relocated descriptor, dynamic-call copies, heap, resources and per-model
// runtime records.
#include "qxm/load.h"

#include <string.h>

#include <initializer_list>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "core/sort.h"
#include "qxm/format.h"
#include "qxm/heap.h"
#include "qxm/partition.h"
#include "qxm/resources.h"
#include "qxm/slots.h"
#include "qxm/version.h"

namespace {

using qxrt::Load;
using qxrt::Store;

// Per-model entry of the load: record offset (relative to the header) and
// record length. The sort compares the first word.
struct ModelEntry {
  // Offset of the model record from the header, narrowed from the table's 64-bit entry; step 16
  // also derives the record's relocation delta from it.
  uint32_t offset;
  // Record length as the record itself states it; the lengths of all models add up to the record
  // area of the descriptor.
  uint32_t length;
};

// Flags for the accelerator copy of the image: march R31 gets one value and every other march gets
// the other.
uint32_t OpuAllocFlags(uint32_t march) { return march == QXRT_MARCH_R31 ? 0x30000u : 0x10000u; }

// What a load has attached to its slot so far; Undo releases it in reverse.
struct LoadState {
  // Stays QXRT_QXM_NO_SLOT until step 9 succeeds, so Undo does nothing for a load that failed
  // before taking a slot.
  uint32_t slot = QXRT_QXM_NO_SLOT;
  // Stays null when the caller preset the bases or the image is accelerator-visible; only the
  // third branch of step 10 sets it.
  void* own_copy = nullptr;  // accelerator memory this load allocated for the image
  // Host descriptor built in steps 13 to 16: header, model and name tables, then relocated record
  // copies.
  uint8_t* descriptor = nullptr;
  // The next three are filled by CopyDynamicCalls and stay null when the image has no dynamic
  // call.
  qxrt_qxm_jit_funccall_t* jit = nullptr;
  uint64_t* jit_insts = nullptr;
  int32_t* jit_patch = nullptr;

  // Every member goes to its free call whether or not it was set, so members never reached are
  // passed as the null they started with.
  void Undo() {
    if (slot == QXRT_QXM_NO_SLOT) return;
    // Runtime records and the placeholder image are freed even after a failure before steps 20 and
    // 21; the runtime-record free below returns success when a slot has none.
    qxrtInternalReleaseQxmProtectedRegions(slot);  // writable again before anything is freed
    qxrtInternalFreeModelRuntimeInfos(slot);
    qxrtInternalFreeQxmPlaceholderImage(slot);
    qxrtInternalHookFree(jit_patch);
    qxrtInternalHookFree(jit_insts);
    qxrtInternalHookFree(jit);
    qxrtInternalHookFree(descriptor);
    qxrtInternalOpuMemFree(own_copy);
    // The slot goes back last, after everything attached to it is released.
    qxrtInternalReleaseQxmSlot(slot);
  }
};

// Adds delta to the int32 offset field at pos + field; 12 when the result
// leaves the 32-bit range.
bool Relocate(uint8_t* pos, size_t field, int64_t delta) {
  // The sum is formed in 64 bits so the range check sees it before narrowing. For example,
  // 2147483000 plus 1000 gives 2147484000, which is above INT32_MAX, so the field keeps its old
  // value and false is returned.
  const int64_t value = int64_t{Load<int32_t>(pos, static_cast<int64_t>(field))} + delta;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  Store<int32_t>(pos, static_cast<int64_t>(field), static_cast<int32_t>(value));
  return true;
}

// Moves the offsets of a record copy that point outside the record (its
// sections, and the section data of its segments and calls) by delta.
enumqxrtError RelocateModelInfo(uint8_t* model, int64_t delta) {
  // The && chain stops relocating at the first field that fails. Fields already moved keep their
  // new values, but a failed load frees the whole descriptor in Undo.
  bool ok = true;
  for (size_t field :
       {offsetof(qxrt_model_info_t, inst_offset), offsetof(qxrt_model_info_t, aux_offset),
        offsetof(qxrt_model_info_t, param_offset), offsetof(qxrt_model_info_t, extra_inst_offset)})
    ok = ok && Relocate(model, field, delta);
  // segment_offset is read without relocation and followed within the copy, so segment and call
  // entries are relocated in place in the descriptor.
  uint8_t* segment = model + QXRT_READ(model, qxrt_model_info_t, segment_offset);
  const uint32_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
  for (uint32_t s = 0; s < segments; ++s, segment += sizeof(qxrt_segment_info_t)) {
    for (size_t field : {offsetof(qxrt_segment_info_t, section_offset16),
                         offsetof(qxrt_segment_info_t, section_offset28),
                         offsetof(qxrt_segment_info_t, section_offset32)})
      ok = ok && Relocate(segment, field, delta);
    const uint32_t calls = QXRT_READ(segment, qxrt_segment_info_t, funccall_count);
    // A segment without calls is skipped, so its funccall_offset is never followed.
    if (calls == 0) continue;
    uint8_t* call = segment + QXRT_READ(segment, qxrt_segment_info_t, funccall_offset);
    for (uint32_t c = 0; c < calls; ++c, call += sizeof(qxrt_funccall_info_t)) {
      for (size_t field : {offsetof(qxrt_funccall_info_t, inst_offset),
                           offsetof(qxrt_funccall_info_t, patch_offset),
                           offsetof(qxrt_funccall_info_t, extra_inst_offset)})
        ok = ok && Relocate(call, field, delta);
    }
  }
  // Any number of failing fields yields a single report.
  return ok ? qxrtSuccess : QXRT_REPORT(qxrtErrorIllegalQXM);
}

// Overwrites the feature-handle table of a record copy with the features'
// handles.
void WriteFeatureHandles(uint8_t* model, uint32_t slot, uint32_t index) {
  // Each table entry is 8 bytes. Its low 4 bytes first hold a feature number, and then the whole
  // entry is overwritten with the 64-bit handle.
  uint8_t* table = model + QXRT_READ(model, qxrt_model_info_t, feature_handle_offset);
  const uint8_t* features = model + QXRT_READ(model, qxrt_model_info_t, feature_offset);
  const uint32_t count = QXRT_READ(model, qxrt_model_info_t, feature_count);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t feature = Load<int32_t>(table, 8ll * i);  // checked by the layout check
    // Feature records are 100 bytes apart, so feature number 3 reads the record at features + 300.
    const uint32_t own = QXRT_READ(features + int64_t{feature} * 100, qxrt_feature_info_t, index);
    // index is the model's position in the sorted descriptor, as passed from step 16, not its
    // position in the file's model table.
    Store<uint64_t>(table, 8ll * i, qxrtInternalMakeFeatureHandle(slot, index, own));
  }
}

// Calls every function-call record of the image (file order of models,
// segments, calls) with (model position, segment, call, record).
template <typename Fn>
void ForEachFunccall(const uint8_t* image, Fn&& fn) {
  // All table offsets are relative to the header that follows the magic; this walks the original
  // image, not the descriptor.
  const uint8_t* header = image + QXRT_QXM_MAGIC_SIZE;
  const uint32_t table = QXRT_READ(header, qxrt_qxm_header_t, model_table_offset);
  const uint32_t n = QXRT_READ(header, qxrt_qxm_header_t, model_count);
  for (uint32_t m = 0; m < n; ++m) {
    // m counts positions in the file's model table, whose entries are 64-bit offsets from the
    // header.
    const uint8_t* model = header + Load<uint64_t>(header, table + 8ll * m);
    const uint8_t* segment = qxrtInternalGetModelSegmentTable(model);
    const uint32_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
    for (uint32_t s = 0; s < segments; ++s, segment += sizeof(qxrt_segment_info_t)) {
      const uint32_t calls = QXRT_READ(segment, qxrt_segment_info_t, funccall_count);
      if (calls == 0) continue;
      const uint8_t* call = qxrtInternalGetSegmentFunccalls(segment);
      for (uint32_t c = 0; c < calls; ++c, call += sizeof(qxrt_funccall_info_t)) fn(m, s, c, call);
    }
  }
}

// Any non-zero dynamic field marks the call as dynamic.
bool IsDynamic(const uint8_t* call) { return QXRT_READ(call, qxrt_funccall_info_t, dynamic) != 0; }

// Step 15: host copies of the dynamic calls.
enumqxrtError CopyDynamicCalls(LoadState* state, uint32_t* count, const uint8_t* image) {
  // Two passes over the same calls: the first counts the dynamic calls and totals their sizes so
  // each array is allocated once, and the second fills the arrays in the same order.
  uint64_t k = 0, inst_bytes = 0, patch_bytes = 0;
  ForEachFunccall(image, [&](uint32_t, uint32_t, uint32_t, const uint8_t* call) {
    if (!IsDynamic(call)) return;
    ++k;
    inst_bytes += QXRT_READ(call, qxrt_funccall_info_t, inst_length);
    // Each instruction takes 8 patch bytes, so a call of 10 instructions needs 80.
    patch_bytes += 8ull * QXRT_READ(call, qxrt_funccall_info_t, inst_count);
  });
  *count = 0;
  if (k == 0) return qxrtSuccess;
  // Dynamic calls whose instruction or patch totals come to zero are refused.
  if (inst_bytes == 0 || patch_bytes == 0) return QXRT_REPORT(qxrtErrorIllegalQXM);
  // The protected region in the last step records its length in 32 bits.
  if (k * sizeof(qxrt_qxm_jit_funccall_t) > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalQXM);
  state->jit = static_cast<qxrt_qxm_jit_funccall_t*>(
      qxrtInternalHookCalloc(k, sizeof(qxrt_qxm_jit_funccall_t)));
  // Arrays already allocated stay in state when a later allocation fails, and Undo frees them.
  if (state->jit == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  state->jit_insts = static_cast<uint64_t*>(qxrtInternalHookMalloc(inst_bytes));
  if (state->jit_insts == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  state->jit_patch = static_cast<int32_t*>(qxrtInternalHookMalloc(patch_bytes));
  if (state->jit_patch == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  QXRT_LOG_INFO(1, "dynamic fc num = %u, local dynamic fc: %p, static inst: %p\n",
                static_cast<uint32_t>(k), static_cast<void*>(state->jit),
                static_cast<void*>(state->jit_insts));
  // Byte cursors: the calls' slices are packed back to back, so the second call's instructions
  // start length bytes after the first call's.
  uint8_t* insts = reinterpret_cast<uint8_t*>(state->jit_insts);
  uint8_t* patch = reinterpret_cast<uint8_t*>(state->jit_patch);
  qxrt_qxm_jit_funccall_t* record = state->jit;
  ForEachFunccall(image, [&](uint32_t m, uint32_t s, uint32_t c, const uint8_t* call) {
    if (!IsDynamic(call)) return;
    const uint32_t length = QXRT_READ(call, qxrt_funccall_info_t, inst_length);
    const uint64_t words = 8ull * QXRT_READ(call, qxrt_funccall_info_t, inst_count);
    const uint8_t* source = qxrtInternalGetFunccallInsts(call);
    QXRT_LOG_INFO(2, "Loading jit auxiliary data for model %u, seg %u, fc %u\n", m, s, c);
    QXRT_LOG_INFO(2, "qxm dynamic inst addr: %p, byte size = %u\n",
                  static_cast<const void*>(source), length);
    memcpy(insts, source, length);
    // The patch words sit at patch_offset from the call record itself.
    memcpy(patch, call + QXRT_READ(call, qxrt_funccall_info_t, patch_offset), words);
    *record++ = {m, s, c, 0, reinterpret_cast<uint64_t*>(insts), reinterpret_cast<int32_t*>(patch)};
    insts += length;
    patch += words;
  });
  *count = static_cast<uint32_t>(k);
  // Only the array of jit records is registered, not the instruction or patch arrays.
  const qxrt_qxm_protected_region_t region = {
      reinterpret_cast<uintptr_t>(state->jit), QXRT_REGION_KIND_HOST_COPY,
      static_cast<uint32_t>(k * sizeof(qxrt_qxm_jit_funccall_t)), 0};
  // On failure the three arrays remain in state for Undo.
  QXRT_RETURN_IF_ERROR(qxrtInternalAddQxmProtectedRegion(state->slot, &region));
  return qxrtSuccess;
}

// Step 19: the clock threshold, and the frequency-reduction blocks when set.
enumqxrtError PrepareClock(uint32_t march) {
  // Core 1 is asked only when core 0 reports zero. A zero threshold is still stored, and it skips
  // the frequency-reduction blocks.
  uint64_t threshold = 0;
  for (int core = 0; core < 2 && threshold == 0; ++core)
    threshold = qxrtInternalGetOpuClockThreshold(core);
  qxrtInternalSetClockThreshold(threshold);
  if (threshold != 0) QXRT_RETURN_IF_ERROR(qxrtInternalPrepareFreqReductionInsts(march));
  return qxrtSuccess;
}

// Steps 9 to 21, on a checked image whose march is adopted.
enumqxrtError LoadIntoSlot(LoadState* state, qxrt_qxm_handle_t* handle, const uint8_t* image,
                           uint64_t size, uint8_t opu_visible, uint64_t inst_base,
                           uint64_t param_base, uint32_t march, ModelEntry* entries,
                           uint64_t records_length) {
  const uint8_t* header = image + QXRT_QXM_MAGIC_SIZE;
  const uint32_t h = QXRT_READ(header, qxrt_qxm_header_t, model_table_offset);
  const uint32_t n = QXRT_READ(header, qxrt_qxm_header_t, model_count);

  // 9. Slot.
  QXRT_RETURN_IF_ERROR(qxrtInternalGetIdleQXMIndex(&state->slot));
  // Copied after the slot is taken; state->slot keeps it for Undo.
  const uint32_t slot = state->slot;

  // 10, 11. Accelerator copy and bases.
  uint8_t preset = 0;
  // Non-zero inst_base means the caller preset both bases, which the entry point checked.
  // Otherwise the bases are the image itself when it is accelerator-visible, or a fresh
  // accelerator block of the image's size.
  if (inst_base != 0) {
    preset = 1;
  } else if (opu_visible) {
    // Instructions and parameters share one base, the start of the image.
    inst_base = param_base = reinterpret_cast<uintptr_t>(image);
  } else {
    // From the exact pool: loading the same image again after its offload
    // reuses the block (no fresh pages to fault in and fill).
    QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&state->own_copy, static_cast<uint32_t>(size),
                                                  OpuAllocFlags(march), QXRT_POOL_EXACT));
    inst_base = param_base = reinterpret_cast<uintptr_t>(state->own_copy);
  }
  // Any failure here is reported as an illegal file, whatever the callee returned.
  if (qxrtInternalSetQxmOpuAddr(slot, inst_base, param_base, preset) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  QXRT_LOG_INFO(1, "qxm opu address: %#lX\n", static_cast<unsigned long>(inst_base));

  // 12. Copy the image.
  if (!preset && opu_visible) {
    // Only this branch registers the caller's image as a protected region, and only after the copy
    // succeeded.
    void* view = nullptr;
    void* cpu = const_cast<uint8_t*>(image);
    QXRT_RETURN_IF_ERROR(qxrtInternalGetOpuStagingBuffer(&view, static_cast<uint32_t>(size), 0,
                                                         QXRT_POOL_NONE, cpu));
    enumqxrtError status = qxrtInternalCopyCpuToOpu(view, cpu, static_cast<uint32_t>(size));
    if (status == qxrtSuccess) {
      const qxrt_qxm_protected_region_t region = {reinterpret_cast<uintptr_t>(image),
                                                  QXRT_REGION_KIND_CALLER,
                                                  static_cast<uint32_t>(size), 0};
      status = qxrtInternalAddQxmProtectedRegion(slot, &region);
    }
    // Released on both the success and failure paths before the status is returned.
    qxrtInternalReleaseOpuStagingBuffer(view);
    QXRT_RETURN_IF_ERROR(status);
  } else if (!preset) {
    QXRT_RETURN_IF_ERROR(
        qxrtInternalCopyToOpuByChunk(state->own_copy, image, size, 0, QXRT_QXM_COPY_CHUNK));
  }

  // 13, 14. Descriptor: header, model table, name table, records.
  qxrtInternalSortWithContext(entries, n, sizeof(ModelEntry), &qxrtInternalCompareU32Key, nullptr);
  // The entries were just sorted by offset, so records are laid out and numbered in file-offset
  // order. tables covers the header up to the model table plus an 8-byte record pointer and an
  // 8-byte name pointer per model: h = 64 and n = 2 give 96.
  const uint64_t tables = h + 16ull * n;
  const uint64_t descriptor_size = tables + records_length;
  // The slot takes the descriptor size as 32 bits.
  if (descriptor_size > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalQXM);
  state->descriptor = static_cast<uint8_t*>(qxrtInternalHookMalloc(descriptor_size));
  if (state->descriptor == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  uint8_t* const descriptor = state->descriptor;
  // Both tables are copied with their file contents, and step 16 then overwrites every entry with
  // a host pointer.
  memcpy(descriptor, header, tables);

  // 15. Dynamic calls.
  uint32_t jit_count = 0;
  QXRT_RETURN_IF_ERROR(CopyDynamicCalls(state, &jit_count, image));

  // 16. Record copies, relocated, with their feature handles.
  uint64_t at = tables;
  // The largest heap_size over all models sizes the shared heap in step 18.
  uint32_t heap_need = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* copy = descriptor + at;
    memcpy(copy, header + entries[i].offset, entries[i].length);
    // The model table entry becomes the copy's absolute address.
    Store<uint64_t>(descriptor, h + 8ll * i, reinterpret_cast<uintptr_t>(copy));
    // The delta keeps at + new field equal to offset + old field. A record at offset 4096 placed
    // at 96 with a field of 200 gets 4200, and 96 + 4200 = 4096 + 200.
    QXRT_RETURN_IF_ERROR(
        RelocateModelInfo(copy, int64_t{entries[i].offset} - static_cast<int64_t>(at)));
    QXRT_LOG_INFO(2, "model info [%u] addr = %p\n", i, static_cast<void*>(copy));
    WriteFeatureHandles(copy, slot, i);
    // name_offset is not relocated; the name is reached from the copy itself.
    const int32_t name = QXRT_READ(copy, qxrt_model_info_t, name_offset);
    QXRT_LOG_INFO(2, "name_offset = %#x, base = %p\n", static_cast<uint32_t>(name),
                  static_cast<void*>(copy));
    // The name table follows the model table: n pointers starting at h + 8n.
    Store<uint64_t>(descriptor, h + 8ll * n + 8ll * i, reinterpret_cast<uintptr_t>(copy + name));
    const uint32_t need = QXRT_READ(copy, qxrt_model_info_t, heap_size);
    if (need > heap_need) heap_need = need;
    at += entries[i].length;
  }

  // 17. Descriptor into the slot.
  QXRT_LOG_INFO(1, "p_desc = [%p, %p), size = %u\n", static_cast<void*>(descriptor),
                static_cast<void*>(descriptor + descriptor_size),
                static_cast<uint32_t>(descriptor_size));
  // The jit records and their count go to the slot with the descriptor.
  if (qxrtInternalSetQxmDescriptor(slot, descriptor, static_cast<uint32_t>(descriptor_size),
                                   state->jit, jit_count) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorIllegalQXM);

  // 18. Heap.
  uint32_t heap_id = 0;
  // Selection uses the maximum found above, so the chosen heap fits every model.
  QXRT_RETURN_IF_ERROR(qxrtInternalSelectHeap(&heap_id, heap_need));
  QXRT_RETURN_IF_ERROR(qxrtInternalClearHeap());

  // 19 to 21. Resources, descriptor protection, runtime records.
  QXRT_RETURN_IF_ERROR(PrepareClock(march));
  // Preemption blocks are prepared only for Q5 and Q5A.
  if (march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A)
    QXRT_RETURN_IF_ERROR(qxrtInternalPreparePreemptionInsts(march));
  QXRT_RETURN_IF_ERROR(qxrtInternalCreateQxmPlaceholderImage(slot));
  QXRT_RETURN_IF_ERROR(qxrtInternalPrepareCheckDoneResources());
  const qxrt_qxm_protected_region_t region = {reinterpret_cast<uintptr_t>(descriptor),
                                              QXRT_REGION_KIND_HOST_COPY,
                                              static_cast<uint32_t>(descriptor_size), 0};
  // Registered only after the last write to the descriptor in step 16.
  QXRT_RETURN_IF_ERROR(qxrtInternalAddQxmProtectedRegion(slot, &region));
  // Runs last, after the descriptor is in the slot, because it reads the models back through slot
  // and model handles.
  QXRT_RETURN_IF_ERROR(qxrtInternalCreateModelRuntimeInfos(slot));

  // The handle is written only now: after a failure it would name a
  // released slot that a later load takes again.
  *handle = qxrtInternalMakeQxmHandle(slot);
  // The handle stays untouched on every failure path.
  return qxrtSuccess;
}

// Relaxed loads of the five memory hooks. If any one is null, step 7 replaces the whole
// configuration.
bool AllHooksSet() {
  const qxrt_global_config_t& c = qxrt_global_config;
  return __atomic_load_n(&c.opu_mem_alloc_fn, __ATOMIC_RELAXED) != nullptr &&
         __atomic_load_n(&c.opu_cpumem_alloc_fn, __ATOMIC_RELAXED) != nullptr &&
         __atomic_load_n(&c.opu_mem_free_fn, __ATOMIC_RELAXED) != nullptr &&
         __atomic_load_n(&c.opu_cpumem_free_fn, __ATOMIC_RELAXED) != nullptr &&
         __atomic_load_n(&c.opu_memcpy_fn, __ATOMIC_RELAXED) != nullptr;
}

}  // namespace

extern "C" {

// Compares instead of subtracting, so keys such as 0 and 4294967295 order correctly with no
// unsigned wrap.
int qxrtInternalCompareU32Key(const void* a, const void* b, void*) {
  const uint32_t x = Load<uint32_t>(a, 0);
  const uint32_t y = Load<uint32_t>(b, 0);
  return x > y ? 1 : x < y ? -1 : 0;
}

// Public entry: the image is not accelerator-visible and no bases are preset.
enumqxrtError qxrtLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* image, uint64_t size) {
  return qxrtInternalLoadQXMFromAddr(handle, image, size, 0, 0, 0);
}

enumqxrtError qxrtInternalLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* image,
                                          uint64_t size, uint8_t opu_visible, uint64_t inst_base,
                                          uint64_t param_base) {
  // 1, 2. Arguments.
  if (handle == nullptr || image == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // The image must reach past the magic; the header size is checked once the march is known.
  if (size <= QXRT_QXM_MAGIC_SIZE) return QXRT_REPORT(qxrtErrorIllegalQXM);
  // The bases must be both zero or both non-zero.
  if ((inst_base == 0) != (param_base == 0)) {
    QXRT_LOG_ERROR(
        "qxm base addr for inst is pre-set as %#lX, but base addr for param is %#lX. They must "
        "be both pre-set all unset\n",
        static_cast<unsigned long>(inst_base), static_cast<unsigned long>(param_base));
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  // An accelerator-visible image is its own accelerator copy only where the
  // CPU reaches accelerator memory at the same address.
  if (opu_visible && inst_base == 0 && !qxrt::UnifiedAddressSpace())
    return QXRT_REPORT(qxrtErrorForDeveloper);

  // 3 to 5. Magic, size, version, layout.
  const auto* bytes = static_cast<const uint8_t*>(image);
  // The march comes from the image's leading bytes; failing to read it makes the file illegal.
  uint32_t march = 0;
  if (qxrtInternalGetQxmMarch(&march, bytes) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  if (size < QXRT_QXM_MAGIC_SIZE + sizeof(qxrt_qxm_header_t))
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  const uint8_t* header = bytes + QXRT_QXM_MAGIC_SIZE;
  // file_size excludes the magic, so it plus QXRT_QXM_MAGIC_SIZE must equal the size given
  // exactly.
  if (uint64_t{QXRT_READ(header, qxrt_qxm_header_t, file_size)} + QXRT_QXM_MAGIC_SIZE != size)
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  qxrt_version_t runtime, file;
  QXRT_RETURN_IF_ERROR(qxrtGetVersion(&runtime));
  qxrtInternalGetRuntimeVersionOf(&file, header);
  if (qxrtIsCompatibleVersion(file, runtime) != qxrtSuccess) {
    QXRT_LOG_ERROR(
        "Trying to load qxm with runtime version: %s. It's not compatible with linked qxrt "
        "library %s.\n",
        file.version, runtime.version);
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  }
  // Later steps pass size as 32 bits, so larger images stop here.
  if (size > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
  // Runs before any model table entry or record offset is followed.
  QXRT_RETURN_IF_ERROR(qxrtInternalCheckQxmLayout(image, size));

  // 6. Per-model entries.
  const uint32_t h = QXRT_READ(header, qxrt_qxm_header_t, model_table_offset);
  const uint32_t n = QXRT_READ(header, qxrt_qxm_header_t, model_count);
  ModelEntry* entries = nullptr;
  // With no models, entries stays null and the loop and sort have nothing to do.
  if (n != 0) {
    entries = static_cast<ModelEntry*>(qxrtInternalHookMalloc(sizeof(ModelEntry) * uint64_t{n}));
    if (entries == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  uint64_t records_length = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t offset = Load<uint64_t>(header, h + 8ll * i);
    const uint8_t* model = header + offset;
    QXRT_LOG_INFO(2, "original feature info offset = %d\n",
                  QXRT_READ(model, qxrt_model_info_t, feature_offset));
    // The 64-bit table offset is stored in 32 bits; the size check above caps the image at
    // UINT32_MAX.
    entries[i] = {static_cast<uint32_t>(offset), QXRT_READ(model, qxrt_model_info_t, length)};
    records_length += entries[i].length;
  }

  // 7. Defaults of an unset configuration.
  if (!AllHooksSet()) {
    // Zero-initialized, so the installed configuration has null hooks except what the callee
    // supplies.
    qxrt_global_config_t defaults = {};
    defaults.march = QXRT_MARCH_UNKNOWN;
    defaults.use_memory_pool = 1;
    defaults.free_mem_cache_after_unused_times = 64;
    qxrtSetGlobalConfig(&defaults);
    QXRT_LOG_INFO(1, "global config unset or invalid. use default configuration.\n");
  }

  // 8. March adoption.
  const uint32_t previous = qxrtInternalSetMarchIfUnknown(march);
  if (previous != QXRT_MARCH_UNKNOWN && previous != march) {
    // entries is freed here because LoadIntoSlot, which would otherwise be followed by its free,
    // is not reached.
    qxrtInternalHookFree(entries);
    QXRT_LOG_ERROR("The march of QXM and the board is different\n");
    return QXRT_REPORT(qxrtErrorQXMCCForDifferentMARCH);
  }
  // Only the load that adopts the march sets the unified-address flag.
  if (previous == QXRT_MARCH_UNKNOWN)
    qxrt_memory_flags.unified_address_space.store(1, std::memory_order_relaxed);

  LoadState state;
  const enumqxrtError status = LoadIntoSlot(&state, handle, bytes, size, opu_visible, inst_base,
                                            param_base, march, entries, records_length);
  // Freed on both outcomes: the descriptor holds its own copies of everything entries described.
  qxrtInternalHookFree(entries);
  if (status != qxrtSuccess) {
    // Undo runs before the status is reported again at this level.
    state.Undo();
    return QXRT_REPORT(status);
  }
  return qxrtSuccess;
}

// direction 0 copies host to accelerator, 1 accelerator to host; chunk sets the largest piece
// moved per step.
enumqxrtError qxrtInternalCopyToOpuByChunk(void* dst, const void* src, uint64_t size,
                                           uint32_t direction, uint32_t chunk) {
  if (chunk == 0 || (direction != 0 && direction != 1)) return QXRT_REPORT(qxrtErrorForDeveloper);
  // A zero size allocates no staging buffer.
  if (size == 0) return qxrtSuccess;
  // The staging buffer holds one piece, comes from the exact pool and goes
  // back to it: loading the same image again reuses it.
  const uint32_t staging_size = static_cast<uint32_t>(size < chunk ? size : chunk);
  void* staging = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt_opu_cpumem_alloc_wrapper(&staging, staging_size, 0, QXRT_POOL_EXACT));
  auto* to = static_cast<uint8_t*>(dst);
  const auto* from = static_cast<const uint8_t*>(src);
  enumqxrtError status = qxrtSuccess;
  for (uint64_t done = 0; done < size && status == qxrtSuccess;) {
    // size 10000 with chunk 4096 moves pieces of 4096, 4096 and 1808.
    const uint32_t piece = static_cast<uint32_t>(size - done < chunk ? size - done : chunk);
    if (direction == 0) {
      memcpy(staging, from + done, piece);
      // A full piece whose destination is the staging buffer itself, in a unified address space,
      // only needs its cache cleaned.
      if (piece == chunk && qxrt::UnifiedAddressSpace() && to + done == staging) {
        opu_mem_cache_flush(staging, chunk, OPU_CACHE_CLEAN);
      } else if (piece == chunk) {
        if (qxrt::OpuMemcpyFn()(to + done, staging, chunk, OPU_MEMCPY_TO_DEVICE) != 0)
          status = QXRT_REPORT(qxrtErrorOPUCPUMemcpyFail);
      } else if (qxrtInternalCopyCpuToOpu(to + done, staging, piece) != qxrtSuccess) {
        status = QXRT_REPORT(qxrtErrorOPUCPUMemcpyFail);
      }
    } else if (qxrtInternalCopyOpuToCpu(staging, from + done, piece) != qxrtSuccess) {
      status = QXRT_REPORT(qxrtErrorOPUCPUMemcpyFail);
    } else {
      memcpy(to + done, staging, piece);
    }
    // Advanced even after a failure; the status test ends the loop.
    done += piece;
  }
  // The staging buffer is freed on success and failure alike.
  qxrtInternalOpuCpuMemFree(staging);
  return status;
}

// Runs under the QXM lock and refuses a slot that already holds runtime records.
enumqxrtError qxrtInternalCreateModelRuntimeInfos(uint32_t slot) {
  qxrtInternalLockQXM();
  qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  enumqxrtError status = qxrtSuccess;
  uint32_t n = 0;
  qxrt_model_runtime_info_t* infos = nullptr;
  if (record == nullptr) {
    status = QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  } else if (record->runtime_infos != nullptr) {
    status = QXRT_REPORT(qxrtErrorForDeveloper);
  } else if ((status = qxrtGetModelNumberInQXM(&n, qxrtInternalMakeQxmHandle(slot))) !=
             qxrtSuccess) {
    status = QXRT_REPORT(status);
  } else if (n != 0 && (infos = static_cast<qxrt_model_runtime_info_t*>(qxrtInternalHookCalloc(
                            n, sizeof(qxrt_model_runtime_info_t)))) == nullptr) {
    status = QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  for (uint32_t i = 0; i < n && status == qxrtSuccess; ++i) {
    const qxrt_model_handle_t handle = qxrtInternalMakeModelHandle(slot, i);
    const uint8_t* model = nullptr;
    qxrt_model_runtime_info_t& info = infos[i];
    status = qxrtInternalGetModelInfoFromHandle(&model, &handle);
    if (status == qxrtSuccess) status = qxrtInternalCountStages(&info.stage_count, model);
    if (status == qxrtSuccess) status = qxrtInternalPartitionStages(&info.segment_stage, model);
    // core_number is read only when the earlier steps succeeded, because model may still be null.
    const uint8_t cores =
        status == qxrtSuccess ? QXRT_READ(model, qxrt_model_info_t, core_number) : 0;
    if (cores >= 1 && status == qxrtSuccess)
      status = qxrtInternalGetModelCoreEstimatedTime(&info.core0_estimated_time, handle, 0);
    // Models announcing more than two cores are timed on the first two.
    if (cores >= 2 && status == qxrtSuccess)
      status = qxrtInternalGetModelCoreEstimatedTime(&info.core1_estimated_time, handle, 1);
    // Each failing model reports once more here before the loop ends.
    if (status != qxrtSuccess) status = QXRT_REPORT(status);
  }
  if (status == qxrtSuccess) {
    record->runtime_infos = infos;
  } else if (infos != nullptr) {
    // All n entries have their stage partition freed, including those after the failing model.
    for (uint32_t i = 0; i < n; ++i) qxrtInternalHookFree(infos[i].segment_stage);
    qxrtInternalHookFree(infos);
  }
  qxrtInternalUnlockQXM();
  return status;
}

// Shares the lock with creation. A slot without runtime records succeeds at once, which lets Undo
// call this after any failure.
enumqxrtError qxrtInternalFreeModelRuntimeInfos(uint32_t slot) {
  qxrtInternalLockQXM();
  qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  enumqxrtError status = qxrtSuccess;
  uint32_t n = 0;
  if (record == nullptr) {
    status = QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  } else if (record->runtime_infos == nullptr) {
    status = qxrtSuccess;
  } else if ((status = qxrtGetModelNumberInQXM(&n, qxrtInternalMakeQxmHandle(slot))) !=
             qxrtSuccess) {
    status = QXRT_REPORT(status);
  } else if (n == 0) {
    // Runtime records present alongside a zero model count is refused as an internal error.
    status = QXRT_REPORT(qxrtErrorForDeveloper);
  } else {
    for (uint32_t i = 0; i < n; ++i) qxrtInternalHookFree(record->runtime_infos[i].segment_stage);
    qxrtInternalHookFree(record->runtime_infos);
    // Cleared so a second free returns success without freeing again.
    record->runtime_infos = nullptr;
  }
  qxrtInternalUnlockQXM();
  return status;
}

}  // extern "C"
