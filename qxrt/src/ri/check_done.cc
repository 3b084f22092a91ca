// The finishing step of every array a run instance hands out (id stamp,
// third-march performance extension, segment-done check funccalls, the
// array in flight), the segment-done markers and their query.
#include <string.h>
#include <sys/time.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/resources.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

// Each segment-done marker and its echo entry are this many bytes, and they are always read and
// written whole.
constexpr uint32_t kMarkerSize = 16;

// Selects the register array that matches the funccall's march: the third-march (R31) registers,
// or otherwise the q5 ones.
uint64_t* Regs(qxrt_funccall_t* fc) { return fc->march == QXRT_MARCH_R31 ? fc->r31.reg : fc->q5.reg; }

// Extends third-march performance counting from the first eligible record to
// the end of the array.
void ExtendPerf(qxrt_funccall_t* fcs, uint32_t count) {
  // Finds the first record that already has performance counting on. If there is none, the array
  // is left unchanged.
  uint32_t first = 0;
  while (first < count && fcs[first].r31.perf_enabled == 0) ++first;
  if (first == count) return;
  // Registers 10 and 11 of that first enabled record, with their kinds, are copied into a record
  // that starts counting ahead of it.
  const uint64_t values[2] = {fcs[first].r31.reg[10], fcs[first].r31.reg[11]};
  const uint32_t kinds[2] = {fcs[first].r31.reg_kind[10], fcs[first].r31.reg_kind[11]};
  bool started = false;
  qxrt_funccall_t* last = nullptr;
  for (uint32_t k = 0; k < count; ++k) {
    qxrt_funccall_t* fc = &fcs[k];
    // Excluded records are skipped entirely, so they keep their flags and can never become the
    // last record.
    if (fc->perf_excluded != 0) continue;
    started = started || fc->r31.perf_enabled != 0;
    // Until counting starts, a record whose register 10 or 11 is in use is passed over, so those
    // values are never overwritten. The first record with both unused takes the captured values
    // and starts counting. Example: records [unused, enabled, x] give first = 1; record 0 gets
    // record 1's registers, and records 0 to 2 all end enabled.
    if (!started) {
      if (fc->r31.reg_kind[10] != QXRT_R31_REG_KIND_UNUSED ||
          fc->r31.reg_kind[11] != QXRT_R31_REG_KIND_UNUSED)
        continue;
      fc->r31.reg[10] = values[0];
      fc->r31.reg[11] = values[1];
      fc->r31.reg_kind[10] = kinds[0];
      fc->r31.reg_kind[11] = kinds[1];
    }
    // From the starting record onward, every non-excluded record counts and has its fc_flag
    // cleared.
    fc->r31.perf_enabled = 1;
    fc->fc_flag = 0;
    last = fc;
    started = true;
  }
  // Only the last record that was switched on carries the end mark.
  if (last != nullptr) last->r31.perf_end = 1;
}

// Writes (or reads back) the 16 bytes at an entry through a CPU view.
enumqxrtError WriteEntry(uint64_t address, const uint8_t bytes[kMarkerSize]) {
  void* opu = reinterpret_cast<void*>(address);
  void* cpu = nullptr;
  // The bytes are staged in a CPU buffer tied to the accelerator address and then copied over. The
  // staging buffer is freed only outside a unified address space, and that happens before a copy
  // failure is reported.
  QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(&cpu, kMarkerSize, 0, QXRT_POOL_NONE, opu));
  memcpy(cpu, bytes, kMarkerSize);
  const enumqxrtError status = qxrtInternalCopyCpuToOpu(opu, cpu, kMarkerSize);
  if (!qxrt::UnifiedAddressSpace()) qxrtInternalOpuCpuMemFree(cpu);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

// Mirror of WriteEntry. It copies 16 bytes from the accelerator address into bytes, and leaves
// bytes untouched if the copy fails.
enumqxrtError ReadEntry(uint8_t bytes[kMarkerSize], uint64_t address) {
  void* opu = reinterpret_cast<void*>(address);
  void* cpu = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(&cpu, kMarkerSize, 0, QXRT_POOL_NONE, opu));
  const enumqxrtError status = qxrtInternalCopyOpuToCpu(cpu, opu, kMarkerSize);
  if (status == qxrtSuccess) memcpy(bytes, cpu, kMarkerSize);
  if (!qxrt::UnifiedAddressSpace()) qxrtInternalOpuCpuMemFree(cpu);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// Writes a fresh marker for one run instance and core slot (0 or 1) into the check-done region,
