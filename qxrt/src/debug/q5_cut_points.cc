/*
 * Finds the indices in a first-march instruction stream at which no asynchronous instruction is
 * still outstanding, and uses them to rewrite a funccall so it begins later or stops at a point
 * and dumps SRAM. ListCutPoints scans the words, tracks which async opcodes have started but not
 * yet been named by a check instruction, and records the index after each safe point. A rewrite
 * stages the device stream into CPU memory with StagedStream, confirms with FindCutPoint that the
 * requested index is listed, overwrites instructions with nops and copies the stream back in
 * place. The dump path also builds a small stream in new device memory and returns it as one extra
 * funccall, whose register 0 points just past the outputs in the combined output region.
 */
#include "debug/q5_cut_points.h"

#include <string.h>

#include <initializer_list>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/hook_array.h"
#include "debug/inst_fields.h"
#include "isa/codec_q5.h"
#include "isa/inst_stream.h"
#include "isa/inst_word.h"
#include "ri/ri_record.h"

namespace {

using qxrt::debug::DebugSlot;
using qxrt::debug::HookArray;
namespace dbg = qxrt::debug;

// Size of the running table, which is indexed by opcode; opcodes above 41 are rejected before they
// are ever used as an index.
constexpr uint32_t kOpcodeCount = 256;
constexpr uint32_t kFuncallKind = 2;
constexpr uint32_t kSramDumpAllocFlags = 0x10000;
constexpr uint32_t kSramDumpStoreStep = 20;  // opcode-34 field 2 of half k: k x 20

// Opcodes the first march does not have.
bool IsInvalidOpcode(uint32_t opcode) {
  // The valid first-march opcodes are 0 to 11, 32 to 38, 40 and 41.
  return opcode > 41 || (opcode >= 12 && opcode <= 31) || opcode == 39;
}

// Appends the cut points of the stream to list (which holds 0 already).
enumqxrtError ListCutPoints(qxrt_dyn_array_t* list, const unsigned char* insts, uint32_t count,
                            const char* function) {
  // running[op] is true from an async instruction of op until a check instruction names op, and
  // running_count counts the true entries.
  bool running[kOpcodeCount] = {};
  uint32_t running_count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* raw = insts + size_t{i} * qxrt::isa::kInstWordBytes;
    const uint32_t opcode = qxrt::isa::Q5Opcode(qxrt::isa::LoadWord(raw));
    // A cut point is recorded as the index after the current instruction, so the list holds start
    // positions. Each instruction pushes at most once and after keeps rising, so the list is
    // strictly ascending, which FindCutPoint relies on.
    const uint32_t after = i + 1;
    if (IsInvalidOpcode(opcode)) {
      qxrtInternalLogError(__LINE__, function, "Invalid opcode %d\n", static_cast<int>(opcode));
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    if (opcode == dbg::kOpCheck) {
      qxrt_inst_object_t check;
      const enumqxrtError status = qxrtInternalQ5DecodeInstOp8(&check, raw);
      if (status != qxrtSuccess) return QXRT_REPORT(status);
      const qxrt::isa::InstLayout* layout = qxrt::isa::FindInstLayout(QXRT_MARCH_Q5, dbg::kOpCheck);
      // The decoded object must carry the first march, the check opcode, the layout's object size
      // and a tag equal to march ^ size ^ opcode; otherwise the word is refused as an invalid
      // instruction.
      if (check.march != QXRT_MARCH_Q5 || check.opcode != dbg::kOpCheck ||
          check.size != layout->object_size ||
          check.kind_tag != (QXRT_MARCH_Q5 ^ layout->object_size ^ dbg::kOpCheck)) {
        return QXRT_REPORT(qxrtErrorInvalidInstruction);
      }
      for (unsigned k = 0; k < dbg::kCheckFieldCount; ++k) {
        // Check fields are single-bit flags, so any value above 1 is refused.
        if (check.values[k] > 1) return QXRT_REPORT(qxrtErrorInvalidInstruction);
      }
      for (const dbg::CheckedField& named : dbg::kCheckOrder) {
        bool named_here = check.values[named.field] != 0;
        if (named.opcode == dbg::kOp41) {
          // Opcode 41 is also cleared by the second field, so either field ends its run.
          named_here = named_here || check.values[dbg::kCheckSecondDppField] != 0;
        }
        // Naming an opcode that is not running is allowed and changes nothing.
        if (named_here && running[named.opcode]) {
          running[named.opcode] = false;
          --running_count;
        }
      }
      // A check that leaves nothing running is a cut point, even if it named nothing.
      if (running_count == 0) QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(list, &after));
      continue;
    }
    if (dbg::IsAsyncOpcode(opcode)) {
      // A second instruction of the same async opcode before a check has cleared the first is an
      // invalid sequence.
      if (running[opcode]) {
        qxrtInternalLogError(__LINE__, function,
                             "Found unchecked async instruction with opcode %d. Invalid inst "
                             "sequence\n",
                             static_cast<int>(opcode));
        return QXRT_REPORT(qxrtErrorForDeveloper);
      }
      running[opcode] = true;
      ++running_count;
      continue;
    }
    const bool ends_work =
        opcode == dbg::kOpNop || opcode == dbg::kOpSyncWork || opcode == dbg::kOpReturn;
    // Only nop, sync and return add an index here; other synchronous instructions never do, even
    // with nothing running. Example: async A, then a check naming A, then a nop gives the list {0,
    // 2, 3}.
    if (running_count == 0 && ends_work) {
      QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(list, &after));
    }
  }
  return qxrtSuccess;
}

