// Instruction-stream primitives of the debug table: nop and return writers,
// stream checks, repetition, trimming and padding, work-instruction lists,
// funccall descriptions and funccall-array duplication.
#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/stream_tools.h"
#include "isa/inst_stream.h"

namespace {

using qxrt::debug::AsStatus;
using qxrt::debug::DebugSlot;
using qxrt::debug::InstBytes;
using qxrt::debug::kInstBytes;

// DisableFunccallResizerAndPyramid clears the resizer block with one memset of its whole size;
// this pins that size at the 48 bytes the disable test compares after the clear.
static_assert(sizeof(qxrt_resizer_config_t) == 48, "the resizer block is cleared whole");

// Only Q5 and Q5A carry the q5 register and resizer fields, so the funccall conversions and the
// resizer clear accept just these two marches.
bool IsQ5Family(uint32_t march) { return march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A; }

// Reads the whole instruction at a position; its byte offset is index times kInstBytes.
uint64_t Word(const void* insts, uint64_t index) {
  return qxrt::isa::LoadWord(static_cast<const uint8_t*>(insts) + index * kInstBytes);
}

uint8_t* InstAt(void* insts, uint64_t index) {
  return static_cast<uint8_t*>(insts) + index * kInstBytes;
}

// One instruction of the march written through slot 11 or 12 into a
// zero-filled template from the calloc hook (released by the destructor).
class InstTemplate {
 public:
  // Frees the template on every return path of its callers, including the early returns when Make
  // fails.
  ~InstTemplate() { qxrtInternalHookFree(word_); }

  // Allocates one zero-filled instruction and lets the slot writer fill it, so an unsupported
  // march fails here with the writer's status.
  enumqxrtError Make(int (*writer)(void*, uint32_t), uint32_t march) {
    word_ = qxrtInternalHookCalloc(1, kInstBytes);
    if (word_ == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    QXRT_RETURN_IF_ERROR(AsStatus(writer(word_, march)));
    return qxrtSuccess;
  }
  // Meaningful only after Make succeeded; callers compare stream words against it to spot nop and
  // ret instructions.
  uint64_t word() const { return Word(word_, 0); }

 private:
  void* word_ = nullptr;
};

// A new output stream of count instructions (accelerator-visible CPU memory),
// released unless handed over.
class NewStream {
 public:
  // Frees the stream on every error return; after HandOver data_ is null and nothing is freed.
  ~NewStream() {
    if (data_ != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalOpuCpuMemFree)(data_);
  }
  // InstBytes refuses counts whose byte size exceeds 32 bits, which also guarantees that the
  // narrowing into count_ below keeps the value.
  enumqxrtError Allocate(uint64_t count) {
    uint32_t bytes = 0;
    QXRT_RETURN_IF_ERROR(InstBytes(count, &bytes));
    QXRT_RETURN_IF_ERROR(qxrt_opu_cpumem_alloc_wrapper(&data_, bytes, 0, QXRT_POOL_NONE));
    count_ = static_cast<uint32_t>(count);
    return qxrtSuccess;
  }
  void* data() const { return data_; }
  uint32_t count() const { return count_; }
  // Passes ownership of the buffer to the caller; the tests release it with
  // qxrtInternalOpuCpuMemFree. Call it only once the stream is fully written.
  void HandOver(void** out, uint32_t* out_count) {
    *out = data_;
    *out_count = count_;
    data_ = nullptr;
  }

 private:
  void* data_ = nullptr;
  uint32_t count_ = 0;
};

// Writes one nop through the debug table slot and turns the slot's int status into an error code
// for the return-if-error macro.
enumqxrtError WriteNop(void* inst, uint32_t march) {
  QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::InitNopInst)(inst, march)));
  return qxrtSuccess;
}

enumqxrtError WriteRet(void* inst, uint32_t march) {
  QXRT_RETURN_IF_ERROR(AsStatus(DebugSlot(&qxrt_debug_t::InitRetInst)(inst, march)));
  return qxrtSuccess;
}

