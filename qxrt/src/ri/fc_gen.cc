// Funccall generation for the segment at a run instance's cursor: static
// streams, private copies of preset-address streams, streams pruned for the
// dynamic batch size (shared through the code cache), registers, heap bases,
// resizer configuration and the per-core interrupt.
#include <stdio.h>
#include <string.h>

#include "core/code_cache.h"
#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/load.h"
#include "qxm/slots.h"
#include "ri/funccall.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace qxrt {

// Maps the segment's stored type to its executor under the current march. Funccall generation
// accepts only QXRT_EXECUTOR_OPU.
uint32_t RiSegmentClass(const qxrt_ri_record_t* ri, uint32_t index) {
  return qxrtInternalGetSegmentExecutor(QXRT_READ(RiSegment(ri, index), qxrt_segment_info_t, type),
                                        qxrtInternalGetMarch());
}

// Both the destructor and reset release through the hook. reset releases the held pointer before
// taking p.
HostBuffer::~HostBuffer() { qxrtInternalHookFree(p_); }
void HostBuffer::reset(void* p) {
  qxrtInternalHookFree(p_);
  p_ = p;
}

}  // namespace qxrt

namespace {

using qxrt::Load;

// Bytes per instruction; counts become byte lengths through it. kPoolNear is the pool argument of
// every device allocation here.
constexpr uint32_t kInstSize = 8;
constexpr uint32_t kPoolNear = 2;

// Linear search of the slot's JIT table for (model, segment, call). Returns nullptr when the slot
// has no table or nothing matches.
const qxrt_qxm_jit_funccall_t* FindJit(uint32_t slot, uint32_t model, uint32_t segment,
                                       uint32_t call) {
  qxrt_qxm_jit_funccall_t* entries = qxrtInternalGetQxmJitFunccalls(slot);
  const uint32_t n = qxrtInternalGetQxmJitFunccallNumber(slot);
  for (uint32_t k = 0; entries != nullptr && k < n; ++k) {
    if (entries[k].model == model && entries[k].segment == segment && entries[k].call == call)
      return &entries[k];
  }
  return nullptr;
}

// The per-N block of a segment: n sizes, then n x F times.
struct PerN {
  bool present = false;
  uint32_t n = 0;
  const uint8_t* sizes = nullptr;
  const uint8_t* times = nullptr;
};

// A nonzero params_size means the params block holds the table: u32 n, n u32 sizes, then n * calls
// u32 times. With n 3 and 2 calls it needs 4 * (1 + 3 + 6) = 40 bytes. The sum is 64-bit so a
// large n cannot wrap past the check.
enumqxrtError ReadPerN(PerN* per_n, const uint8_t* segment, uint32_t calls) {
  const uint32_t flag = QXRT_READ(segment, qxrt_segment_info_t, params_size);
  if (flag == 0) return qxrtSuccess;
  const uint8_t* block = qxrtInternalGetSegmentOperatorParams(segment);
  const uint32_t n = Load<uint32_t>(block, 0);
  const uint64_t length = 4ull * (1ull + n + static_cast<uint64_t>(n) * calls);
  if (length > flag) {
    QXRT_LOG_ERROR("per-N table of %llu bytes exceeds its block of %u bytes\n",
                   static_cast<unsigned long long>(length), flag);
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  per_n->present = true;
  per_n->n = n;
  per_n->sizes = block + 4;
  per_n->times = block + 4 + 4ull * n;
  return qxrtSuccess;
}

// One generation call: the segment, its block and the code-cache state.
struct Generation {
  uint32_t id = 0;
  qxrt_ri_record_t* ri = nullptr;
  qxrt::RiModel model;
  uint32_t model_march = 0;
  uint32_t segment_index = 0;
  const uint8_t* segment = nullptr;
  const uint8_t* calls = nullptr;
  const uint8_t* call_exts = nullptr;
  uint32_t call_count = 0;
  PerN per_n;

  bool dynamic = false;
  bool force_static = false;
  bool cache_on = false;
  bool cache_hit = false;
  int32_t aligned = 0;
  uint32_t unit = 0;

  uint8_t* block = nullptr;    // accelerator block of the pruned streams
  uint8_t* staging = nullptr;  // its CPU view
  uint32_t block_size = 0;
  uint32_t cursor = 0;
  bool block_owned_by_cache = false;  // its owner entry was recorded
  // Set once step 7 has handed the block to the release queue, so the destructor neither queues
  // nor frees it again.
  bool block_queued = false;

  // Call records are 1208 bytes apart and extension records 1024. CallExt is nullptr when the
  // segment has no extensions.
  const uint8_t* Call(uint32_t k) const { return calls + 1208ull * k; }
  const uint8_t* CallExt(uint32_t k) const {
    return call_exts == nullptr ? nullptr : call_exts + 1024ull * k;
  }
  // Cache keys are slot, model, segment, call and aligned N, so pruned code is shared only by the
  // same call at the same aligned N.
  void Key(uint32_t key[QXRT_CODE_CACHE_KEY_WORDS], uint32_t k) const {
    key[0] = qxrt::HandleSlot(model.handle);
    key[1] = qxrt::HandleModel(model.handle);
    key[2] = segment_index;
    key[3] = k;
    key[4] = static_cast<uint32_t>(aligned);
  }
  // Per-N time of call k at the current aligned N, when the table has it.
  bool PerNTime(uint32_t* time, uint32_t k) const {
    // Row i is 1-based: unit 4 and aligned 8 give i 2, which reads times[1 * call_count + k]. A
    // missing table or an out-of-range row returns false, and callers fall back to the
    // proportional estimate.
    if (!per_n.present || unit == 0) return false;
    const uint32_t i = static_cast<uint32_t>(aligned) / unit;
    if (i < 1 || i > per_n.n) return false;
    *time = Load<uint32_t>(per_n.times, 4ll * ((i - 1ull) * call_count + k));
    return true;
  }

  // Runs on every return. A block that neither the cache nor step 7 took is queued for release at
  // the next segment, or freed at once if queuing fails. Staging is released only when address
  // spaces are not unified.
  ~Generation() {
    if (block != nullptr && !block_owned_by_cache && !block_queued) {
      qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(block), QXRT_RI_MEM_OPU,
                                        block_size, 0};
      if (qxrtInternalRiAppendMemFreeAtNextSegment(id, &entry) != qxrtSuccess)
        qxrtInternalOpuMemFree(block);
    }
    if (staging != nullptr && !qxrt::UnifiedAddressSpace()) qxrtInternalOpuCpuMemFree(staging);
  }
};

// Step 3: dynamic N, the cache look-up and the block size.
enumqxrtError PrepareDynamic(Generation* g, uint64_t* size) {
  // N is rounded up to a multiple of unit: n 5 and unit 4 give 8. At or above max, static streams
  // are used with the cache off and no block (size 0).
  const uint8_t* ext = qxrtInternalGetSegmentExtendInfo(g->segment);
  if (ext != nullptr && QXRT_READ(ext, qxrt_segment_extend_info_t, dynamic_flag) != 0) {
    g->dynamic = true;
    g->unit = QXRT_READ(ext, qxrt_segment_extend_info_t, dynamic_unit);
    const int32_t index = QXRT_READ(ext, qxrt_segment_extend_info_t, dynamic_n_index);
    const uint32_t max = QXRT_READ(ext, qxrt_segment_extend_info_t, dynamic_max);
    if (g->unit == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    int32_t n = 0;
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetDynamicN(&n, g->ri, index));
    if (n < 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    const uint64_t aligned = (static_cast<uint64_t>(n) + g->unit - 1) / g->unit * g->unit;
    if (aligned > INT32_MAX) return QXRT_REPORT(qxrtErrorForDeveloper);
    g->aligned = static_cast<int32_t>(aligned);
    if (aligned >= max) {
      QXRT_LOG_INFO(4,
                    "ri[%u] segment %u dynamic N exceeds (index %d, real %d, unit %u, aligned "
                    "%d, max %u), use static inst for dynamic segment!\n",
                    g->id, g->segment_index, index, n, g->unit, g->aligned, max);
      g->force_static = true;
      g->cache_on = false;
      *size = 0;
      return qxrtSuccess;
    }
    // all starts false, so a segment without dynamic-1 calls never counts as a hit. The first
    // uncached call ends the search.
    if (g->cache_on) {
      // A hit counts only when every pruned call of the segment is cached.
      bool all = false;
      for (uint32_t k = 0; k < g->call_count; ++k) {
        if (QXRT_READ(g->Call(k), qxrt_funccall_info_t, dynamic) != 1) continue;
        uint32_t key[QXRT_CODE_CACHE_KEY_WORDS];
        g->Key(key, k);
        void* code = nullptr;
        uint32_t found = UINT32_MAX;
        qxrtInternalSearchCodeCache(&code, &found, key);
        all = found != UINT32_MAX;
        if (!all) break;
      }
      g->cache_hit = all;
      QXRT_LOG_INFO(4,
                    "ri[%u] segment %u code cache hit ? %u (index %d, real %d, unit %u, aligned "
                    "%d, max %u)\n",
                    g->id, g->segment_index, g->cache_hit ? 1u : 0u, index, n, g->unit, g->aligned,
                    max);
      if (g->cache_hit) return qxrtSuccess;
    }
    // With a per-N table the block size is read from row i. Aligned N 0 gives row 0 and no block.
    if (g->per_n.present) {
      const uint32_t i = static_cast<uint32_t>(g->aligned) / g->unit;
      if (i == 0) {
        *size = 0;
        return qxrtSuccess;
      }
      if (i - 1 >= g->per_n.n) return QXRT_REPORT(qxrtErrorForDeveloper);
      *size = Load<uint32_t>(g->per_n.sizes, 4ll * (i - 1));
      return qxrtSuccess;
    }
  } else {
    // A static segment never uses the cache, and a per-N table on it is refused.
    g->cache_on = false;
    if (g->per_n.present) return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Step 4: the static size.
  uint64_t insts = 0;
  // Sum of the instruction counts of calls whose dynamic flag is nonzero, times call 0's bytes per
  // instruction. Call 0 with 800 bytes in 100 instructions gives 8, so flagged calls of 100 and 50
  // need 1200 bytes. Dynamic segments that miss the cache without a per-N table also end here.
  for (uint32_t k = 0; k < g->call_count; ++k) {
    if (QXRT_READ(g->Call(k), qxrt_funccall_info_t, dynamic) != 0)
      insts += QXRT_READ(g->Call(k), qxrt_funccall_info_t, inst_count);
  }
  uint32_t inst_size = 0;
  if (g->call_count > 0) {
    const uint32_t count0 = QXRT_READ(g->Call(0), qxrt_funccall_info_t, inst_count);
    if (count0 != 0) inst_size = QXRT_READ(g->Call(0), qxrt_funccall_info_t, inst_length) / count0;
  }
  *size = insts * inst_size;
  return qxrtSuccess;
}

// Step 5: the block and its CPU view.
enumqxrtError AllocateBlock(Generation* g, uint64_t size) {
  // Size 0 allocates nothing. Any later pruning then fails in PruneOrHit because no block exists.
  if (size == 0) return qxrtSuccess;
  if (size > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalQXM);
  // If recording would pass the limit, only caching is turned off. The block is still allocated
  // and used once.
  if (g->cache_on) {
    uint32_t total = 0;
    qxrtInternalGetCodeCacheSize(&total);
    const uint32_t limit = qxrtInternalGetCodeCacheLimit();
    if (static_cast<uint64_t>(total) + size > limit) {
      g->cache_on = false;
      QXRT_LOG_INFO(4, "code cache is full, cached size = %u, limit = %u, required = %u\n", total,
                    limit, static_cast<uint32_t>(size));
    }
  }
  void* block = nullptr;
  // g->block is set before the staging request, so a staging failure leaves the block for the
  // destructor.
  QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&block, static_cast<uint32_t>(size), 0, kPoolNear));
  g->block = static_cast<uint8_t*>(block);
  g->block_size = static_cast<uint32_t>(size);
  void* staging = nullptr;
  QXRT_RETURN_IF_ERROR(
      qxrtInternalGetCpuStagingBuffer(&staging, g->block_size, 0, QXRT_POOL_NONE, block));
  g->staging = static_cast<uint8_t*>(staging);
  return qxrtSuccess;
}

// Step 6b, preset-address models: a private copy of the call's full list.
enumqxrtError CopyJitStream(Generation* g, uint32_t k, qxrt_funccall_t* fc) {
  // For preset-address models: a private device copy of the call's JIT list, filled through a
  // staging view and queued for release at the next segment. Any failure frees the copy. A length
  // beyond count * 8 bytes and a zero length are refused.
  const uint8_t* call = g->Call(k);
  const qxrt_qxm_jit_funccall_t* jit = FindJit(
      qxrt::HandleSlot(g->model.handle), qxrt::HandleModel(g->model.handle), g->segment_index, k);
  if (jit == nullptr || jit->insts == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t length = QXRT_READ(call, qxrt_funccall_info_t, inst_length);
  const uint32_t count = QXRT_READ(call, qxrt_funccall_info_t, inst_count);
  if (static_cast<uint64_t>(count) * kInstSize < length) {
    QXRT_LOG_ERROR("funccall %u holds %u bytes but only %u instructions\n", k, length, count);
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  if (length == 0) return QXRT_REPORT(qxrtErrorIllegalQXM);
  void* copy = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&copy, length, 0, kPoolNear));
  void* staging = nullptr;
  enumqxrtError status = qxrtInternalGetCpuStagingBuffer(&staging, length, 0, QXRT_POOL_NONE, copy);
  if (status == qxrtSuccess) {
    memcpy(staging, jit->insts, length);
    status = qxrtInternalCopyCpuToOpu(copy, staging, length);
    if (!qxrt::UnifiedAddressSpace()) qxrtInternalOpuCpuMemFree(staging);
  }
  if (status == qxrtSuccess) {
    qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(copy), QXRT_RI_MEM_OPU, length, 0};
    status = qxrtInternalRiAppendMemFreeAtNextSegment(g->id, &entry);
  }
  if (status != qxrtSuccess) {
    qxrtInternalOpuMemFree(copy);
    return QXRT_REPORT(status);
  }
  fc->inst_addr = reinterpret_cast<uint64_t>(copy);
  return qxrtSuccess;
}