enumqxrtError BuildIndexList(uint32_t** list_out, uint32_t* count_out, const void* insts,
                             uint32_t inst_count, const char* function) {
  // A null stream is accepted only with zero instructions, and then the result is just {0}.
  if (list_out == nullptr || count_out == nullptr || (insts == nullptr && inst_count != 0)) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  qxrt_dyn_array_t list = {};
  // inst_count is only the starting capacity; the list can hold up to inst_count + 1 entries.
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreate(&list, sizeof(uint32_t), inst_count));
  const uint32_t first = 0;
  // Index 0 is always a valid start, so it is listed before the scan.
  enumqxrtError status = qxrtInternalDynArrayPushBack(&list, &first);
  if (status == qxrtSuccess) {
    status = ListCutPoints(&list, static_cast<const unsigned char*>(insts), inst_count, function);
  }
  if (status == qxrtSuccess) status = qxrtInternalDynArrayFreeze(&list);
  // On any failure the array is destroyed and nothing is handed to the caller.
  if (status != qxrtSuccess) {
    DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&list);
    return QXRT_REPORT(status);
  }
  // The data pointer and count are read from the frozen array before its record is destroyed, and
  // this buffer is what the caller receives. If the destroy fails, the buffer is released with
  // qxrtInternalHookFree instead.
  uint32_t* indices = static_cast<uint32_t*>(list.data);
  const uint32_t count = list.count;
  status = DebugSlot(&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&list);
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(indices);
    return QXRT_REPORT(status);
  }
  *list_out = indices;
  *count_out = count;
  return qxrtSuccess;
}

// A CPU copy of a funccall's instruction stream, released on destruction.
class StagedStream {
 public:
  StagedStream() = default;
  StagedStream(const StagedStream&) = delete;
  StagedStream& operator=(const StagedStream&) = delete;
  // Releasing in the destructor frees the staging buffer on every return path of the callers,
  // including early error returns.
  ~StagedStream() {
    if (cpu_ != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalReleaseCpuStagingBuffer)(cpu_);
  }

  enumqxrtError Load(const qxrt_funccall_t& fc) {
    const uint64_t bytes = uint64_t{fc.inst_num} * qxrt::isa::kInstWordBytes;
    // The byte size must fit the 32-bit size that the staging and copy calls take.
    if (bytes > UINT32_MAX) return QXRT_REPORT(qxrtErrorNumericOverflow);
    bytes_ = static_cast<uint32_t>(bytes);
    // The funccall's instruction address is used directly as the device pointer for both copies.
    opu_ = reinterpret_cast<void*>(static_cast<uintptr_t>(fc.inst_addr));
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(
        &cpu_, bytes_, 0, QXRT_POOL_NEAR, opu_));
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(cpu_, opu_, bytes_));
    return qxrtSuccess;
  }

  enumqxrtError StoreBack() {
    // Copies the whole stream back over its device location, so edits made through words() become
    // the stream the funccall runs.
    QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(opu_, cpu_, bytes_));
    return qxrtSuccess;
  }

  unsigned char* words() const { return static_cast<unsigned char*>(cpu_); }

 private:
  void* cpu_ = nullptr;
  void* opu_ = nullptr;
  uint32_t bytes_ = 0;
};

