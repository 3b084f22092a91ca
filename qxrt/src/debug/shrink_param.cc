// Shrink parameters and instruction ranges: gathering the streams of an array
// of funccalls, normalising a range between its total and per-funccall forms,
// range conversions, concatenation into accelerator memory and counts.
#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/hook_array.h"
#include "debug/reserved_region.h"
#include "debug/stream_tools.h"
#include "isa/inst_stream.h"

namespace {

using qxrt::debug::AsStatus;
using qxrt::debug::DebugSlot;
using qxrt::debug::HookArray;
using qxrt::debug::InstBytes;
using qxrt::debug::InstSizeOf;
using qxrt::debug::kInstBytes;

// The checks shared by the analysis and the normalisation.
enumqxrtError CheckFunccallSource(const qxrt_shrink_fc_inst_param_t& param) {
  // A param must name exactly one source of calls, either a funccall array or the integer address
  // of a physical funccall array; giving both or neither is refused, and so is an fc_num of zero.
  if (param.funccalls != nullptr && param.physical_funccalls != 0) {
    QXRT_LOG_ERROR("qxrt funccall and physical funccall cannot be both provided\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (param.funccalls == nullptr && param.physical_funccalls == 0) {
    QXRT_LOG_ERROR("No funccall provided\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (param.fc_num == 0) {
    QXRT_LOG_ERROR("Number of fc is zero\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

// Each call's stream must hold a nonzero, even number of instructions. A count of 5, for example,
// is refused with qxrtErrorInvalidFunccall, and the log names the index of the call.
enumqxrtError CheckCount(uint32_t f, uint32_t count) {
  if (count == 0 || count % 2 != 0) {
    QXRT_LOG_ERROR("The number inst of fc %u is %u. Invalid inst number\n", f, count);
    return QXRT_REPORT(qxrtErrorInvalidFunccall);
  }
  return qxrtSuccess;
}

const qxrt_physical_funccall_t* PhysicalFunccall(const qxrt_shrink_fc_inst_param_t& param,
                                                 uint32_t f) {
  // physical_funccalls carries an address as an integer, so it is turned back into a pointer
  // before entry f is indexed.
  return reinterpret_cast<const qxrt_physical_funccall_t*>(
             static_cast<uintptr_t>(param.physical_funccalls)) +
         f;
}

enumqxrtError DecodePhysical(qxrt_fc_desc_t* desc, const qxrt_shrink_fc_inst_param_t& param,
                             uint32_t f) {
  *desc = qxrt_fc_desc_t{};
  // desc is cleared above before the slot fills it from entry f, and param.march tells it how to
  // read the physical form.
  QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::ConvertPhysicalFunccallToFcDesc)(
      desc, PhysicalFunccall(param, f), param.march)));
  return qxrtSuccess;
}

// The process address of a physical stream of count instructions inside the
// reserved region.
enumqxrtError PhysicalStreamSource(const void** source, uint64_t physical, uint32_t count) {
  uint32_t region_start = 0;
  uint32_t region_size = 0;
  QXRT_RETURN_IF_ERROR(GetIonAddressAndSize(&region_start, &region_size));
  void* mapped = nullptr;
  // The physical address and count are mapped to a pointer that the CPU copy can read from; source
  // is written only if the mapping succeeds.
  QXRT_RETURN_IF_ERROR(qxrtInternalPhysStreamToPtr(physical, count, &mapped));
  *source = mapped;
  return qxrtSuccess;
}

// start(f) over the running totals.
uint32_t StartOf(const uint32_t* ends, uint32_t f) { return f == 0 ? 0 : ends[f - 1]; }

// Saturating running totals of counts into ends.
enumqxrtError RunningTotals(HookArray<uint32_t>* ends, uint32_t fc_num, const uint32_t* nums) {
  // Each end is the saturating sum of the counts so far, so counts {0xFFFFFFF0, 0x20} give ends
  // {0xFFFFFFF0, 0xFFFFFFFF} instead of wrapping.
  if (!ends->Allocate(fc_num)) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  uint32_t total = 0;
  for (uint32_t f = 0; f < fc_num; ++f) {
    total = qxrtInternalSaturatingAddU32(total, nums[f]);
    (*ends)[f] = total;
  }
  return qxrtSuccess;
}

void ClearRange(qxrt_shrink_fc_inst_param_t* param) {
  param->total_inst_begin = 0;
  param->total_inst_end = 0;
  param->fc_begin = 0;
  param->fc_end = 0;
  param->fc_inst_begin = 0;
  param->fc_inst_end = 0;
}

}  // namespace

extern "C" {

int AnalyzeShrinkFcInstParam(uint32_t* total_inst_num, uint32_t** fc_inst_nums,
                             uint32_t** fc_inst_ends, void** insts, uint32_t* march,
                             const qxrt_shrink_fc_inst_param_t* param) {
  // Every output pointer and the param are required. Outputs are written only on full success, so
  // after any refusal they keep what the caller had.
  if (total_inst_num == nullptr || fc_inst_nums == nullptr || fc_inst_ends == nullptr ||
      insts == nullptr || march == nullptr || param == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  QXRT_RETURN_IF_ERROR(CheckFunccallSource(*param));
  const uint32_t fc_num = param->fc_num;
  const bool physical = param->physical_funccalls != 0;
  HookArray<uint32_t> nums;
  HookArray<uint32_t> ends;
  if (!nums.Allocate(fc_num) || !ends.Allocate(fc_num)) {
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }

  // running_march starts from the config. When that is unknown, the first runtime funccall's march
  // is adopted and every later one must match it, so a Q5 config with a Q5A call is refused.
  uint32_t running_march = param->march;
  uint64_t total = 0;
  // First pass: read each call's count, check it and build the running ends. The 64-bit total
  // catches a sum past UINT32_MAX before it is narrowed into ends.
  for (uint32_t f = 0; f < fc_num; ++f) {
    uint32_t count = 0;
    if (physical) {
      // Physical descriptors can only be decoded with a known march, so config.march is required
      // for each physical call.
      if (param->march == QXRT_MARCH_UNKNOWN) {
        QXRT_LOG_ERROR("config.march is required when working on physical fc index %u\n", f);
        return QXRT_REPORT(qxrtErrorForDeveloper);
      }
      qxrt_fc_desc_t desc;
      QXRT_RETURN_IF_ERROR(DecodePhysical(&desc, *param, f));
      count = desc.instruction_length;
    } else {
      count = param->funccalls[f].inst_num;
    }
    QXRT_RETURN_IF_ERROR(CheckCount(f, count));
    total += count;
    if (total > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
    nums[f] = count;
    ends[f] = static_cast<uint32_t>(total);
    if (!physical) {
      const uint32_t fc_march = param->funccalls[f].march;
      if (running_march == QXRT_MARCH_UNKNOWN) {
        running_march = fc_march;
      } else if (fc_march != running_march) {
        QXRT_LOG_ERROR(
            "March is specified in config, but does not match march fc or march of multi fc are "
            "not consistent\n");
        return QXRT_REPORT(qxrtErrorInvalidFunccall);
      }
    }
  }

  // For a march with no instruction size, gathering is skipped: bytes stays 0, a zero-byte buffer
  // is requested and the copy loop below does not run.
  const bool gathers = InstSizeOf(running_march) != 0;
  uint32_t bytes = 0;
  if (gathers) QXRT_RETURN_IF_ERROR(InstBytes(total, &bytes));
  void* buffer = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt_opu_cpumem_alloc_wrapper(&buffer, bytes, 0, QXRT_POOL_NONE));
  enumqxrtError status = qxrtSuccess;
  // Second pass: each call's stream is copied to offset start(f) * kInstBytes, so with counts {4,
  // 6} the second call lands at instruction 4. The loop stops at the first failure.
  for (uint32_t f = 0; gathers && f < fc_num && status == qxrtSuccess; ++f) {
    const void* source = nullptr;
    uint32_t count = 0;
    if (physical) {
      qxrt_fc_desc_t desc;
      status = DecodePhysical(&desc, *param, f);
      count = desc.instruction_length;
      if (status == qxrtSuccess) {
        status =
            PhysicalStreamSource(&source, static_cast<uint32_t>(desc.instruction_address), count);
      }
    } else {
      count = param->funccalls[f].inst_num;
      status = CheckCount(f, count);
      source = reinterpret_cast<const void*>(static_cast<uintptr_t>(param->funccalls[f].inst_addr));
    }
    // Counts are read again here, so one that no longer matches the first pass is refused instead
    // of being copied past the slot sized for it.
    if (status == qxrtSuccess && count != nums[f]) status = QXRT_REPORT(qxrtErrorInvalidFunccall);
    if (status == qxrtSuccess) {
      status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(
          static_cast<uint8_t*>(buffer) + size_t{StartOf(ends.get(), f)} * kInstBytes, source,
          count * kInstBytes);
    }
  }
  // On failure the gathered buffer is freed and nothing is written out. On success the caller owns
  // nums, ends and the CPU buffer.
  if (status != qxrtSuccess) {
    DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(buffer);
    return QXRT_REPORT(status);
  }
  *total_inst_num = static_cast<uint32_t>(total);
  *fc_inst_nums = nums.release();
  *fc_inst_ends = ends.release();
  *insts = buffer;
  *march = running_march;
  return qxrtSuccess;
}

int UniformShrinkFcInstParam(qxrt_shrink_fc_inst_param_t* param, uint32_t total_inst_num,
                             const uint32_t* fc_inst_nums, const uint32_t* fc_inst_ends) {
  if (param == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(CheckFunccallSource(*param));
  if (fc_inst_nums == nullptr || fc_inst_ends == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  const uint32_t fc_num = param->fc_num;
  // Total form: b == e clears every field. Otherwise e is clamped to total_inst_num and the calls
  // holding b and e are searched, b where start <= b < end and e where start < e <= end.
  if (param->use_total_inst_range != 0) {
    const uint32_t b = param->total_inst_begin;
    uint32_t e = param->total_inst_end;
    // This refusal comes before any field is written, so param is left exactly as given.
    if (b > e) {
      QXRT_LOG_ERROR("total_inst_begin(%u) should <= total_inst_end(%u)\n", b, e);
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    if (b == e) {
      ClearRange(param);
    } else {
      e = e < total_inst_num ? e : total_inst_num;
      param->total_inst_end = e;
      // With counts {4, 6, 2}, b = 2 and e = 99 clamped to 12 give fc_begin 0, fc_inst_begin 2,
      // fc_end 3 and fc_inst_end 2. A b at or past 12 matches no call and leaves the caller's fc
      // fields untouched.
      for (uint32_t f = 0; f < fc_num; ++f) {
        const uint32_t s = StartOf(fc_inst_ends, f);
        const uint32_t end = fc_inst_ends[f];
        if (s <= b && b < end) {
          param->fc_begin = f;
          param->fc_inst_begin = b - s;
        }
        if (s < e && e <= end) {
          param->fc_end = f + 1;
          param->fc_inst_end = e - s;
        }
      }
    }
  } else if (param->fc_begin > param->fc_end) {
    QXRT_LOG_ERROR("fc_begin(%u) should <= fc_end(%u)\n", param->fc_begin, param->fc_end);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  } else if (param->fc_begin == param->fc_end) {
    ClearRange(param);
  } else {
    // The order of the inst offsets is only checked inside a single call; across calls,
    // fc_inst_begin may exceed fc_inst_end.
    if (param->fc_end == param->fc_begin + 1 && param->fc_inst_begin > param->fc_inst_end) {
      QXRT_LOG_ERROR("fc_inst_begin(%u) should <= fc_inst_end(%u) when fc_begin +1 == fc_end\n",
                     param->fc_inst_begin, param->fc_inst_end);
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    // fc_end is clamped before the checks that follow, so a later refusal still leaves the clamped
    // fc_end in param.
    if (param->fc_end > fc_num) param->fc_end = fc_num;
    // A begin call past the last one is refused without a log message.
    if (param->fc_begin >= fc_num) return QXRT_REPORT(qxrtErrorForDeveloper);
    const uint32_t begin_count = fc_inst_nums[param->fc_begin];
    // fc_inst_begin must name an instruction inside its call, so a value equal to the count (4 for
    // call 0) is refused.
    if (param->fc_inst_begin >= begin_count) {
      QXRT_LOG_ERROR("Fc %u only has %u insts, but fc_inst_begin is %u\n", param->fc_begin,
                     begin_count, param->fc_inst_begin);
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    const uint32_t last = param->fc_end - 1;
    // Each total is start(call) plus the offset: fc_begin 0, fc_end 2, fc_inst_begin 3 and
    // fc_inst_end 5 give 0 + 3 = 3 and start(1) 4 + 5 = 9.
    param->total_inst_begin =
        qxrtInternalSaturatingAddU32(StartOf(fc_inst_ends, param->fc_begin), param->fc_inst_begin);
    // fc_inst_end is clamped to the last call's count, so fc_begin 1, fc_end 9 and fc_inst_end 50
    // give fc_end 3, fc_inst_end 2 and total_inst_end 10 + 2 = 12.
    if (param->fc_inst_end > fc_inst_nums[last]) param->fc_inst_end = fc_inst_nums[last];
    param->total_inst_end =
        qxrtInternalSaturatingAddU32(StartOf(fc_inst_ends, last), param->fc_inst_end);
  }
  // Every successful return marks the total form as current, empty ranges included.
  param->use_total_inst_range = 1;
  return qxrtSuccess;
}

int TotalInstRangeToFcInstRange(uint32_t fc_range[2], uint32_t fc_inst_range[2],
                                qxrt_inst_range_t total_range, uint32_t fc_num,
                                const uint32_t* fc_inst_nums) {
  if (fc_num == 0) {
    QXRT_LOG_ERROR("No funccall provided\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (fc_range == nullptr || fc_inst_range == nullptr || fc_inst_nums == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  HookArray<uint32_t> ends;
  // Ends are rebuilt here from the counts alone. Each output defaults to zero when no call matches
  // its bound.
  QXRT_RETURN_IF_ERROR(RunningTotals(&ends, fc_num, fc_inst_nums));
  const uint32_t b = total_range.begin;
  const uint32_t e = total_range.end;
  uint32_t fc_begin = 0, fc_end = 0, inst_begin = 0, inst_end = 0;
  for (uint32_t f = 0; f < fc_num; ++f) {
    const uint32_t s = StartOf(ends.get(), f);
    // b = 12 matches no call and keeps fc_begin 0 and inst_begin 0, while e = 12 still lands in
    // call 2 as inst_end 2; e = 0 matches nothing.
    if (s <= b && b < ends[f]) {
      fc_begin = f;
      inst_begin = b - s;
    }
    // An e past the last call's end gives fc_end = fc_num and, as inst_end, the excess beyond the
    // whole stream: counts {4, 6, 2} and e = 15 give 15 - 12 = 3.
    if (f + 1 == fc_num && e > ends[f]) {
      fc_end = fc_num;
      inst_end = e - ends[f];
    } else if (s < e && e <= ends[f]) {
      fc_end = f + 1;
      inst_end = e - s;
    }
  }
  fc_range[0] = fc_begin;
  fc_range[1] = fc_end;
  fc_inst_range[0] = inst_begin;
  fc_inst_range[1] = inst_end;
  return qxrtSuccess;
}

int FcInstRangeToTotalInstRange(uint32_t total_range[2], qxrt_inst_range_t fc_range,
                                qxrt_inst_range_t fc_inst_range, uint32_t fc_num,
                                const uint32_t* fc_inst_nums) {
  if (fc_num == 0) {
    QXRT_LOG_ERROR("No funccall provided\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (total_range == nullptr || fc_inst_nums == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  HookArray<uint32_t> ends;
  QXRT_RETURN_IF_ERROR(RunningTotals(&ends, fc_num, fc_inst_nums));
  // Both fc bounds are clamped to fc_num. A begin call at fc_num, or an offset past the count of
  // the last call, yields the range {0, 0}.
  const uint32_t fb = fc_range.begin < fc_num ? fc_range.begin : fc_num;
  const uint32_t fe = fc_range.end < fc_num ? fc_range.end : fc_num;
  uint32_t begin = 0, end = 0;
  const uint32_t ib = fc_inst_range.begin;
  const bool empty = fb == fc_num || (ib > fc_inst_nums[fb] && fb + 1 == fc_num);
  if (!empty) {
    // An offset of at most the call's count is added to its start. A larger one moves begin to the
    // next call's start, so begin call 1 with offset 7 (count 6) gives 10.
    begin = ib <= fc_inst_nums[fb] ? qxrtInternalSaturatingAddU32(StartOf(ends.get(), fb), ib)
                                   : StartOf(ends.get(), fb + 1);
    // end uses call fe - 1 with its offset clamped to that call's count: fe 3 with offset 9 gives
    // 10 + 2 = 12, and saturation keeps 0xFFFFFFF0 + 0x20 at 0xFFFFFFFF. An fe of 0 leaves end at
    // 0.
    if (fe != 0) {
      const uint32_t count = fc_inst_nums[fe - 1];
      const uint32_t ie = fc_inst_range.end < count ? fc_inst_range.end : count;
      end = qxrtInternalSaturatingAddU32(StartOf(ends.get(), fe - 1), ie);
    }
  }
  total_range[0] = begin;
  total_range[1] = end;
  return qxrtSuccess;
}

int GetFcInstNumsFromInsts(uint32_t* fc_num, uint32_t** fc_inst_nums, const void* insts,
                           uint32_t byte_size, uint32_t march) {
  if (fc_num == nullptr || fc_inst_nums == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_inst_info_t* list = nullptr;
  // The slot fills list with one entry per instruction. Once obtained, list is freed with
  // qxrtInternalHookFree on both paths below.
  QXRT_RETURN_IF_ERROR(
      AsStatus(DebugSlot(&qxrt_debug_t::GetInstInfo)(&list, insts, byte_size, march)));
  // The division rounds down, so trailing bytes short of a whole instruction are ignored.
  const uint32_t entries = byte_size / kInstBytes;
  uint32_t calls = 0;
  // Calls are counted by their return instructions, and a stream without a return gives fc_num 0.
  for (uint32_t i = 0; i < entries; ++i) calls += list[i].is_ret != 0 ? 1 : 0;
  HookArray<uint32_t> counts;
  if (!counts.Allocate(calls)) {
    qxrtInternalHookFree(list);
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  uint32_t counter = 0;
  uint32_t k = 0;
  // Each count runs up to and including a return. Instructions after the last return belong to no
  // call, so {a, ret, a, a, ret, a} gives counts {2, 3}.
  for (uint32_t i = 0; i < entries; ++i) {
    ++counter;
    if (list[i].is_ret != 0) {
      counts[k++] = counter;
      counter = 0;
    }
  }
  qxrtInternalHookFree(list);
  *fc_num = calls;
  *fc_inst_nums = counts.release();
  return qxrtSuccess;
}

int ConcatInsts(uint64_t* device_address, uint32_t* byte_size, uint32_t n, void* const* srcs,
                const uint32_t* sizes, bool srcs_in_cpumem) {
  // n must be nonzero and every output and input array must be non-null. Sizes are summed in 64
  // bits, so two parts of 0x80000000 bytes are refused as overflow.
  if (n == 0) {
    QXRT_LOG_ERROR("No inst provided\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (device_address == nullptr || byte_size == nullptr || srcs == nullptr || sizes == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += sizes[i];
  if (total > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
  void* block = nullptr;
  // One device block of the summed size holds all parts back to back. Each part goes at the
  // running offset, and zero-size parts are skipped.
  QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalDeviceMalloc)(
      &block, static_cast<uint32_t>(total), 0, QXRT_POOL_NONE));
  enumqxrtError status = qxrtSuccess;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < n && status == qxrtSuccess; ++i) {
    if (sizes[i] == 0) continue;
    void* dst = static_cast<uint8_t*>(block) + offset;
    // Sources the caller marks as cpumem are copied straight to the device. Others are first
    // copied into a staging buffer of the same size, which is freed after its copy whatever the
    // result.
    if (srcs_in_cpumem) {
      status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(dst, srcs[i], sizes[i]);
    } else {
      void* staging = nullptr;
      status = qxrt_opu_cpumem_alloc_wrapper(&staging, sizes[i], 0, QXRT_POOL_NONE);
      if (status == qxrtSuccess) {
        memcpy(staging, srcs[i], sizes[i]);
        status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(dst, staging, sizes[i]);
        DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(staging);
      }
    }
    offset += sizes[i];
  }
  // The first failure stops the loop and frees the block, so the outputs are written only when
  // every part was copied.
  if (status != qxrtSuccess) {
    DebugSlot (&qxrt_debug_t::qxrtInternalOpuMemFree)(block);
    return QXRT_REPORT(status);
  }
  *device_address = reinterpret_cast<uintptr_t>(block);
  *byte_size = static_cast<uint32_t>(total);
  return qxrtSuccess;
}

int GetNumOfNonNopInst(uint32_t* count, const void* insts, uint32_t byte_size, uint32_t march) {
  if (count == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The nop for march is built in a one-instruction buffer and compared by its loaded word; the
  // buffer is freed on every path after allocation.
  void* nop = qxrtInternalHookMalloc(kInstBytes);
  if (nop == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  enumqxrtError status = AsStatus(InitNopInst(nop, march));
  // Only whole instructions are counted: byte_size must be a multiple of kInstBytes, and insts may
  // be null only when byte_size is 0, which yields a count of 0.
  if (status == qxrtSuccess && byte_size % kInstBytes != 0) {
    QXRT_LOG_ERROR("Total_byte_size %u should be divisible by per inst bytesize %u\n", byte_size,
                   kInstBytes);
    status = qxrtErrorForDeveloper;
  }
  if (status == qxrtSuccess && byte_size != 0 && insts == nullptr) status = qxrtErrorForDeveloper;
  uint32_t non_nop = 0;
  if (status == qxrtSuccess) {
    const uint64_t nop_word = qxrt::isa::LoadWord(nop);
    const auto* bytes = static_cast<const uint8_t*>(insts);
    // Each instruction whose word differs from the nop word counts, so {nop, 5, nop, ret} gives 2.
    for (uint32_t off = 0; off < byte_size; off += kInstBytes) {
      non_nop += qxrt::isa::LoadWord(bytes + off) != nop_word ? 1 : 0;
    }
  }
  qxrtInternalHookFree(nop);
  // count is written only on success, and a failure from building the nop is reported again here.
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  *count = non_nop;
  return qxrtSuccess;
}

}  // extern "C"
