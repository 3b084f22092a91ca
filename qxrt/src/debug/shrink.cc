// The range engine under ShrinkFunccallInsts, NoptifyFunccallInsts and
// DuplicateInstInRange, plus result release and the one-group loop builder.
#include <string.h>

#include "cnn_intf.h"
#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/shrink_engine.h"

namespace qxrt {
namespace debug {

namespace {

// Sync or async marks an entry as running work. Entries with neither are skipped by the group
// walk, and by ExtendRange when running mid-instruction is allowed.
bool IsWork(const qxrt_inst_info_t& e) { return e.is_sync != 0 || e.is_async != 0; }

// The CPU copy is freed only when it is a separate allocation from the device buffer; when both
// share one address, only the device free runs. The work's destructor and
// ReleaseShrinkFcInstResult both use it.
void ReleaseBuffer(uint64_t opu_addr, void* cpu) {
  void* opu = reinterpret_cast<void*>(static_cast<uintptr_t>(opu_addr));
  if (cpu != nullptr && cpu != opu) DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(cpu);
  if (opu != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuMemFree)(opu);
}

}  // namespace

// Frees whatever the work still owns, so every early error return cleans up partial allocations.
// On success, Complete has already cleared the buffer and funccall fields, which leaves them to
// the result.
RangeWork::~RangeWork() {
  qxrtInternalHookFree(list1);
  qxrtInternalHookFree(list2);
  qxrtInternalHookFree(fc_inst_nums);
  qxrtInternalHookFree(fc_inst_ends);
  qxrtInternalHookFree(flags);
  if (inputs != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(inputs);
  ReleaseBuffer(insts_opu_addr, insts_cpu);
  qxrtInternalHookFree(funccalls);
  qxrtInternalHookFree(physical_funccalls);
}

// Runs before every other step. It has the parameter analysed into the instruction total, each
// funccall's count and end, and a copy of the input stream. It then normalises the range, refuses
// an empty stream, decodes the input into list1 and allocates one zeroed flag per instruction.
enumqxrtError RangeWork::Prepare() {
  if (config == nullptr || result == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (config->strict != 0 && config->allow_in_the_middle_of_running_inst != 0) {
    QXRT_LOG_ERROR("strict mode is incompatible with allow_in_the_middle_of_running_inst\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  qxrt_shrink_fc_inst_param_t* param = &config->param;
  march = QXRT_MARCH_UNKNOWN;
  QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::AnalyzeShrinkFcInstParam)(
      &total_inst_num, &fc_inst_nums, &fc_inst_ends, &inputs, &march, param)));
  QXRT_RETURN_IF_ERROR(Normalise());
  if (total_inst_num == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The march found by the analysis goes back into the parameter, where Complete copies it into
  // the result.
  param->march = march;
  QXRT_RETURN_IF_ERROR(InstBytes(total_inst_num, &bytes));
  QXRT_RETURN_IF_ERROR(
      AsStatus(DebugSlot(&qxrt_debug_t::GetInstInfo)(&list1, inputs, bytes, march)));
  flags = static_cast<uint8_t*>(qxrtInternalHookCalloc(total_inst_num, 1));
  if (flags == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  return qxrtSuccess;
}

// Rewrites the parameter's range from the instruction total and the funccall counts and ends.
// Shrink calls it again after widening the range.
enumqxrtError RangeWork::Normalise() {
  QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::UniformShrinkFcInstParam)(
      &config->param, total_inst_num, fc_inst_nums, fc_inst_ends)));
  return qxrtSuccess;
}

// The device address is stored before the staging buffer is requested, so if staging fails the
// destructor still frees the device buffer.
enumqxrtError RangeWork::AllocateBuffer(uint64_t count) {
  uint32_t size = 0;
  QXRT_RETURN_IF_ERROR(InstBytes(count, &size));
  void* opu = nullptr;
  QXRT_RETURN_IF_ERROR(
      DebugSlot(&qxrt_debug_t::qxrtInternalDeviceMalloc)(&opu, size, 0, QXRT_POOL_NONE));
  insts_opu_addr = reinterpret_cast<uintptr_t>(opu);
  QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(
      &insts_cpu, size, 0, QXRT_POOL_NONE, opu));
  return qxrtSuccess;
}

// Each funccall's instruction at end - 1 must be a return. An end of 0 or past the total is
// refused first, so end - 1 always indexes list1. With keep_returns, the return is copied back
// from the input over the nop and flagged as unchanged.
enumqxrtError RangeWork::CheckReturns(bool keep_returns) {
  for (uint32_t f = 0; f < config->param.fc_num; ++f) {
    const uint32_t end = fc_inst_ends[f];
    if (end > total_inst_num || end == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    if (list1[end - 1].is_ret == 0) {
      QXRT_LOG_ERROR("The last instruction of funccall %u is not return\n", f);
      return QXRT_REPORT(qxrtErrorInvalidFunccall);
    }
    if (keep_returns) {
      flags[end - 1] = 1;
      memcpy(CpuInst(end - 1), InputInst(end - 1), kInstBytes);
    }
  }
  return qxrtSuccess;
}

// Checks that the range does not cut a group of related instructions, or grows it so that it does
// not. For each non-nop, non-return entry in [b, e), it takes the group's first index and the
// index one past its last. Example without allow or strict: with range [5, 8) and entry 6 in group
// 3..9, the walk restarts at 3, then e becomes 10, and the range ends as [3, 10) with range_split
// set.
enumqxrtError RangeWork::ExtendRange() {
  qxrt_shrink_fc_inst_param_t* param = &config->param;
  const bool allow = config->allow_in_the_middle_of_running_inst != 0;
  const bool strict = config->strict != 0;
  uint32_t b = param->total_inst_begin;
  uint32_t e = param->total_inst_end;
  range_split = 0;
  if (b < e) {
    uint32_t lo = UINT32_MAX;
    uint32_t hi = 0;
    uint32_t cur = b;
    for (uint32_t i = b; i < e;) {
      qxrt_inst_info_t* entry = &list1[i];
      if (entry->is_nop != 0 || entry->is_ret != 0 || (allow && !IsWork(*entry))) {
        ++i;
        continue;
      }
      const qxrt_inst_info_t* first_entry =
          DebugSlot(&qxrt_debug_t::GetFirstRelatedInstInfo)(entry);
      const qxrt_inst_info_t* last_entry = DebugSlot(&qxrt_debug_t::GetLastRelatedInstInfo)(entry);
      // A list whose links leave the stream is refused before it is used.
      if (first_entry == nullptr || last_entry == nullptr || first_entry->index >= total_inst_num ||
          last_entry->index >= total_inst_num) {
        return QXRT_REPORT(qxrtErrorForDeveloper);
      }
      const uint32_t first = first_entry->index;
      const uint32_t last = last_entry->index + 1;
      lo = first < lo ? first : lo;
      hi = last > hi ? last : hi;
      // For a group reaching below the walk's start, strict refuses the cut, while allow only
      // records the split and moves on.
      if (first < cur) {
        if (strict) {
          QXRT_LOG_ERROR(
              "The earliest related inst %u is %u < total_inst_begin %u. Split in the middle of "
              "related insts not allowed\n",
              entry->index, first, cur);
          return QXRT_REPORT(qxrtErrorForDeveloper);
        }
        range_split = 1;
        if (allow) {
          ++i;
        } else {
          // Walking again from first also visits the earlier members, whose own groups may reach
          // further back.
          cur = first;
          i = first;
        }
      } else if (last > e) {
        if (strict) {
          QXRT_LOG_ERROR(
              "The latest related inst %u is %u > total_inst_end %u. Split in the middle of "
              "related insts not allowed\n",
              entry->index, last, e);
          return QXRT_REPORT(qxrtErrorForDeveloper);
        }
        range_split = 1;
        if (!allow) e = last;
        ++i;
      } else {
        ++i;
      }
    }
    // Only this mode rewrites the range, to the hull [lo, hi) of every group seen; strict and
    // allow leave the caller's range as given.
    if (!allow && !strict) {
      if (lo == UINT32_MAX) {
        // Only nops and returns: nothing to run, an empty range at its begin.
        param->total_inst_end = b;
      } else {
        param->total_inst_begin = lo;
        param->total_inst_end = hi;
      }
    }
  }
  begins_at_first_inst = param->total_inst_begin == 0;
  return qxrtSuccess;
}

// Used when running mid-instruction is allowed. For each work entry in the range, it visits the
// entry's index, then its earlier related members, then its later ones. A group is visited once
// for each of its entries in the range, so visit must tolerate repeats. Returns are always
// skipped, and nops are skipped except when duplicating.
enumqxrtError RangeWork::ForEachGroupMember(const std::function<void(uint32_t)>& visit) {
  const uint32_t b = config->param.total_inst_begin;
  const uint32_t e = config->param.total_inst_end;
  const auto visit_checked = [&](const qxrt_inst_info_t* member) {
    if (member->index >= total_inst_num) return false;
    visit(member->index);
    return true;
  };
  for (uint32_t i = b; i < e && i < total_inst_num; ++i) {
    qxrt_inst_info_t* entry = &list1[i];
    if (entry->is_ret != 0 || !IsWork(*entry)) continue;
    if (op != RangeOp::kDuplicate && entry->is_nop != 0) continue;
    bool inside = visit_checked(entry);
    for (qxrt_inst_info_t* p = DebugSlot(&qxrt_debug_t::GetPrevRelatedInstInfo)(entry);
         inside && p != nullptr; p = DebugSlot(&qxrt_debug_t::GetPrevRelatedInstInfo)(p)) {
      inside = visit_checked(p);
    }
    for (qxrt_inst_info_t* n = DebugSlot(&qxrt_debug_t::GetNextRelatedInstInfo)(entry);
         inside && n != nullptr; n = DebugSlot(&qxrt_debug_t::GetNextRelatedInstInfo)(n)) {
      inside = visit_checked(n);
    }
    // A list whose links leave the stream is refused.
    if (!inside) return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

// Gives the result its own copy of the fc_num funccalls, so rewriting addresses leaves the
// caller's array alone. Virtual funccalls take precedence, physical ones arrive as a 64-bit
// address, and with neither the call is refused.
enumqxrtError RangeWork::CopyFunccalls() {
  const qxrt_shrink_fc_inst_param_t& param = config->param;
  const size_t n = param.fc_num;
  if (param.funccalls != nullptr) {
    funccalls = static_cast<qxrt_funccall_t*>(qxrtInternalHookMalloc(n * sizeof(qxrt_funccall_t)));
    if (funccalls == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    memcpy(funccalls, param.funccalls, n * sizeof(qxrt_funccall_t));
    return qxrtSuccess;
  }
  if (param.physical_funccalls == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  physical_funccalls = static_cast<qxrt_physical_funccall_t*>(
      qxrtInternalHookMalloc(n * sizeof(qxrt_physical_funccall_t)));
  if (physical_funccalls == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  memcpy(physical_funccalls,
         reinterpret_cast<const void*>(static_cast<uintptr_t>(param.physical_funccalls)),
         n * sizeof(qxrt_physical_funccall_t));
  return qxrtSuccess;
}

// Puts the new stream on the device and decodes it into list2. list1 describes the input and is
// released here, so every later step reads list2.
enumqxrtError RangeWork::Upload(uint32_t new_bytes) {
  QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(
      reinterpret_cast<void*>(static_cast<uintptr_t>(insts_opu_addr)), insts_cpu, new_bytes));
  qxrtInternalHookFree(list1);
  list1 = nullptr;
  QXRT_RETURN_IF_ERROR(
      AsStatus(DebugSlot(&qxrt_debug_t::GetInstInfo)(&list2, insts_cpu, new_bytes, march)));
  return qxrtSuccess;
}

// Points each funccall copy at its slice of the new stream, starting at end - count; with end 30
// and count 10, the slice begins 20 instructions past the buffer start. When a slice keeps no
// loadpym or fetchimg instruction, its funccall loses its resizer and pyramid input.
enumqxrtError RangeWork::RewriteCopies(uint32_t new_bytes) {
  const uint32_t fc_num = config->param.fc_num;
  uint64_t physical_base = 0;
  if (physical_funccalls != nullptr) {
    physical_base =
        opu_mem_phyaddr(reinterpret_cast<const void*>(static_cast<uintptr_t>(insts_opu_addr)));
    // Physical descriptors need the whole stream below 2^32. Base 0xFFFFF000 with 0x2000 bytes
    // ends at 0x100001000 and is refused; a zero base is refused too.
    if (physical_base == 0 || physical_base + new_bytes > (uint64_t{1} << 32)) {
      return QXRT_REPORT(qxrtErrorInvalidAddress);
    }
  }
  for (uint32_t f = 0; f < fc_num; ++f) {
    const uint32_t end = fc_inst_ends[f];
    const uint32_t start = end - fc_inst_nums[f];
    bool has_load = false;
    for (uint32_t i = start; i < end && !has_load; ++i) {
      has_load = list2[i].is_loadpym_or_fetchimg != 0;
    }
    if (physical_funccalls != nullptr) {
      qxrt_fc_desc_t desc = {};
      QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::ConvertPhysicalFunccallToFcDesc)(
          &desc, &physical_funccalls[f], march)));
      desc.resizer_bypass = 1;
      const bool had_input = desc.y_address != 0;
      desc.instruction_address = physical_base + uint64_t{start} * kInstBytes;
      // Only Duplicate changes how many instructions a funccall runs; Shrink and Noptify keep each
      // length.
      if (op == RangeOp::kDuplicate) desc.instruction_length = fc_inst_nums[f];
      if (had_input && !has_load) {
        desc.y_address = 0;
        desc.uv_address = 0;
        QXRT_LOG_INFO(1,
                      "Disable funccall %u resizer and pyramid because loadpym or fetchimg inst "
                      "is removed\n",
                      f);
      }
      QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::ConvertFcDescToPhysicalFunccall)(
          &physical_funccalls[f], &desc)));
      continue;
    }
    qxrt_funccall_t* copy = &funccalls[f];
    copy->inst_addr = insts_opu_addr + uint64_t{start} * kInstBytes;
    if (op == RangeOp::kDuplicate) copy->inst_num = fc_inst_nums[f];
    // For virtual funccalls, resizer and pyramid are disabled only by Shrink on Q5 or Q5A, and
    // only when a resizer input is set.
    if (op == RangeOp::kShrink && (copy->march == QXRT_MARCH_Q5 || copy->march == QXRT_MARCH_Q5A) &&
        copy->q5.resizer.y_addr != 0 && !has_load) {
      QXRT_LOG_INFO(1,
                    "Disable funccall %u resizer and pyramid because loadpym or fetchimg inst "
                    "is removed\n",
                    f);
      uint8_t was_enabled = 0;
      QXRT_RETURN_IF_ERROR(AsStatus(
          DebugSlot(&qxrt_debug_t::DisableFunccallResizerAndPyramid)(copy, &was_enabled, march)));
    }
  }
  return qxrtSuccess;
}