// Stages the funccall's stream and lists its cut points; first march only.
enumqxrtError StageAndList(StagedStream* staged, HookArray<uint32_t>* list, uint32_t* count,
                           const qxrt_funccall_t& fc, const char* function) {
  // This checks the runtime's current march, not the funccall's march.
  if (qxrtInternalGetMarch() != QXRT_MARCH_Q5) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(staged->Load(fc));
  QXRT_RETURN_IF_ERROR(BuildIndexList(list->out(), count, staged->words(), fc.inst_num, function));
  return qxrtSuccess;
}

// Whether index is listed; closest receives the largest listed index below
// it (0 when none).
bool FindCutPoint(const uint32_t* list, uint32_t count, uint32_t index, uint32_t* closest) {
  *closest = 0;
  // Example with the list {0, 2, 3}: index 1 stops at entry 2 and returns false with closest 0,
  // while index 3 returns true.
  for (uint32_t k = 0; k < count; ++k) {
    if (list[k] == index) return true;
    // The list is ascending, so no entry past a larger one can match.
    if (list[k] > index) break;
    *closest = list[k];
  }
  return false;
}

enumqxrtError NopRange(unsigned char* words, uint32_t begin, uint32_t end) {
  // Half-open range: begin is replaced and end is not.
  for (uint32_t i = begin; i < end; ++i) {
    QXRT_RETURN_IF_ERROR(qxrtInternalQ5InitNopInst(words + size_t{i} * qxrt::isa::kInstWordBytes));
  }
  return qxrtSuccess;
}

void ClearResizerBlock(qxrt_funccall_t* fc) { memset(&fc->q5.resizer, 0, sizeof fc->q5.resizer); }

// One first-march instruction of opcode with the given fields (every other
// field 0), encoded through the codec with every field marked valid.
struct FieldValue {
  unsigned field;
  uint32_t value;
};
enumqxrtError EncodeQ5(qxrt_dyn_array_t* stream, uint32_t opcode,
                       enumqxrtError (*decode)(qxrt_inst_object_t*, const void*),
                       enumqxrtError (*encode)(void*, const qxrt_inst_object_t*),
                       std::initializer_list<FieldValue> fields) {
  // A blank word holding only the opcode is decoded first, so the object gets that opcode's march,
  // size and tag before the given fields are overwritten.
  const uint64_t blank = uint64_t{opcode} << qxrt::isa::kQ5OpcodeShift;
  qxrt_inst_object_t object;
  QXRT_RETURN_IF_ERROR(decode(&object, &blank));
  for (const FieldValue& field : fields) object.values[field.field] = field.value;
  // Validation runs before a word is appended, so an invalid field set leaves the stream
  // unchanged.
  QXRT_RETURN_IF_ERROR(qxrtInternalQ5ValidateInstObject(&object));
  void* word = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayAppendN(&word, stream, 1));
  QXRT_RETURN_IF_ERROR(encode(word, &object));
  return qxrtSuccess;
}

// For each half k of the dump: set register 0 + k x half, store, check.
enumqxrtError BuildSramDumpStream(qxrt_dyn_array_t* stream) {
  // For each half, a set instruction gives register slot 0 a window of QXRT_SRAM_DUMP_HALF_BYTES
  // at offset k times that size. An opcode-34 instruction with its store step follows, then a
  // check naming opcode 34. A return instruction ends the stream.
  for (uint32_t k = 0; k < 2; ++k) {
    QXRT_RETURN_IF_ERROR(EncodeQ5(stream, dbg::kOpSet, &qxrtInternalQ5DecodeInstOp1,
                                  &qxrtInternalQ5EncodeInstOp1,
                                  {{dbg::kSetOperandSlot, 0},
                                   {dbg::kSetRegister, 0},
                                   {dbg::kSetSize, QXRT_SRAM_DUMP_HALF_BYTES},
                                   {dbg::kSetOffset, k * QXRT_SRAM_DUMP_HALF_BYTES}}));
    QXRT_RETURN_IF_ERROR(EncodeQ5(stream, dbg::kOp34, &qxrtInternalQ5DecodeInstOp34,
                                  &qxrtInternalQ5EncodeInstOp34,
                                  {{dbg::kOp34Field2, k * kSramDumpStoreStep}}));
    QXRT_RETURN_IF_ERROR(EncodeQ5(stream, dbg::kOpCheck, &qxrtInternalQ5DecodeInstOp8,
                                  &qxrtInternalQ5EncodeInstOp8,
                                  {{dbg::CheckFieldOf(dbg::kOp34), 1}}));
  }
  QXRT_RETURN_IF_ERROR(qxrt_internal_genRetInstQ5Q5A(stream, 0));
  return qxrtSuccess;
}

