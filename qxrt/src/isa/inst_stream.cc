// Instruction streams, single words and memory-region permission sets.

#include "isa/inst_stream.h"

#include <string.h>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/inst_word.h"

namespace qxrt {
namespace isa {
namespace {

// Appends one word at the end of stream and is shared by every single-word appender. A stream
// whose element size is not kInstWordBytes (8) is refused before any growth, so its count stays
// unchanged.
enumqxrtError AppendWord(qxrt_dyn_array_t* stream, uint64_t word) {
  if (stream == nullptr || stream->element_size != kInstWordBytes) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  void* slot = nullptr;
  // The array hands back a slot for the new element. Any error it reports is returned unchanged
  // and nothing is written.
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayEmplaceBack(&slot, stream));
  // StoreWord copies with memcpy, so the slot needs no particular alignment.
  StoreWord(slot, word);
  return qxrtSuccess;
}


// Shared by the six in-place writers. It writes exactly 8 bytes at target and touches nothing
// around them.
enumqxrtError WriteWord(void* target, uint64_t word) {
  if (target == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  StoreWord(target, word);
  return qxrtSuccess;
}

// Indexed by permission set: bit 2 is read, bit 1 write and bit 0 execute, so 6 is "read and
// write". Entry 3 (write and execute) has no name, so that set can neither be named nor parsed.
const char* const kPermissionNames[8] = {
    "none",           "execute only",     "write only",     nullptr,
    "read only",      "read and execute", "read and write", "read and write and execute",
};

}  // namespace
}  // namespace isa
}  // namespace qxrt

using qxrt::isa::AppendWord;
using qxrt::isa::kQ5NopWord;
using qxrt::isa::kQ5ReturnWord;
using qxrt::isa::kR31NopWord;
using qxrt::isa::kR31ReturnWord;
using qxrt::isa::WriteWord;

extern "C" {

// The two first marches share the nop and the return word; each has its own
// functions so that each march's generators call their own.
enumqxrtError qxrt_internal_genQ5NopInst(qxrt_dyn_array_t* stream) {
  return AppendWord(stream, kQ5NopWord);
}
enumqxrtError qxrt_internal_genQ5ANopInst(qxrt_dyn_array_t* stream) {
  return AppendWord(stream, kQ5NopWord);
}
enumqxrtError qxrt_internal_genQ5RetInst(qxrt_dyn_array_t* stream) {
  return AppendWord(stream, kQ5ReturnWord);
}
enumqxrtError qxrt_internal_genQ5ARetInst(qxrt_dyn_array_t* stream) {
  return AppendWord(stream, kQ5ReturnWord);
}

enumqxrtError qxrt_internal_genNopInstQ5Q5A(qxrt_dyn_array_t* stream, uint8_t is_q5a) {
  // Any non-zero is_q5a selects the Q5A appender, so 7 behaves like 1.
  return is_q5a ? qxrt_internal_genQ5ANopInst(stream) : qxrt_internal_genQ5NopInst(stream);
}
enumqxrtError qxrt_internal_genSingleRetInstQ5Q5A(qxrt_dyn_array_t* stream, uint8_t is_q5a) {
  return is_q5a ? qxrt_internal_genQ5ARetInst(stream) : qxrt_internal_genQ5RetInst(stream);
}

enumqxrtError qxrt_internal_genR31NopInst(qxrt_dyn_array_t* stream) {
  return AppendWord(stream, kR31NopWord);
}
enumqxrtError qxrt_internal_genR31RetInst(qxrt_dyn_array_t* stream) {
  return AppendWord(stream, kR31ReturnWord);
}

enumqxrtError qxrt_internal_genRetInstQ5Q5A(qxrt_dyn_array_t* stream, uint8_t is_q5a) {
  if (stream == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Parity is read before anything is appended. Count 4 gets a nop (5) and then a return (6);
  // count 3 gets only the return (4).
  const uint32_t count = stream->count;
  // If the nop fails, its error is returned and no return word is attempted.
  if (count % 2 == 0) QXRT_RETURN_IF_ERROR(qxrt_internal_genNopInstQ5Q5A(stream, is_q5a));
  QXRT_RETURN_IF_ERROR(qxrt_internal_genSingleRetInstQ5Q5A(stream, is_q5a));
  return qxrtSuccess;
}

enumqxrtError qxrt_internal_genRetInstR31(qxrt_dyn_array_t* stream) {
  if (stream == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t count = stream->count;
  // Same parity rule as the Q5/Q5A terminator, with the R31 words.
  if (count % 2 == 0) QXRT_RETURN_IF_ERROR(qxrt_internal_genR31NopInst(stream));
  QXRT_RETURN_IF_ERROR(qxrt_internal_genR31RetInst(stream));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalQ5InitNopInst(void* word) { return WriteWord(word, kQ5NopWord); }
enumqxrtError qxrtInternalQ5AInitNopInst(void* word) { return WriteWord(word, kQ5NopWord); }
enumqxrtError qxrtInternalQ5InitRetInst(void* word) { return WriteWord(word, kQ5ReturnWord); }
enumqxrtError qxrtInternalQ5AInitRetInst(void* word) { return WriteWord(word, kQ5ReturnWord); }
enumqxrtError qxrtInternalR31InitNopInst(void* word) { return WriteWord(word, kR31NopWord); }
enumqxrtError qxrtInternalR31InitRetInst(void* word) { return WriteWord(word, kR31ReturnWord); }

const char* qxrtInternalGetRegionPermissionName(uint32_t permission) {
  // Values of 8 and above, 240 (QXRT_REGION_PERMISSION_INVALID) included, yield NULL without
  // indexing the table.
  return permission < 8 ? qxrt::isa::kPermissionNames[permission] : nullptr;
}

uint32_t qxrtInternalParseRegionPermission(const char* text) {
  if (text == nullptr) return QXRT_REGION_PERMISSION_INVALID;
  // Linear scan that skips the NULL entry, so strcmp never receives a null name. Only an exact,
  // case-sensitive match is accepted.
  for (uint32_t permission = 0; permission < 8; ++permission) {
    const char* name = qxrt::isa::kPermissionNames[permission];
    if (name != nullptr && strcmp(name, text) == 0) return permission;
  }
  return QXRT_REGION_PERMISSION_INVALID;
}

bool qxrtInternalIsSingleRegionPermission(uint32_t permission) {
  // Exactly one permission bit set. 0 and combined sets such as 5 give false.
  return permission == 1 || permission == 2 || permission == 4;
}

}  // extern "C"