// Builds the result in a local and assigns it in one step, so result is written only on success.
// The buffer and funccall fields are then cleared, so the destructor leaves them to the owner of
// the result, who releases them with ReleaseShrinkFcInstResult.
void RangeWork::Complete(const qxrt_shrink_fc_inst_range_t& range, uint32_t new_count) {
  qxrt_shrink_fc_inst_result_t out = {};
  out.range_split = range_split;
  out.begins_at_first_inst = begins_at_first_inst;
  out.valid = 1;
  out.insts_opu_addr = insts_opu_addr;
  out.insts_cpu = insts_cpu;
  out.total_inst_num = new_count;
  out.range = range;
  out.funccalls = funccalls;
  out.physical_funccalls = physical_funccalls;
  memcpy(&out.march, &config->param.march, 8);
  *result = out;
  insts_opu_addr = 0;
  insts_cpu = nullptr;
  funccalls = nullptr;
  physical_funccalls = nullptr;
}

// Reads the leading sizeof(range) bytes of the parameter as a range, so the range type's fields
// must match the parameter's first fields in order.
qxrt_shrink_fc_inst_range_t RangeWork::ParamRange() const {
  qxrt_shrink_fc_inst_range_t range;
  memcpy(&range, &config->param, sizeof(range));
  return range;
}