// The generated stream in a new block of accelerator memory.
enumqxrtError WriteSramDumpBlock(void** block_out, uint32_t* inst_num) {
  qxrt_dyn_array_t stream = {};
  // The array starts with room for 8 words.
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreate(&stream, qxrt::isa::kInstWordBytes, 8));
  enumqxrtError status = BuildSramDumpStream(&stream);
  void* block = nullptr;
  void* cpu = nullptr;
  if (status == qxrtSuccess) {
    status = DebugSlot(&qxrt_debug_t::qxrtInternalDeviceMalloc)(
        &block, QXRT_SRAM_DUMP_STREAM_BYTES, kSramDumpAllocFlags, QXRT_POOL_NEAR);
  }
  if (status == qxrtSuccess) {
    status = DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(
        &cpu, QXRT_SRAM_DUMP_STREAM_BYTES, 0, QXRT_POOL_NEAR, block);
  }
  if (status == qxrtSuccess) {
    // Zeroing the whole block pads whatever follows the generated words.
    memset(cpu, 0, QXRT_SRAM_DUMP_STREAM_BYTES);
    memcpy(cpu, stream.data, size_t{stream.count} * qxrt::isa::kInstWordBytes);
    status =
        DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(block, cpu, QXRT_SRAM_DUMP_STREAM_BYTES);
  }
  // The staging buffer and the word array are released whatever the outcome. The device block is
  // freed only on failure, and it may still be null at that point.
  if (cpu != nullptr) DebugSlot (&qxrt_debug_t::qxrtInternalReleaseCpuStagingBuffer)(cpu);
  *inst_num = stream.count;
  DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&stream);
  if (status != qxrtSuccess) {
    DebugSlot (&qxrt_debug_t::qxrtInternalOpuMemFree)(block);
    return QXRT_REPORT(status);
  }
  *block_out = block;
  return qxrtSuccess;
}

// Register 0 of the dump: the combined output region behind the outputs,
// which must leave room for both halves.
enumqxrtError SramDumpTarget(uint64_t* target, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetRiRecord(&ri, ri_id));
  uint32_t outputs_bytes = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetOutputFeatureTotalSize(&outputs_bytes, ri->model));
  // Example: 4096 output bytes need a region of at least 4096 + 2 x QXRT_SRAM_DUMP_HALF_BYTES, and
  // the dump target is the region address + 4096.
  const uint64_t needed = uint64_t{outputs_bytes} + 2ull * QXRT_SRAM_DUMP_HALF_BYTES;
  // A region address of 0 means the run instance has no combined output region.
  if (ri->config.output_region == 0 || ri->config.output_region_size < needed) {
    QXRT_LOG_ERROR("Run instance %u has no combined output region of %llu bytes for the dump\n",
                   ri_id, static_cast<unsigned long long>(needed));
    return QXRT_REPORT(qxrtErrorIllegalOutputRegion);
  }
  *target = ri->config.output_region + outputs_bytes;
  return qxrtSuccess;
}