// Step 6c / 6d for a call with dynamic flag 1. *dropped: no record.
enumqxrtError PruneOrHit(Generation* g, uint32_t k, qxrt_funccall_t* fc, bool* dropped) {
  // proportional scales the call's time by kept / count: count 100, time 50 and kept 40 give 20
  // us. A count of 0 gives 0.
  const uint8_t* call = g->Call(k);
  const uint8_t* ext = g->CallExt(k);
  const uint32_t count = QXRT_READ(call, qxrt_funccall_info_t, inst_count);
  const uint32_t time = QXRT_READ(call, qxrt_funccall_info_t, estimated_time_us);
  uint32_t key[QXRT_CODE_CACHE_KEY_WORDS];
  g->Key(key, k);
  auto proportional = [&](uint32_t kept) {
    return count == 0 ? 0u : static_cast<uint32_t>(static_cast<uint64_t>(kept) * time / count);
  };
  // On a hit every record comes from the cache. A recorded null code means the call was dropped
  // for this key, and size / 8 is the instruction count.
  if (g->cache_hit) {
    void* code = nullptr;
    uint32_t size = UINT32_MAX;
    qxrtInternalSearchCodeCache(&code, &size, key);
    if (size == UINT32_MAX) return QXRT_REPORT(qxrtErrorForDeveloper);
    if (code == nullptr) {  // recorded as dropped
      *dropped = true;
      return qxrtSuccess;
    }
    const uint32_t kept = size / kInstSize;
    fc->inst_addr = reinterpret_cast<uint64_t>(code);
    fc->inst_num = kept;
    QXRT_LOG_INFO(4, "dynamic inst addr = %#lx, num = %u / %u\n",
                  static_cast<unsigned long>(fc->inst_addr), kept, count);
    if (!g->PerNTime(&fc->estimated_time_us, k)) fc->estimated_time_us = proportional(kept);
    return qxrtSuccess;
  }
  if (g->block == nullptr) return QXRT_REPORT(qxrtErrorIllegalQXM);
  const qxrt_qxm_jit_funccall_t* jit = FindJit(
      qxrt::HandleSlot(g->model.handle), qxrt::HandleModel(g->model.handle), g->segment_index, k);
  if (jit == nullptr || jit->insts == nullptr || jit->patch_words == nullptr)
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  const uint32_t length = QXRT_READ(call, qxrt_funccall_info_t, inst_length);
  if (static_cast<uint64_t>(count) * kInstSize > length) {
    QXRT_LOG_ERROR("funccall %u lists %u instructions in %u bytes\n", k, count, length);
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  const int32_t* dyn = static_cast<const int32_t*>(g->ri->dynamic_n.data);
  const uint32_t dyn_count = g->ri->dynamic_n.count;
  // patch_words holds (index, threshold) pairs per instruction. Index -1 always keeps. With the
  // cache on, the threshold is compared with aligned N, matching the key. Otherwise it is compared
  // with the live N at index; a bad index or negative N keeps the instruction.
  auto keep = [&](uint32_t i) {
    const int32_t index = jit->patch_words[2ull * i];
    const int32_t threshold = jit->patch_words[2ull * i + 1];
    if (index == -1) return true;
    if (g->cache_on) return threshold < g->aligned;
    if (index < 0 || static_cast<uint32_t>(index) >= dyn_count || dyn[index] < 0) return true;
    return threshold < dyn[index];
  };
  // One copy per run of kept instructions.
  uint32_t kept = 0;
  // Each run of kept instructions is copied in one memcpy to staging at cursor + kept * 8. The
  // pattern keep, keep, drop, keep gives two copies and kept 3.
  uint32_t i = 0;
  while (i < count) {
    if (!keep(i)) {
      ++i;
      continue;
    }
    uint32_t end = i + 1;
    while (end < count && keep(end)) ++end;
    const uint64_t bytes = static_cast<uint64_t>(end - i) * kInstSize;
    if (g->cursor + static_cast<uint64_t>(kept) * kInstSize + bytes > g->block_size) {
      QXRT_LOG_ERROR("pruned code of segment %u exceeds its block of %u bytes\n", g->segment_index,
                     g->block_size);
      return QXRT_REPORT(qxrtErrorIllegalQXM);
    }
    memcpy(g->staging + g->cursor + static_cast<uint64_t>(kept) * kInstSize, jit->insts + i, bytes);
    kept += end - i;
    i = end;
  }
  // Dropped when at most 2 of more instructions survive, or when fewer than min_kept_insts
  // survive. 10 instructions with 2 kept is dropped; 2 with 2 kept is not.
  const bool too_few =
      (kept <= 2 && kept < count) ||
      (ext != nullptr && kept < QXRT_READ(ext, qxrt_funccall_extend_info_t, min_kept_insts));
  if (too_few) {
    *dropped = true;
    // The drop is recorded with null code so a later hit drops the call too. A failed record turns
    // the cache off.
    if (g->cache_on && qxrtInternalRecordCodeCache(nullptr, 0, key, 0) != qxrtSuccess)
      g->cache_on = false;
    return qxrtSuccess;
  }
  uint8_t* at = g->block + g->cursor;
  QXRT_RETURN_IF_ERROR(qxrtInternalCopyCpuToOpu(at, g->staging + g->cursor, kept * kInstSize));
  if (g->cache_on) {
    // The first stream, at cursor 0, records the block as its owner. Later streams are recorded
    // only once the owner entry succeeded; otherwise the cache is off for the rest of the segment.
    const bool owner = g->cursor == 0;
    // Entries go into a block only once the cache owns it.
    if (owner || g->block_owned_by_cache) {
      if (qxrtInternalRecordCodeCache(at, kept * kInstSize, key, owner ? 1 : 0) == qxrtSuccess) {
        if (owner) g->block_owned_by_cache = true;
      } else {
        g->cache_on = false;
      }
    } else {
      g->cache_on = false;
    }
  }
  QXRT_LOG_INFO(4, "dynamic inst addr = %#lx, num = %u / %u\n",
                static_cast<unsigned long>(reinterpret_cast<uint64_t>(at)), kept, count);
  fc->inst_addr = reinterpret_cast<uint64_t>(at);
  fc->inst_num = kept;
  // The cursor advances by kept rounded up to an even count: kept 3 advances 4 * 8 = 32 bytes.
  g->cursor += (kept + 1u) / 2u * 2u * kInstSize;
  if (!(g->cache_on && g->PerNTime(&fc->estimated_time_us, k)))
    fc->estimated_time_us = proportional(kept);
  return qxrtSuccess;
}

// A call that runs the model's own stream: the accelerator reads its
// instruction count of words, all inside the stored block.
enumqxrtError CheckOwnStream(const uint8_t* call, uint32_t k) {
  // The accelerator reads count * 8 bytes, which must fit in inst_length: count 10 needs at least
  // 80 bytes, so 72 is refused.
  const uint32_t length = QXRT_READ(call, qxrt_funccall_info_t, inst_length);
  const uint32_t count = QXRT_READ(call, qxrt_funccall_info_t, inst_count);
  if (static_cast<uint64_t>(count) * kInstSize <= length) return qxrtSuccess;
  QXRT_LOG_ERROR("funccall %u lists %u instructions in %u bytes\n", k, count, length);
  return QXRT_REPORT(qxrtErrorIllegalQXM);
}

// Step 6f: the registers.
enumqxrtError FillRegisters(Generation* g, const uint8_t* call, qxrt_funccall_t* fc, uint32_t batch,
                            uint64_t p) {
  // R31 records have 12 registers and others 6, each entry 36 bytes. Output-region values move by
  // batch times the output's aligned size. HW-perf values move by 16 * (p / 4), so p 10 adds 32. A
  // perf buffer on a model whose perf flag is 0 is refused.
  const bool r31 = g->model_march == QXRT_MARCH_R31;
  const uint32_t regs = r31 ? 12 : 6;
  const int32_t* dyn = static_cast<const int32_t*>(g->ri->dynamic_n.data);
  const uint8_t perf_flag = QXRT_READ(g->model.info, qxrt_model_info_t, hw_perf_flag);
  for (uint32_t r = 0; r < regs; ++r) {
    const uint8_t* entry = call + offsetof(qxrt_funccall_info_t, registers) + 36ull * r;
    const uint32_t type = QXRT_READ(entry, qxrt_register_entry_t, type);
    uint64_t value = 0;
    QXRT_RETURN_IF_ERROR(
        qxrtInternalGetRegisterValue(&value, g->ri, call, r, dyn, g->ri->dynamic_n.count));
    if (type == QXRT_REGISTER_OUTPUT_REGION) {
      uint32_t size = 0;
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(
          &size, g->model.Output(QXRT_READ(entry, qxrt_register_entry_t, literal))));
      value += static_cast<uint64_t>(batch) * size;
    } else if (type == QXRT_REGISTER_HW_PERF) {
      value += 16 * (p / 4);
    }
    const bool perf = type == QXRT_REGISTER_HW_PERF && g->ri->hw_perf_buffer != 0;
    if (perf && perf_flag == 0) return QXRT_REPORT(qxrtErrorIllegalRegisterType);
    if (r31) {
      fc->r31.reg[r] = value;
      fc->r31.reg_kind[r] = qxrtInternalGetR31RegisterKind(type, g->ri);
      if (perf) fc->r31.perf_enabled = 1;
      continue;
    }
    // Non-R31 records remember which register holds the heap and which the RAM region, and print
    // each register above log level 90.
    fc->q5.reg[r] = value;
    if (qxrtInternalGetLogLevel() > 90) {
      const char* name = "";
      qxrtInternalGetRegisterTypeName(&name, type);
      printf("reg[%u]: %#lx, type: %s\n", r, static_cast<unsigned long>(value), name);
    }
    if (type == QXRT_REGISTER_HEAP_REGION) {
      fc->q5.heap_reg_index = r;
      fc->q5.heap_reg_index_valid = 1;
    } else if (type == QXRT_REGISTER_RAM_REGION) {
      fc->q5.ram_reg_index = r;
      fc->q5.ram_reg_index_valid = 1;
    }
    if (perf) fc->q5.perf_reg_present = 1;
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

qxrt_ri_record_t* qxrtInternalRiGetTable(void) { return qxrt_ri_table; }

// IDs up to QXRT_RI_MAX_ID inclusive are accepted. *record is set even when the in-use state
// mismatches, and those mismatches return without a report.
enumqxrtError qxrtInternalRiGetRecordExpect(qxrt_ri_record_t** record, uint32_t ri_id,
                                            uint8_t expect_in_use) {
  if (ri_id > QXRT_RI_MAX_ID) return QXRT_REPORT(qxrtErrorIllegalRIID);
  *record = &qxrt_ri_table[ri_id];
  const bool in_use = qxrtInternalRiIsInUse(*record) != 0;
  if (expect_in_use != 0 && !in_use) return qxrtErrorRiIsNotInUse;
  if (expect_in_use == 0 && in_use) return qxrtErrorRiIsInUse;
  return qxrtSuccess;
}

// The probe is loaded with acquire ordering. Without an installed probe the answer is 0, not
// running.
int qxrtInternalOpuCoreIsFcRunning(const qxrt_funccall_t* funccalls, uint32_t count,
                                   uint32_t flags) {
  const qx_opu_core_is_fc_running_fn probe =
      qxrt_opu_core_is_fc_running.load(std::memory_order_acquire);
  return probe == nullptr ? 0 : probe(funccalls, count, flags);
}

// funccalls must hold one record per call of the segment. j counts emitted records, and a dropped
// call reuses its slot.
enumqxrtError qxrtInternalGenFunccallForSegment(qxrt_funccall_t* funccalls, uint32_t* count,
                                                uint32_t ri_id, uint32_t interrupt_num,
                                                uint32_t batch) {
  if (funccalls == nullptr || count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  Generation g;
  g.id = ri_id;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&g.ri, ri_id));
  qxrt_ri_record_t* ri = g.ri;
  // Step 1.
  if (ri->current_segment >= ri->segment_count) {
    QXRT_LOG_ERROR("RI %u has %u segments, but trying to run segment %u\n", ri_id,
                   ri->segment_count, ri->current_segment);
    return QXRT_REPORT(qxrtErrorInvalidSegmentIndex);
  }
  g.segment_index = ri->current_segment;
  if (qxrt::RiSegmentClass(ri, g.segment_index) != QXRT_EXECUTOR_OPU) {
    QXRT_LOG_ERROR("generating funccalls for a CPU segment (%u)?\n", g.segment_index);
    return QXRT_REPORT(qxrtErrorInvalidSegmentIndex);
  }
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&g.model, ri->model));
  g.model_march = g.model.March();
  g.segment = qxrt::RiSegment(ri, g.segment_index);
  g.calls = qxrtInternalGetSegmentFunccalls(g.segment);
  g.call_count = QXRT_READ(g.segment, qxrt_segment_info_t, funccall_count);
  g.call_exts = qxrtInternalGetSegmentFunccallExtendInfos(g.segment);
  // All call_count records are cleared before filling, so fields left unset stay zero.
  memset(static_cast<void*>(funccalls), 0, sizeof(qxrt_funccall_t) * g.call_count);
  QXRT_RETURN_IF_ERROR(ReadPerN(&g.per_n, g.segment, g.call_count));
  // Step 2.
  g.cache_on = qxrtInternalGetCodeCacheLimit() != 0 &&
               qxrtInternalGetSegmentExtendInfo(g.segment) != nullptr;
  // Steps 3 to 5.
  uint64_t size = 0;
  QXRT_RETURN_IF_ERROR(PrepareDynamic(&g, &size));
  // A full cache hit takes all code from the cache, so no block is allocated.
  if (!g.cache_hit) QXRT_RETURN_IF_ERROR(AllocateBlock(&g, size));

  uint8_t preset = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalQxmHasPresetInstAddr(&preset, g.model.handle));
  const uint8_t debug = QXRT_READ(g.model.info, qxrt_model_info_t, extra_inst_flag);
  // last_of_core tracks the last emitted record of core 0 and core 1. Step 8 gives only those the
  // interrupt number.
  qxrt_funccall_t* last_of_core[2] = {nullptr, nullptr};
  uint32_t j = 0;
  uint64_t p = 0;
  // Step 6.
  for (uint32_t k = 0; k < g.call_count; ++k) {
    const uint8_t* call = g.Call(k);
    const uint8_t* ext = g.CallExt(k);
    const uint8_t dyn_flag = QXRT_READ(call, qxrt_funccall_info_t, dynamic);
    qxrt_funccall_t* fc = &funccalls[j];
    fc->kind = 2;
    fc->fc_flag = QXRT_READ(call, qxrt_funccall_info_t, flag1205);
    fc->march = g.model_march;
    const uint64_t own_insts =
        qxrtInternalGetModelInstAddr(qxrtInternalGetFunccallInsts(call), g.model.handle);
    // R31 always runs the model's own stream. Q5 and Q5A choose between the own stream, a private
    // copy and pruning. Every other march is refused.
    if (g.model_march == QXRT_MARCH_R31) {
      QXRT_RETURN_IF_ERROR(CheckOwnStream(call, k));
      fc->inst_addr = own_insts;
      fc->inst_num = QXRT_READ(call, qxrt_funccall_info_t, inst_count);
      fc->estimated_time_us = QXRT_READ(call, qxrt_funccall_info_t, estimated_time_us);
    } else if (g.model_march != QXRT_MARCH_Q5 && g.model_march != QXRT_MARCH_Q5A) {
      return QXRT_REPORT(qxrtErrorIllegalQXM);
    } else if (dyn_flag != 1 || g.force_static) {
      // A flagged call on a preset-address model, flag not 1 or forced static, gets a private
      // copy. Unflagged calls use the model's stream.
      if (preset == 0 || dyn_flag == 0) {
        QXRT_RETURN_IF_ERROR(CheckOwnStream(call, k));
        fc->inst_addr = own_insts;
      } else {
        QXRT_RETURN_IF_ERROR(CopyJitStream(&g, k, fc));
      }
      fc->inst_num = QXRT_READ(call, qxrt_funccall_info_t, inst_count);
      fc->estimated_time_us = QXRT_READ(call, qxrt_funccall_info_t, estimated_time_us);
    } else {
      bool dropped = false;
      QXRT_RETURN_IF_ERROR(PruneOrHit(&g, k, fc, &dropped));
      // A dropped call's slot is cleared and j is not advanced, so the next call writes over it.
      if (dropped) {
        memset(static_cast<void*>(fc), 0, sizeof(*fc));
        continue;
      }
    }
    // e.
    if (ext != nullptr) {
      // The estimate, whether stored, per-N or proportional, must not exceed the extension's
      // time_bound.
      fc->perf_excluded = QXRT_READ(ext, qxrt_funccall_extend_info_t, flag);
      if (fc->estimated_time_us > QXRT_READ(ext, qxrt_funccall_extend_info_t, time_bound)) {
        QXRT_LOG_ERROR("Bad funccall time in QXM\n");
        return QXRT_REPORT(qxrtErrorIllegalQXM);
      }
    }
    // f.
    fc->interrupt_num = 0;
    // p is the instruction total of earlier emitted records and feeds the HW-perf register offset.
    QXRT_RETURN_IF_ERROR(FillRegisters(&g, call, fc, batch, p));
    // g.
    const uint8_t core = QXRT_READ(call, qxrt_funccall_info_t, core_index);
    // Only cores 0 and 1 exist, which keeps last_of_core[core] in range.
    if (core > 1) {
      QXRT_LOG_ERROR("funccall %u of segment %u names core %u\n", k, g.segment_index, core);
      return QXRT_REPORT(qxrtErrorInvalidFunccall);
    }
    fc->core_index = core;
    last_of_core[core] = fc;
    if (debug != 0) {
      fc->debug_addr =
          qxrtInternalGetModelInstAddr(qxrtInternalGetFunccallExtraInsts(call), g.model.handle);
      fc->model_debug_addr = qxrtInternalGetModelInstAddr(
          qxrtInternalGetModelExtraInstBlock(g.model.info), g.model.handle);
    }
    // h.
    uint64_t* heap_base = g.model_march == QXRT_MARCH_R31 ? fc->r31.heap_base : fc->q5.heap_base;
    // Both heap bases are set on every record, whichever core it runs on.
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetHeapBaseAddress(&heap_base[0], ri_id, 0));
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetHeapBaseAddress(&heap_base[1], ri_id, 1));
    // i.
    const uint32_t input = QXRT_READ(call, qxrt_funccall_info_t, input_index);
    if (input >= g.model.input_count) {
      QXRT_LOG_ERROR("FUNCCALL uses input %u, but %s has only %u input(s)", input, g.model.Name(),
                     g.model.input_count);
      return QXRT_REPORT(qxrtErrorInvalidInputIndex);
    }
    // j.
    if (QXRT_READ(call, qxrt_funccall_info_t, roi_flag) != 0) {
      const qxrt_ri_input_info_t* info = nullptr;
      QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(
          &info, ri, input, QXRT_READ(call, qxrt_funccall_info_t, batch_offset)));
      // ROI is allowed only for an input bound to the resizer. Such records also get a resizer
      // configuration.
      if (info->input_source != QXRT_INPUT_SOURCE_RESIZER) {
        QXRT_LOG_ERROR("DDR or pyramid input should not have ROI for FUNCCALL\n");
        return QXRT_REPORT(qxrtErrorInvalidInputIndex);
      }
      QXRT_RETURN_IF_ERROR(qxrtInternalFillResizerConfig(&fc->q5.resizer, ri, call, fc->march));
    }
    // k.
    ++j;
    // Advanced only for emitted records; dropped calls skip this through continue.
    p += QXRT_READ(call, qxrt_funccall_info_t, inst_count);
  }
  // Step 7: the block goes to the cache or to the next segment's releases.
  if (g.block != nullptr && !g.block_owned_by_cache) {
    qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(g.block), QXRT_RI_MEM_OPU,
                                      g.block_size, 0};
    // Set before appending: if the append fails the block is freed here, and the flag stops the
    // destructor from freeing it again.
    g.block_queued = true;
    const enumqxrtError status = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
    if (status != qxrtSuccess) {
      qxrtInternalOpuMemFree(g.block);
      return QXRT_REPORT(status);
    }
  }
  // Step 8.
  for (qxrt_funccall_t* last : last_of_core) {
    // Only each core's last record raises the interrupt. Earlier ones keep the 0 set in step f.
    if (last != nullptr) last->interrupt_num = interrupt_num;
  }
  *count = j;
  return qxrtSuccess;
}

}  // extern "C"