// then resets the entry at the same offset in the echo region to all 0xff. Both regions must be
// loaded, otherwise the call fails with the illegal-id error.
enumqxrtError qxrtInternalWriteCheckDoneRecord(uint32_t ri_id, uint32_t slot) {
  if (ri_id > QXRT_RI_MAX_ID) return QXRT_REPORT(qxrtErrorIllegalRIID);
  if (slot > 1) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_load_resources_t res;
  qxrtInternalGetLoadResources(&res);
  if (res.check_done_region == 0 || res.echo_region == 0) return QXRT_REPORT(qxrtErrorIllegalRIID);
  const uint32_t offset = qxrtInternalGetCheckDoneRecordOffset(ri_id, slot);
  timeval now = {};
  gettimeofday(&now, nullptr);
  uint8_t marker[kMarkerSize];
  // Marker layout: two fixed bytes; the slot and its complement; the current seconds and
  // microseconds as 32-bit words at offsets 4 and 8; the low byte of ri_id and its complement; and
  // a fixed 16-bit word at offset 14.
  marker[0] = 'U';
  marker[1] = 'w';
  marker[2] = static_cast<uint8_t>(slot);
  marker[3] = static_cast<uint8_t>(~slot);
  qxrt::Store<uint32_t>(marker, 4, static_cast<uint32_t>(now.tv_sec));
  qxrt::Store<uint32_t>(marker, 8, static_cast<uint32_t>(now.tv_usec));
  marker[12] = static_cast<uint8_t>(ri_id);
  marker[13] = static_cast<uint8_t>(~ri_id);
  qxrt::Store<uint16_t>(marker, 14, 0xCC99);
  QXRT_RETURN_IF_ERROR(WriteEntry(res.check_done_region + offset, marker));
  // An all-0xff echo can never equal a marker, because marker byte 0 is 'U'. A match therefore
  // needs the marker's bytes to have been written into the echo entry.
  uint8_t ones[kMarkerSize];
  memset(ones, 0xff, sizeof(ones));
  QXRT_RETURN_IF_ERROR(WriteEntry(res.echo_region + offset, ones));
  return qxrtSuccess;
}