// Shared precondition of the three stream tools: a non-null, non-empty source whose last word
// equals the march's ret. Once it passes, count - 1 cannot underflow.
enumqxrtError CheckSource(const void* insts, uint32_t count, uint32_t march) {
  QXRT_RETURN_IF_ERROR(
      AsStatus(DebugSlot(&qxrt_debug_t::CheckLastInstReturn)(insts, count, march)));
  return qxrtSuccess;
}

}  // namespace

namespace qxrt {
namespace debug {

// The limit test uses division, so it cannot wrap. Only counts whose byte size fits in 32 bits
// reach the cast, so the narrowing never truncates.
enumqxrtError InstBytes(uint64_t count, uint32_t* bytes) {
  const uint64_t total = count * kInstBytes;
  if (count > UINT32_MAX / kInstBytes) return QXRT_REPORT(qxrtErrorNumericOverflow);
  *bytes = static_cast<uint32_t>(total);
  return qxrtSuccess;
}

}  // namespace debug
}  // namespace qxrt

extern "C" {

uint32_t qxrtInternalSaturatingAddU32(uint32_t a, uint32_t b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than a: 0xFFFFFFF0 + 0x20 gives 0x10, so
  // the result saturates to UINT32_MAX.
  const uint32_t sum = a + b;
  return sum < a ? UINT32_MAX : sum;
}

int qxrtInternalNotImplementedStub(void) { return qxrtErrorFunctionNotImplemented; }

// Writes a single nop word for Q5 or Q5A. For any other march, R31 included, nothing is written
// and qxrtErrorFunctionNotImplemented is reported.
int InitNopInst(void* inst, uint32_t march) {
  if (march == QXRT_MARCH_Q5)
    QXRT_RETURN_IF_ERROR(qxrtInternalQ5InitNopInst(inst));
  else if (march == QXRT_MARCH_Q5A)
    QXRT_RETURN_IF_ERROR(qxrtInternalQ5AInitNopInst(inst));
  else
    return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  return qxrtSuccess;
}

int InitRetInst(void* inst, uint32_t march) {
  if (march == QXRT_MARCH_Q5)
    QXRT_RETURN_IF_ERROR(qxrtInternalQ5InitRetInst(inst));
  else if (march == QXRT_MARCH_Q5A)
    QXRT_RETURN_IF_ERROR(qxrtInternalQ5AInitRetInst(inst));
  else
    return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  return qxrtSuccess;
}

int ConvertFunccallToFcDesc(qxrt_fc_desc_t* desc, const qxrt_funccall_t* fc) {
  if (desc == nullptr || fc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Descriptions built here describe virtual addresses; ConvertFcDescToFunccall refuses any
  // description with either physical flag set.
  desc->inst_addr_is_physical = 0;
  desc->regs_are_physical = 0;
  desc->march = fc->march;
  desc->instruction_address = fc->inst_addr;
  desc->instruction_length = fc->inst_num;
  desc->interrupt_number = fc->interrupt_num;
  // The common fields above are already written when an unsupported march is refused, so the
  // caller sees a partly filled description in which version and the q5 fields keep their old
  // values.
  if (!IsQ5Family(fc->march)) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  // Only the first six registers are copied; later entries of desc->reg keep whatever they held.
  for (int k = 0; k < 6; ++k) desc->reg[k] = fc->q5.reg[k];
  desc->version = 1;
  desc->y_address = fc->q5.resizer.y_addr;
  desc->uv_address = fc->q5.resizer.uv_addr;
  // The flags come from the addresses: y_addr 0x5000 gives resizer_bypass 0 and uv_addr 0x6000
  // gives uv_enable 1, while a zero address sets bypass or clears uv_enable.
  desc->resizer_bypass = fc->q5.resizer.y_addr == 0;
  desc->uv_enable = fc->q5.resizer.uv_addr != 0;
  return qxrtSuccess;
}

int ConvertFcDescToFunccall(qxrt_funccall_t* fc, const qxrt_fc_desc_t* desc) {
  if (fc == nullptr || desc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Refused before any field of fc is written, so a rejected description leaves the funccall
  // untouched.
  if (desc->inst_addr_is_physical != 0 || desc->regs_are_physical != 0) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  fc->march = desc->march;
  fc->inst_addr = desc->instruction_address;
  fc->inst_num = desc->instruction_length;
  fc->interrupt_num = desc->interrupt_number;
  // As in the forward conversion, the common fields are written before an unsupported march is
  // refused.
  if (!IsQ5Family(desc->march)) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  for (int k = 0; k < 6; ++k) fc->q5.reg[k] = desc->reg[k];
  // Reverses the flag derivation: a disabled uv or a bypassed resizer turns back into a zero
  // address, so a funccall survives the round trip unchanged.
  fc->q5.resizer.uv_addr = desc->uv_enable != 0 ? desc->uv_address : 0;
  fc->q5.resizer.y_addr = desc->resizer_bypass != 0 ? 0 : desc->y_address;
  return qxrtSuccess;
}

int DisableFunccallResizerAndPyramid(qxrt_funccall_t* fc, uint8_t* was_enabled, uint32_t march) {
  if (fc == nullptr || was_enabled == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // R31 is checked before the family test, so it reports not-implemented rather than a developer
  // error.
  if (march == QXRT_MARCH_R31) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  if (!IsQ5Family(march)) return QXRT_REPORT(qxrtErrorForDeveloper);
  *was_enabled = fc->q5.resizer.y_addr != 0;
  // Zeroes every byte of the resizer block, uv_addr included; the registers outside it are not
  // touched.
  memset(&fc->q5.resizer, 0, sizeof(fc->q5.resizer));
  return qxrtSuccess;
}

int CheckLastInstReturn(const void* insts, uint32_t count, uint32_t march) {
  if (count == 0 || insts == nullptr) {
    QXRT_LOG_ERROR("No inst provided\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  InstTemplate ret;
  // The ret is built for the given march, so an unsupported march fails here before any
  // comparison.
  QXRT_RETURN_IF_ERROR(ret.Make(DebugSlot(&qxrt_debug_t::InitRetInst), march));
  if (Word(insts, count - 1) != ret.word()) {
    QXRT_LOG_ERROR("The last inst is not ret\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

// Copies the body (all but the final ret) repeat + 1 times, then ends with ret, putting one nop
// before it when that keeps the total even. With body A B C and repeat 1, product 6 is even, so
// the result is A B C A B C nop ret, 8 words.
int RepeatInsts(void** out, uint32_t* out_count, const void* insts, uint32_t count, uint32_t repeat,
                uint32_t march) {
  QXRT_RETURN_IF_ERROR(CheckSource(insts, count, march));
  if (out == nullptr || out_count == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint64_t body = count - 1;
  // Computed in 64 bits so repeat + 1 cannot wrap; a two-word body with repeat 0xFFFFFFFF gives
  // 2^33 and is refused below.
  const uint64_t product = (uint64_t{repeat} + 1) * body;
  const bool pad = product % 2 == 0;
  // An even product gets nop plus ret and an odd one just ret, so new_count is always even; a
  // source that is only a ret gives nop ret.
  const uint64_t new_count = product + (pad ? 2 : 1);
  if (new_count > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
  NewStream stream;
  QXRT_RETURN_IF_ERROR(stream.Allocate(new_count));
  const size_t body_bytes = static_cast<size_t>(body) * kInstBytes;
  // The body_bytes test skips the copies when the source holds only a ret, leaving the stream to
  // the nop and ret writes.
  for (uint64_t r = 0; r <= repeat && body_bytes != 0; ++r) {
    memcpy(InstAt(stream.data(), r * body), insts, body_bytes);
  }
  if (pad) QXRT_RETURN_IF_ERROR(WriteNop(InstAt(stream.data(), new_count - 2), march));
  QXRT_RETURN_IF_ERROR(WriteRet(InstAt(stream.data(), new_count - 1), march));
  stream.HandOver(out, out_count);
  return qxrtSuccess;
}

// Drops leading and trailing nop and ret words and keeps everything between them, interior nops
// included. The tail is then rebuilt as in RepeatInsts, so the length is even.
int TrimInsts(void** out, uint32_t* out_count, const void* insts, uint32_t count, uint32_t march) {
  QXRT_RETURN_IF_ERROR(CheckSource(insts, count, march));
  if (out == nullptr || out_count == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  InstTemplate nop;
  InstTemplate ret;
  QXRT_RETURN_IF_ERROR(nop.Make(DebugSlot(&qxrt_debug_t::InitNopInst), march));
  QXRT_RETURN_IF_ERROR(ret.Make(DebugSlot(&qxrt_debug_t::InitRetInst), march));
  const auto is_filler = [&](uint32_t i) {
    const uint64_t word = Word(insts, i);
    return word == nop.word() || word == ret.word();
  };
  // The starting values make a filler-only stream of two or more words end with first greater than
  // last. A lone ret gives first equal to last, so that ret is kept as a one-word body and the
  // result is ret ret.
  uint32_t first = count - 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (!is_filler(i)) {
      first = i;
      break;
    }
  }
  uint32_t last = 0;
  // The post-decrement in the condition walks from count - 1 down to 0 without an unsigned wrap.
  for (uint32_t i = count; i-- > 0;) {
    if (!is_filler(i)) {
      last = i;
      break;
    }
  }
  NewStream stream;
  if (first > last) {
    QXRT_RETURN_IF_ERROR(stream.Allocate(2));
    QXRT_RETURN_IF_ERROR(WriteNop(InstAt(stream.data(), 0), march));
    QXRT_RETURN_IF_ERROR(WriteRet(InstAt(stream.data(), 1), march));
  } else {
    // nop nop A B nop ret gives first 2 and last 3; body 2 is even, so the output is A B nop ret.
    const uint64_t body = uint64_t{last} - first + 1;
    const bool pad = body % 2 == 0;
    const uint64_t new_count = body + (pad ? 2 : 1);
    QXRT_RETURN_IF_ERROR(stream.Allocate(new_count));
    memcpy(stream.data(), InstAt(const_cast<void*>(insts), first),
           static_cast<size_t>(body) * kInstBytes);
    if (pad) QXRT_RETURN_IF_ERROR(WriteNop(InstAt(stream.data(), new_count - 2), march));
    QXRT_RETURN_IF_ERROR(WriteRet(InstAt(stream.data(), new_count - 1), march));
  }
  stream.HandOver(out, out_count);
  return qxrtSuccess;
}

// Fills indices with the index field of each instruction that the march's instruction info marks
// as sync or async and as neither nop nor ret. On any failure after the null check the array is
// destroyed, even if the caller created it.
int GetWorkInstIndices(qxrt_dyn_array_t* indices, const void* insts, uint32_t count,
                       uint32_t march) {
  if (indices == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const auto destroy = [&](enumqxrtError status) {
    DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(indices);
    return QXRT_REPORT(status);
  };
  uint32_t bytes = 0;
  enumqxrtError status =
      InstBytes(uint64_t{count} * (qxrt::debug::InstSizeOf(march) / kInstBytes), &bytes);
  if (status != qxrtSuccess) return destroy(status);
  qxrt_inst_info_t* list = nullptr;
  status = AsStatus(DebugSlot(&qxrt_debug_t::GetInstInfo)(&list, insts, bytes, march));
  if (status != qxrtSuccess) return destroy(status);
  const uint32_t entries = bytes / kInstBytes;
  const auto is_work = [&](const qxrt_inst_info_t& e) {
    return (e.is_sync != 0 || e.is_async != 0) && e.is_nop == 0 && e.is_ret == 0;
  };
  uint32_t work = 0;
  // Counting first lets the array be created with exactly the capacity the pushes below need.
  for (uint32_t i = 0; i < entries; ++i) work += is_work(list[i]) ? 1 : 0;
  status = qxrtInternalDynArrayCreate(indices, sizeof(uint32_t), work);
  for (uint32_t i = 0; i < entries && status == qxrtSuccess; ++i) {
    // The stored value is the entry's own index field, not the loop position.
    if (is_work(list[i])) status = qxrtInternalDynArrayPushBack(indices, &list[i].index);
  }
  // The info list is freed on success and failure alike, before the array is destroyed.
  qxrtInternalHookFree(list);
  if (status != qxrtSuccess) return destroy(status);
  return qxrtSuccess;
}

// Lays out head_nops nops, the source body, tail_nops nops and the source's final ret, adding one
// more tail nop when the total is odd. A B ret with no padding has 3 words, so one nop is added: A
// B nop ret.
int PadInstsWithNop(void** out, uint32_t* out_count, const void* insts, uint32_t count,
                    uint32_t march, uint32_t head_nops, uint32_t tail_nops) {
  QXRT_RETURN_IF_ERROR(CheckSource(insts, count, march));
  if (out == nullptr || out_count == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  uint64_t tail = tail_nops;
  uint64_t new_count = uint64_t{head_nops} + tail + count;
  if (new_count % 2 != 0) {
    ++tail;
    ++new_count;
  }
  if (new_count > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
  NewStream stream;
  QXRT_RETURN_IF_ERROR(stream.Allocate(new_count));
  // count is at least 1 here, so count - 1 never wraps; the body lands right after the head nops.
  memcpy(InstAt(stream.data(), head_nops), insts, size_t{count - 1} * kInstBytes);
  // The last word is copied from the source, which CheckSource has proven to be a ret.
  memcpy(InstAt(stream.data(), new_count - 1), InstAt(const_cast<void*>(insts), count - 1),
         kInstBytes);
  for (uint64_t i = 0; i < head_nops; ++i) {
    QXRT_RETURN_IF_ERROR(WriteNop(InstAt(stream.data(), i), march));
  }
  for (uint64_t k = 0; k < tail; ++k) {
    // Tail nops fill backward from just before the ret. tail equals the gap between the body's end
    // and the ret, so together the loops write every word.
    QXRT_RETURN_IF_ERROR(WriteNop(InstAt(stream.data(), new_count - 2 - k), march));
  }
  stream.HandOver(out, out_count);
  return qxrtSuccess;
}

// Places times copies of the funccall array back to back. It clears interrupt_num on the last
// funccall of every copy but the final one, so only the end of the whole run keeps an interrupt:
// interrupt numbers 5, 7 duplicated three times become 5, 0, 5, 0, 5, 7.
int DuplicateFunccalls(qxrt_funccall_t** out, uint32_t* out_count, const qxrt_funccall_t* funccalls,
                       uint32_t orig_num, uint32_t times) {
  // times is checked before orig_num, so a call with both zero logs only the times message.
  if (times == 0) {
    QXRT_LOG_ERROR("Calling %s with times == 0!?\n", "DuplicateFunccalls");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (orig_num == 0) {
    QXRT_LOG_ERROR("Calling %s with orig_num == 0!?\n", "DuplicateFunccalls");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (out == nullptr || out_count == nullptr || funccalls == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  const uint64_t total = uint64_t{orig_num} * times;
  // total must fit both the 32-bit count written to out_count and the byte size passed to the
  // allocator.
  if (total > UINT32_MAX || total > SIZE_MAX / sizeof(qxrt_funccall_t)) {
    return QXRT_REPORT(qxrtErrorNumericOverflow);
  }
  auto* copies = static_cast<qxrt_funccall_t*>(
      qxrtInternalHookMalloc(static_cast<size_t>(total) * sizeof(qxrt_funccall_t)));
  if (copies == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  for (uint32_t t = 0; t < times; ++t) {
    qxrt_funccall_t* copy = copies + uint64_t{t} * orig_num;
    memcpy(copy, funccalls, size_t{orig_num} * sizeof(qxrt_funccall_t));
    // With times 1 this never runs, so the single copy matches the source byte for byte.
    if (t + 1 < times) copy[orig_num - 1].interrupt_num = 0;
  }
  *out = copies;
  *out_count = static_cast<uint32_t>(total);
  return qxrtSuccess;
}

}  // extern "C"