namespace {

// Shrink and Noptify: every stream keeps its length and position.
enumqxrtError RunInPlace(RangeWork* w) {
  const bool shrink = w->op == RangeOp::kShrink;
  const bool allow = w->config->allow_in_the_middle_of_running_inst != 0;
  QXRT_RETURN_IF_ERROR(w->Prepare());
  QXRT_RETURN_IF_ERROR(w->AllocateBuffer(w->total_inst_num));
  const auto write_nop = [&](uint32_t i) {
    return AsStatus(DebugSlot(&qxrt_debug_t::InitNopInst)(w->CpuInst(i), w->march));
  };
  // Shrink starts from a stream of nops and copies back only what it keeps. A flag marks each
  // position whose input already is that nop, since keeping or dropping it gives the same
  // instruction. Noptify starts from the input and turns the range into nops.
  if (shrink) {
    for (uint32_t i = 0; i < w->total_inst_num; ++i) {
      QXRT_RETURN_IF_ERROR(write_nop(i));
      w->flags[i] = memcmp(w->CpuInst(i), w->InputInst(i), kInstBytes) == 0;
    }
  } else {
    memcpy(w->insts_cpu, w->inputs, w->bytes);
  }
  // Returns are checked before the range is extended; for Shrink they are also kept, whatever the
  // range.
  QXRT_RETURN_IF_ERROR(w->CheckReturns(shrink));
  QXRT_RETURN_IF_ERROR(w->ExtendRange());

  qxrt_shrink_fc_inst_param_t* param = &w->config->param;
  const uint32_t b = param->total_inst_begin;
  const uint32_t e = param->total_inst_end;
  // What the range does to instruction i: Shrink keeps it, Noptify makes it
  // a nop.
  const auto apply = [&](uint32_t i) -> enumqxrtError {
    if (!shrink) return write_nop(i);
    memcpy(w->CpuInst(i), w->InputInst(i), kInstBytes);
    w->flags[i] = 1;
    return qxrtSuccess;
  };
  enumqxrtError status = qxrtSuccess;
  // Without allow, every index of the range is applied. With allow, the related members of each
  // work entry in the range are applied, and these can lie outside it.
  if (!allow) {
    for (uint32_t i = b; i < e && status == qxrtSuccess; ++i) status = apply(i);
  } else {
    // After the first failed apply, the walk goes on but applies nothing more; the walk's own
    // error counts only when every apply succeeded.
    const enumqxrtError walked = w->ForEachGroupMember([&](uint32_t i) {
      if (status == qxrtSuccess) status = apply(i);
    });
    if (status == qxrtSuccess) status = walked;
  }
  if (status != qxrtSuccess) return QXRT_REPORT(status);

  if (shrink) {
    // Widen the reported range over positions whose instruction is unchanged.
    const uint32_t n = w->total_inst_num;
    // The begin moves back over the unbroken run of unchanged positions ending at begin, to the
    // lowest one that is not a return. Example: with begin 5, positions 3 to 5 unchanged, 2
    // changed and 3 a return, begin becomes 4. The begin < n test keeps flags[begin] in range.
    if (param->total_inst_begin < n) {
      bool found = false;
      uint32_t candidate = 0;
      for (uint32_t j = param->total_inst_begin + 1; j-- > 0 && w->flags[j] != 0;) {
        if (w->list1[j].is_ret == 0) {
          candidate = j;
          found = true;
        }
      }
      if (found) param->total_inst_begin = candidate;
    }
    // The end moves forward over unchanged positions: with end 8, positions 8 and 9 unchanged and
    // 10 changed, the end becomes 10.
    uint32_t j = param->total_inst_end;
    while (j < n && w->flags[j] != 0) ++j;
    param->total_inst_end = j;
    QXRT_RETURN_IF_ERROR(w->Normalise());
  }

  QXRT_RETURN_IF_ERROR(w->CopyFunccalls());
  // In-place work keeps every length, so the full byte count is uploaded and rewritten, and the
  // result holds as many instructions as the input.
  QXRT_RETURN_IF_ERROR(w->Upload(w->bytes));
  QXRT_RETURN_IF_ERROR(w->RewriteCopies(w->bytes));
  w->Complete(w->ParamRange(), w->total_inst_num);
  return qxrtSuccess;
}

}  // namespace