// Sets match to 1 when the marker and echo entries for this id and slot hold the same 16 bytes,
// compared as two 64-bit halves, and to 0 otherwise. On any error, match is left untouched.
enumqxrtError qxrtInternalCheckDoneRecordMatches(uint8_t* match, uint32_t ri_id, uint32_t slot) {
  if (match == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (ri_id > QXRT_RI_MAX_ID) return QXRT_REPORT(qxrtErrorIllegalRIID);
  if (slot > 1) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_load_resources_t res;
  qxrtInternalGetLoadResources(&res);
  if (res.check_done_region == 0 || res.echo_region == 0) return QXRT_REPORT(qxrtErrorIllegalRIID);
  const uint32_t offset = qxrtInternalGetCheckDoneRecordOffset(ri_id, slot);
  uint8_t marker[kMarkerSize], echo[kMarkerSize];
  QXRT_RETURN_IF_ERROR(ReadEntry(marker, res.check_done_region + offset));
  QXRT_RETURN_IF_ERROR(ReadEntry(echo, res.echo_region + offset));
  *match = qxrt::Load<uint64_t>(marker, 0) == qxrt::Load<uint64_t>(echo, 0) &&
                   qxrt::Load<uint64_t>(marker, 8) == qxrt::Load<uint64_t>(echo, 8)
               ? 1
               : 0;
  return qxrtSuccess;
}

// Replaces the caller's array with a new one that has a check funccall after each core's records.
// It requires the segment-done check to be enabled, the check-done program to be loaded, and a
// non-empty array.
enumqxrtError qxrtInternalAppendCheckDoneFunccalls(uint32_t ri_id, qxrt_funccall_t** funccalls,
                                                   uint32_t* count) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (ri->config.enable_opu_segment_done_check == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_load_resources_t res;
  qxrtInternalGetLoadResources(&res);
  if (res.check_done_insts == 0 || res.check_done_length == 0)
    return QXRT_REPORT(qxrtErrorForDeveloper);
  if (funccalls == nullptr || *funccalls == nullptr || count == nullptr || *count == 0)
    return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_funccall_t* in = *funccalls;
  const uint32_t n = *count;
  // Bit c of mask is set for each core index c present in the array; only indices 0 and 1 are
  // accepted.
  uint32_t mask = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (in[k].core_index > 1) return QXRT_REPORT(qxrtErrorForDeveloper);
    mask |= 1u << in[k].core_index;
  }
  // A fresh marker is written for each used core before the array is built. The mask is kept on
  // the record for the segment-done query.
  for (uint32_t slot = 0; slot < 2; ++slot) {
    if ((mask >> slot) & 1u) QXRT_RETURN_IF_ERROR(qxrtInternalWriteCheckDoneRecord(ri_id, slot));
  }
  ri->done_check_cores = mask;
  if (res.check_done_length % 8 != 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Counts the set bits of the two-bit mask, which is the number of check records to add.
  const uint32_t cores = (mask & 1u) + (mask >> 1);
  qxrt_funccall_t* out =
      static_cast<qxrt_funccall_t*>(qxrtInternalHookCalloc(n + cores, sizeof(qxrt_funccall_t)));
  if (out == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  // The new array is queued to be freed at the next segment, so it stays valid for the caller
  // until then. If queuing fails, it is freed here and the caller's array is kept.
  qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(out), QXRT_RI_MEM_HOST,
                                    static_cast<uint32_t>((n + cores) * sizeof(qxrt_funccall_t)),
                                    0};
  const enumqxrtError queued = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
  if (queued != qxrtSuccess) {
    qxrtInternalHookFree(out);
    return QXRT_REPORT(queued);
  }
  // A check record goes after the last record of each run of equal core_index, so each core's
  // records must be contiguous. Example: cores [0,0,1] give [0,0,check0,1,check1] with count 5,
  // while [0,1,0] makes three runs for two cores and fails.
  uint32_t j = 0, inserted = 0;
  for (uint32_t k = 0; k < n; ++k) {
    out[j] = in[k];
    qxrt_funccall_t* followed = &out[j++];
    if (k + 1 < n && in[k + 1].core_index == in[k].core_index) continue;
    if (inserted == cores) return QXRT_REPORT(qxrtErrorForDeveloper);
    ++inserted;
    qxrt_funccall_t* check = &out[j++];
    // The check record copies kind and march and takes over the preceding record's interrupt
    // number, which is then cleared there. It runs the check-done program, and the program's byte
    // length divided by 8 gives the instruction count.
    check->kind = followed->kind;
    check->march = followed->march;
    check->fc_flag = 1;
    check->inst_addr = res.check_done_insts;
    check->inst_num = res.check_done_length / 8;
    check->interrupt_num = followed->interrupt_num;
    followed->interrupt_num = 0;
    check->core_index = followed->core_index;
    const uint32_t offset = qxrtInternalGetCheckDoneRecordOffset(ri_id, followed->core_index);
    // Registers 0 and 1 point at this core's marker and echo entries. On R31 only those two are
    // marked as addresses, so address conversion touches no other register.
    Regs(check)[0] = res.check_done_region + offset;
    Regs(check)[1] = res.echo_region + offset;
    if (check->march == QXRT_MARCH_R31) {
      for (uint32_t r = 0; r < 12; ++r) check->r31.reg_kind[r] = QXRT_R31_REG_KIND_UNUSED;
      check->r31.reg_kind[0] = check->r31.reg_kind[1] = QXRT_R31_REG_KIND_ADDRESS;
    }
  }
  *funccalls = out;
  *count = j;
  return qxrtSuccess;
}

// Stamps the run-instance id on every record and extends performance counting on R31. It appends
// the check records when the segment-done check is on, then records the final array and count on
// the instance.
enumqxrtError qxrtInternalFinishFunccalls(uint32_t ri_id, qxrt_funccall_t** funccalls,
                                          uint32_t* count, qxrt_ri_record_t* ri) {
  qxrt_funccall_t* fcs = *funccalls;
  const uint32_t n = *count;
  for (uint32_t k = 0; k < n; ++k) {
    fcs[k].ri_id = ri_id;
    fcs[k].ri_id_valid = 1;
  }
  // Perf extension covers only the caller's records, because the check records are inserted
  // afterwards and keep their zeroed performance fields.
  if (n > 0 && qxrtInternalGetMarch() == QXRT_MARCH_R31) ExtendPerf(fcs, n);
  if (ri->config.enable_opu_segment_done_check != 0 && n != 0)
    QXRT_RETURN_IF_ERROR(qxrtInternalAppendCheckDoneFunccalls(ri_id, funccalls, count));
  // An empty array is recorded as null with a count of 0.
  ri->last_funccalls = *count > 0 ? *funccalls : nullptr;
  ri->last_funccall_count = *count;
  if (qxrtInternalGetLogLevel() > 3) {
    for (uint32_t k = 0; k < *count; ++k) qxrtPrintFunccall(&(*funccalls)[k]);
  }
  return qxrtSuccess;
}

// Sets done to 1 only when marker and echo match for every core in the mask saved by the last
// appended check array. It fails when the check is off in the config, or when no check array has
// been appended yet (mask 0).
enumqxrtError qxrtRiCurrentOpuSegmentIsDone(uint8_t* done, uint32_t ri_id) {
  if (done == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (ri->config.enable_opu_segment_done_check == 0) {
    QXRT_LOG_ERROR("Must set ri_config->enable_opu_segment_done_check in order to use %s\n",
                   "qxrtRiCurrentOpuSegmentIsDone");
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  const uint32_t mask = ri->done_check_cores;
  if (mask == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  uint8_t match = 1;
  if (mask & 1u) QXRT_RETURN_IF_ERROR(qxrtInternalCheckDoneRecordMatches(&match, ri_id, 0));
  // Slot 1 is read only if slot 0 matched or was unused, so a mismatch on slot 0 settles done as
  // 0.
  if (match != 0 && (mask & 2u))
    QXRT_RETURN_IF_ERROR(qxrtInternalCheckDoneRecordMatches(&match, ri_id, 1));
  *done = match;
  return qxrtSuccess;
}

}  // extern "C"