// Clears the outputs and checks that index lies inside the funccall's stream.
enumqxrtError StartRewrite(qxrt_funccall_t** fcs_out, uint32_t* count_out,
                           const qxrt_funccall_t* fc, uint32_t index, const char* function) {
  if (fcs_out == nullptr || count_out == nullptr || fc == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  *fcs_out = nullptr;
  *count_out = 0;
  // The outputs are already cleared, so callers see null and 0 after this or any later failure. A
  // funccall with zero instructions accepts no index.
  if (index >= fc->inst_num) {
    qxrtInternalLogError(
        __LINE__, function,
        "Invalid before_inst_index %u, which is greater than the total inst number %u\n", index,
        fc->inst_num);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalQ5GetListOfInstIdxWithoutRunningAsync(uint32_t** list_out,
                                                                uint32_t* count_out,
                                                                const void* insts,
                                                                uint32_t inst_count) {
  QXRT_RETURN_IF_ERROR(BuildIndexList(list_out, count_out, insts, inst_count, __func__));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetListOfInstIdxWithoutRunningAsync(uint32_t** list_out,
                                                              uint32_t* count_out,
                                                              const qxrt_funccall_t* fc) {
  if (list_out == nullptr || count_out == nullptr || fc == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  StagedStream staged;
  HookArray<uint32_t> list;
  uint32_t count = 0;
  // On success, release hands the list to the caller, and the staged copy is freed when the
  // function returns.
  QXRT_RETURN_IF_ERROR(StageAndList(&staged, &list, &count, *fc, __func__));
  *list_out = list.release();
  *count_out = count;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalQ5ModifyAndGenerateFcToStartLater(qxrt_funccall_t** fcs_out,
                                                            uint32_t* count_out,
                                                            qxrt_funccall_t* fc,
                                                            uint32_t start_index) {
  QXRT_RETURN_IF_ERROR(StartRewrite(fcs_out, count_out, fc, start_index, __func__));
  StagedStream staged;
  uint32_t closest = 0;
  {
    // The list has its own scope so it is freed before the rewrite, while the staged copy must
    // outlive it for the write-back.
    HookArray<uint32_t> list;
    uint32_t count = 0;
    QXRT_RETURN_IF_ERROR(StageAndList(&staged, &list, &count, *fc, __func__));
    if (!FindCutPoint(list.get(), count, start_index, &closest)) {
      QXRT_LOG_ERROR(
          "Invalid index %u to start since,\nbecause there are async instructions running at "
          "that point.\nThe closest valid index before it is %u\n",
          start_index, closest);
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
  }
  // Instructions 0 to start_index - 1 become nops, so the funccall in effect begins at
  // start_index. The device stream is changed in place and no extra funccalls are returned.
  QXRT_RETURN_IF_ERROR(NopRange(staged.words(), 0, start_index));
  QXRT_RETURN_IF_ERROR(staged.StoreBack());
  // The resizer block is kept only when the stream still runs from its first instruction.
  if (start_index > 0) ClearResizerBlock(fc);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalQ5ModifyAndGenerateFcToDumpSram(qxrt_funccall_t** fcs_out,
                                                          uint32_t* count_out, uint32_t ri_id,
                                                          uint32_t interrupt_number,
                                                          qxrt_funccall_t* fc,
                                                          uint32_t dump_index) {
  QXRT_RETURN_IF_ERROR(StartRewrite(fcs_out, count_out, fc, dump_index, __func__));
  uint64_t target = 0;
  // The output region is checked before the stream is touched, so a missing region leaves the
  // funccall unchanged.
  QXRT_RETURN_IF_ERROR(SramDumpTarget(&target, ri_id));

  {
    StagedStream staged;
    HookArray<uint32_t> list;
    uint32_t count = 0;
    QXRT_RETURN_IF_ERROR(StageAndList(&staged, &list, &count, *fc, __func__));
    uint32_t closest = 0;
    if (!FindCutPoint(list.get(), count, dump_index, &closest)) {
      QXRT_LOG_ERROR(
          "Invalid index %u to dump sram,\nbecause there are async instructions running at that "
          "point.\nThe closest valid index before it is %u\n",
          dump_index, closest);
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    // The last instruction is kept. Example: inst_num 10 and dump_index 4 replace 4 to 8 with nops
    // and keep 9; when dump_index is inst_num - 1, nothing is replaced.
    QXRT_RETURN_IF_ERROR(NopRange(staged.words(), dump_index, fc->inst_num - 1));
    QXRT_RETURN_IF_ERROR(staged.StoreBack());
  }
  // With dump_index 0 only the last instruction still runs, so the resizer block is cleared as
  // well.
  if (dump_index == 0) ClearResizerBlock(fc);
  // The shortened funccall raises no interrupt; the given interrupt number goes to the dump
  // funccall that follows it.
  fc->interrupt_num = 0;

  void* block = nullptr;
  uint32_t inst_num = 0;
  // From here on, a failure leaves the original stream already rewritten on the device.
  QXRT_RETURN_IF_ERROR(WriteSramDumpBlock(&block, &inst_num));
  qxrt_funccall_t* dump = static_cast<qxrt_funccall_t*>(qxrtInternalHookMalloc(sizeof *dump));
  if (dump == nullptr) {
    DebugSlot (&qxrt_debug_t::qxrtInternalOpuMemFree)(block);
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  // Zeroed so that every field not set below, including the rest of the q5 block, starts at 0.
  memset(static_cast<void*>(dump), 0, sizeof *dump);
  dump->kind = kFuncallKind;
  dump->march = qxrtInternalGetMarch();
  dump->inst_addr = reinterpret_cast<uintptr_t>(block);
  dump->inst_num = inst_num;
  dump->interrupt_num = interrupt_number;
  dump->core_index = 0;
  // The dump's base register: the generated stream places its two halves relative to this address.
  dump->q5.reg[0] = target;
  *fcs_out = dump;
  *count_out = 1;
  return qxrtSuccess;
}

}  // extern "C"