// The work lives on this frame, so its destructor frees whatever the chosen runner has not handed
// to the result, on every return.
enumqxrtError RunRangeTool(RangeOp op, qxrt_shrink_fc_inst_result_t* result,
                           qxrt_shrink_fc_inst_config_t* config) {
  RangeWork work;
  work.op = op;
  work.result = result;
  work.config = config;
  if (op == RangeOp::kDuplicate)
    QXRT_RETURN_IF_ERROR(RunDuplicate(&work));
  else
    QXRT_RETURN_IF_ERROR(RunInPlace(&work));
  return qxrtSuccess;
}

}  // namespace debug
}  // namespace qxrt

using qxrt::debug::AsStatus;
using qxrt::debug::DebugSlot;
using qxrt::debug::RangeOp;
using qxrt::debug::RunRangeTool;

extern "C" {

int ShrinkFunccallInsts(qxrt_shrink_fc_inst_result_t* result,
                        qxrt_shrink_fc_inst_config_t* config) {
  QXRT_RETURN_IF_ERROR(RunRangeTool(RangeOp::kShrink, result, config));
  return qxrtSuccess;
}

int NoptifyFunccallInsts(qxrt_shrink_fc_inst_result_t* result,
                         qxrt_shrink_fc_inst_config_t* config) {
  QXRT_RETURN_IF_ERROR(RunRangeTool(RangeOp::kNoptify, result, config));
  return qxrtSuccess;
}

// Frees the result's buffers and funccall copies, then nulls the fields so the result no longer
// points at released memory. A null result is refused.
int ReleaseShrinkFcInstResult(qxrt_shrink_fc_inst_result_t* result) {
  if (result == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt::debug::ReleaseBuffer(result->insts_opu_addr, result->insts_cpu);
  result->insts_cpu = nullptr;
  result->insts_opu_addr = 0;
  qxrtInternalHookFree(result->physical_funccalls);
  result->physical_funccalls = nullptr;
  qxrtInternalHookFree(result->funccalls);
  result->funccalls = nullptr;
  return qxrtSuccess;
}

// Builds a loop that repeats one instruction together with its related group. A Shrink request
// over [inst_index, inst_index + 1), with running mid-instruction allowed, keeps only that group.
// The shrunken stream is trimmed, repeated repeat times and put on the device. On success the
// caller owns loop and loop_opu.
int RepeatFunccallInst(qxrt_funccall_t* out_funccall, void** out_insts,
                       const qxrt_funccall_t* funccall, uint32_t inst_index, uint32_t repeat) {
  if (out_funccall == nullptr || out_insts == nullptr || funccall == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // UINT32_MAX is refused because the range end inst_index + 1 would wrap to 0.
  if (inst_index == UINT32_MAX) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_shrink_fc_inst_config_t request = {};
  request.allow_in_the_middle_of_running_inst = 1;
  request.param.fc_num = 1;
  request.param.use_total_inst_range = 1;
  request.param.total_inst_begin = inst_index;
  request.param.total_inst_end = inst_index + 1;
  request.param.funccalls = const_cast<qxrt_funccall_t*>(funccall);
  request.param.march = funccall->march;
  qxrt_shrink_fc_inst_result_t result = {};

  void* body = nullptr;
  uint32_t n = 0;
  void* loop = nullptr;
  void* loop_opu = nullptr;
  enumqxrtError status = AsStatus(DebugSlot(&qxrt_debug_t::ShrinkFunccallInsts)(&result, &request));
  if (status == qxrtSuccess) {
    // n first receives the trimmed body's instruction count; RepeatInsts then replaces it with the
    // loop's count.
    status = AsStatus(DebugSlot(&qxrt_debug_t::TrimInsts)(
        &body, &n, result.insts_cpu, result.total_inst_num, request.param.march));
  }
  if (status == qxrtSuccess) {
    status = AsStatus(
        DebugSlot(&qxrt_debug_t::RepeatInsts)(&loop, &n, body, n, repeat, request.param.march));
  }
  if (body != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(body);
  if (status == qxrtSuccess) {
    status = DebugSlot(&qxrt_debug_t::qxrtInternalGetOpuStagingBuffer)(
        &loop_opu, n * qxrt::debug::kInstBytes, 0, QXRT_POOL_NONE, loop);
  }
  if (status == qxrtSuccess && loop_opu != loop) {
    // A board without unified addressing hands out unfilled device memory.
    status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(loop_opu, loop,
                                                                n * qxrt::debug::kInstBytes);
  }
  // The shrink result is released on every path, and its error is reported only when nothing
  // failed before.
  const enumqxrtError released =
      AsStatus(DebugSlot(&qxrt_debug_t::ReleaseShrinkFcInstResult)(&result));
  if (status == qxrtSuccess) status = released;
  // On failure, the loop and its device buffer are freed and the outputs stay unwritten.
  if (status != qxrtSuccess) {
    if (loop_opu != nullptr)
      DebugSlot (&qxrt_debug_t::qxrtInternalReleaseOpuStagingBuffer)(loop_opu);
    if (loop != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(loop);
    return QXRT_REPORT(status);
  }
  qxrt_funccall_t copy = *funccall;
  copy.inst_num = n;
  copy.inst_addr = reinterpret_cast<uintptr_t>(loop_opu);
  *out_funccall = copy;
  *out_insts = loop;
  return qxrtSuccess;
}

}  // extern "C"
