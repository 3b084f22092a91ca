// Builders and write-backs of instruction-info lists.
//
// The first-march and second-march builder makes one pass over the stream.
// Its state: the set entries waiting for their work instruction, the pending
// asynchronous entry of each opcode (until its check), the pending size of
// the last operand-0 set, the check D of the last dpp load and the open dpp
// link L (the check a following dpp chain joins).
#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/inst_fields.h"
#include "debug/inst_info.h"
#include "isa/codec_q5.h"
#include "isa/inst_word.h"

namespace {

using qxrt::debug::DebugSlot;
using qxrt::isa::LoadWord;
using qxrt::isa::StoreWord;
namespace dbg = qxrt::debug;

// Decoders fill a decoded object from one raw instruction word, and encoders write one back; both
// return a status.
typedef enumqxrtError (*DecodeFn)(qxrt_inst_object_t* object, const void* raw);
typedef enumqxrtError (*EncodeFn)(void* raw, const qxrt_inst_object_t* object);

// What differs between "Q5 " and "Q5A".
struct Q5Variant {
  uint32_t march;
  const char* builder_name;
  // VisitSet rejects a size of 2^set_size_bits or more: 1048576 on "Q5 " and 2097152 on "Q5A".
  unsigned set_size_bits;    // width of the set's size field
  // DeriveAsyncSize multiplies both the divisor and the multiplier by this unit, so on "Q5A" sizes
  // are rounded down to whole 16-byte units.
  uint32_t async_size_unit;  // bytes per unit of the size fields of opcodes 32 and 34
  DecodeFn decode_op1, decode_op8, decode_op32, decode_op33, decode_op34, decode_op41;
  EncodeFn encode_op1;
};

const Q5Variant kQ5Variant = {
    QXRT_MARCH_Q5,
    "qxrtInternalQ5GetInstInfo",
    20,
    1,
    &qxrtInternalQ5DecodeInstOp1,
    &qxrtInternalQ5DecodeInstOp8,
    &qxrtInternalQ5DecodeInstOp32,
    &qxrtInternalQ5DecodeInstOp33,
    &qxrtInternalQ5DecodeInstOp34,
    &qxrtInternalQ5DecodeInstOp41,
    &qxrtInternalQ5EncodeInstOp1,
};

const Q5Variant kQ5AVariant = {
    QXRT_MARCH_Q5A,
    "qxrtInternalQ5AGetInstInfo",
    21,
    16,
    &qxrtInternalQ5ADecodeInstOp1,
    &qxrtInternalQ5ADecodeInstOp8,
    &qxrtInternalQ5ADecodeInstOp32,
    &qxrtInternalQ5ADecodeInstOp33,
    &qxrtInternalQ5ADecodeInstOp34,
    &qxrtInternalQ5ADecodeInstOp41,
    &qxrtInternalQ5AEncodeInstOp1,
};

// Marks an empty slot in pending_async_ and an unset D or L.
constexpr uint32_t kNone = UINT32_MAX;
// Entries that no opcode-1 set (or R31 addressing instruction with a register) fills keep this
// register.
constexpr uint8_t kNoRegister = 255;
// The Q5 write-back accepts entry registers 0 to 5 only, while a decoded set may name registers up
// to kMaxDecodedRegister.
constexpr uint32_t kQ5RegisterCount = 6;
constexpr uint32_t kR31RegisterCount = 12;
constexpr uint32_t kMaxDecodedRegister = 7;
// Opcode 32 and 34 fields must be below 131072.
constexpr uint32_t kAsyncFieldLimit = 1u << 17;  // fields of opcodes 32 and 34
constexpr uint32_t kOp33FieldLimit = 4096;
constexpr unsigned kOpcodeCount = 64;

// The object's header is that of opcode on march.
bool HeaderMatches(const qxrt_inst_object_t& object, uint32_t march, uint32_t opcode) {
  const qxrt::isa::InstLayout* layout = qxrt::isa::FindInstLayout(march, opcode);
  return layout != nullptr && object.march == march && object.opcode == opcode &&
         object.size == layout->object_size &&
         object.kind_tag == (march ^ layout->object_size ^ opcode);
}

// Decodes an instruction of a known opcode and checks the decoded header.
enumqxrtError DecodeChecked(qxrt_inst_object_t* object, DecodeFn decode, uint32_t march,
                            uint32_t opcode, const void* raw) {
  const enumqxrtError status = decode(object, raw);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  if (!HeaderMatches(*object, march, opcode)) return QXRT_REPORT(qxrtErrorInvalidInstruction);
  return qxrtSuccess;
}

// The instructions that consume waiting sets: the synchronous opcode 7 and every asynchronous
// opcode.
bool IsWork(uint32_t opcode) { return opcode == dbg::kOpSyncWork || dbg::IsAsyncOpcode(opcode); }

// These macros read variant_, so they work only inside Q5ListBuilder members and are undefined
// right after it.
#define BUILDER_LOG_ERROR(...) qxrtInternalLogError(__LINE__, variant_.builder_name, __VA_ARGS__)
#define BUILDER_LOG_WARN(...) qxrtInternalLogWarn(__LINE__, variant_.builder_name, __VA_ARGS__)

// Each entry starts linked to itself (prev = next = its index). The builder chains each run of set
// instructions to the work instruction that follows, and that work to its check. Dpp chains are
// then joined to earlier checks through D and L. The builder writes only into list_, which the
// caller owns.
class Q5ListBuilder {
 public:
  Q5ListBuilder(const Q5Variant& variant, const unsigned char* insts, uint32_t count,
                qxrt_inst_info_t* list)
      : variant_(variant), insts_(insts), count_(count), list_(list) {
    // Every opcode starts with no unchecked asynchronous instruction.
    for (uint32_t& pending : pending_async_) pending = kNone;
  }
  ~Q5ListBuilder() { DebugSlot (&qxrt_debug_t::qxrtInternalDynArrayDestroy)(&pending_sets_); }
  Q5ListBuilder(const Q5ListBuilder&) = delete;
  Q5ListBuilder& operator=(const Q5ListBuilder&) = delete;

  // Build must be called once. It creates the queue of waiting sets, visits the instructions in
  // order, then requires nothing left open and every link sound.
  enumqxrtError Build() {
    QXRT_RETURN_IF_ERROR(
        qxrtInternalDynArrayCreate(&pending_sets_, sizeof(qxrt_inst_info_t*), kInitialSets));
    for (uint32_t i = 0; i < count_; ++i) {
      // The byte offset is computed in size_t, so i times the word size cannot overflow 32 bits.
      const unsigned char* raw = insts_ + size_t{i} * qxrt::isa::kInstWordBytes;
      const uint32_t opcode = qxrt::isa::Q5Opcode(LoadWord(raw));
      qxrt_inst_info_t& entry = list_[i];
      // The defaults mean "no register" and "related to nothing". Visit may overwrite them.
      entry.reg_index = kNoRegister;
      entry.index = i;
      entry.opcode = opcode;
      entry.prev_related_inst_index = i;
      entry.next_related_inst_index = i;
      QXRT_RETURN_IF_ERROR(Visit(i, opcode, raw));
    }
    QXRT_RETURN_IF_ERROR(CheckNothingPending());
    return CheckLinks();
  }

 private:
  static constexpr uint32_t kInitialSets = 5;

  // The dynamic array holds entry pointers, matching the element size given to
  // qxrtInternalDynArrayCreate.
  qxrt_inst_info_t** PendingSets() const {
    return static_cast<qxrt_inst_info_t**>(pending_sets_.data);
  }

  // Set opcodes (1 to 6, 10, 11) are tested first, then nop, return, check and work. Any other
  // opcode fails the build.
  enumqxrtError Visit(uint32_t i, uint32_t opcode, const unsigned char* raw) {
    qxrt_inst_info_t& entry = list_[i];
    if (dbg::IsSetOpcode(opcode)) return VisitSet(entry, opcode, raw);
    if (opcode == dbg::kOpNop) {
      entry.is_sync = 1;
      entry.is_nop = 1;
      return qxrtSuccess;
    }
    if (opcode == dbg::kOpReturn) return VisitReturn(entry);
    if (opcode == dbg::kOpCheck) return VisitCheck(entry, raw);
    if (IsWork(opcode)) return VisitWork(entry, raw);
    BUILDER_LOG_ERROR("Invalid inst opcode %u\n", opcode);
    return QXRT_REPORT(qxrtErrorInvalidInstruction);
  }

  // Every set opcode is queued for the next work instruction, but only opcode 1 is decoded. An
  // operand-0 set also leaves its size pending for a following opcode 32 or 34.
  enumqxrtError VisitSet(qxrt_inst_info_t& entry, uint32_t opcode, const unsigned char* raw) {
    entry.is_set = 1;
    qxrt_inst_info_t* pointer = &entry;
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(&pending_sets_, &pointer));
    if (opcode != dbg::kOpSet) return qxrtSuccess;
    qxrt_inst_object_t set;
    QXRT_RETURN_IF_ERROR(
        DecodeChecked(&set, variant_.decode_op1, variant_.march, dbg::kOpSet, raw));
    const uint32_t slot = set.values[dbg::kSetOperandSlot];
    const uint32_t reg = set.values[dbg::kSetRegister];
    const uint32_t size = set.values[dbg::kSetSize];
    if (reg > kMaxDecodedRegister || size >= (1u << variant_.set_size_bits) || slot > 1) {
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    entry.reg_index = static_cast<uint8_t>(reg);
    entry.operand_slot = static_cast<uint8_t>(slot);
    entry.offset = set.values[dbg::kSetOffset];
    if (slot == 0) pending_size_ = size;
    return qxrtSuccess;
  }

  // A return needs an empty set queue and no unchecked asynchronous instruction. The first
  // offender reported is the oldest waiting set, or else the lowest pending opcode.
  enumqxrtError VisitReturn(qxrt_inst_info_t& entry) {
    entry.is_sync = 1;
    if (pending_sets_.count != 0) {
      BUILDER_LOG_ERROR("Pending set inst at index %u exists when reach return inst at index %u\n",
                        PendingSets()[0]->index, entry.index);
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    for (uint32_t opcode = 0; opcode < kOpcodeCount; ++opcode) {
      if (pending_async_[opcode] == kNone) continue;
      BUILDER_LOG_ERROR(
          "Pending unchecked inst with opcode %u at index %u exists when reach return inst at "
          "index %u\n",
          opcode, pending_async_[opcode], entry.index);
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    entry.is_ret = 1;
    return qxrtSuccess;
  }

  // Opcode 7 is synchronous and needs no check. An asynchronous opcode stays pending until a check
  // names it, and a second one of the same opcode before that check fails the build.
  enumqxrtError VisitWork(qxrt_inst_info_t& work, const unsigned char* raw) {
    const uint32_t opcode = work.opcode;
    if (opcode == dbg::kOpSyncWork) {
      work.is_sync = 1;
      work.is_loadpym_or_fetchimg = 1;
    } else {
      work.is_async = 1;
      if (pending_async_[opcode] != kNone) {
        BUILDER_LOG_ERROR(
            "Pending unchecked inst with opcode %u at index %u when reach same opcode as index "
            "%u\n",
            opcode, pending_async_[opcode], work.index);
        return QXRT_REPORT(qxrtErrorInvalidInstruction);
      }
      pending_async_[opcode] = work.index;
      if (opcode == dbg::kOp33) work.is_loadpym_or_fetchimg = 1;
    }
    QXRT_RETURN_IF_ERROR(LinkPendingSets(work));
    switch (opcode) {
      case dbg::kOp32:
        return DeriveAsyncSize(work, raw, variant_.decode_op32, dbg::kOp32SizeDivisor,
                               dbg::kOp32SizeMultiplier);
      case dbg::kOp34:
        return DeriveAsyncSize(work, raw, variant_.decode_op34, dbg::kOp34SizeDivisor,
                               dbg::kOp34SizeMultiplier);
      case dbg::kOp33:
        return DeriveFetchSize(work, raw);
      default:
        return qxrtSuccess;
    }
  }

  // The waiting sets, in stream order, then the work instruction.
  enumqxrtError LinkPendingSets(qxrt_inst_info_t& work) {
    const uint32_t n = pending_sets_.count;
    if (n == 0) return qxrtSuccess;
    qxrt_inst_info_t** sets = PendingSets();
    for (uint32_t k = 0; k < n; ++k) {
      // These guards report qxrtErrorForDeveloper: queued entries are always sets in rising order,
      // so a failure points to the builder itself.
      if (!sets[k]->is_set) return QXRT_REPORT(qxrtErrorForDeveloper);
      if (k > 0) {
        if (sets[k]->index <= sets[k - 1]->index) return QXRT_REPORT(qxrtErrorForDeveloper);
        sets[k]->prev_related_inst_index = sets[k - 1]->index;
        sets[k - 1]->next_related_inst_index = sets[k]->index;
      }
    }
    qxrt_inst_info_t& last = *sets[n - 1];
    if (last.index >= work.index) return QXRT_REPORT(qxrtErrorForDeveloper);
    last.next_related_inst_index = work.index;
    work.prev_related_inst_index = last.index;
    pending_sets_.count = 0;
    return qxrtSuccess;
  }

  // The opcode-1 set right in front of instruction index, or null.
  qxrt_inst_info_t* SetBefore(uint32_t index, uint32_t distance) const {
    if (index < distance) return nullptr;
    qxrt_inst_info_t* entry = &list_[index - distance];
    return entry->opcode == dbg::kOpSet ? entry : nullptr;
  }

  // Opcodes 32 and 34: the set in front addresses
  // (pending size / divisor) x multiplier bytes, counted in the march's units.
  enumqxrtError DeriveAsyncSize(const qxrt_inst_info_t& work, const unsigned char* raw,
                                DecodeFn decode, unsigned divisor_field,
                                unsigned multiplier_field) {
    qxrt_inst_object_t object;
    QXRT_RETURN_IF_ERROR(DecodeChecked(&object, decode, variant_.march, work.opcode, raw));
    const uint32_t divisor = object.values[divisor_field];
    const uint32_t multiplier = object.values[multiplier_field];
    if (divisor >= kAsyncFieldLimit || multiplier >= kAsyncFieldLimit) {
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    qxrt_inst_info_t* set = SetBefore(work.index, 1);
    if (set == nullptr || pending_size_ == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    uint32_t size = pending_size_;
    if (divisor != 0) {
      const uint32_t unit = variant_.async_size_unit;
      size = (size / (unit * divisor)) * (unit * multiplier);
    }
    set->size = size;
    pending_size_ = 0;
    return qxrtSuccess;
  }

  // Opcode 33: field 5 x field 3 bytes for the operand-0 set; with two
  // operands the operand-1 set gets half of it.
  enumqxrtError DeriveFetchSize(const qxrt_inst_info_t& work, const unsigned char* raw) {
    qxrt_inst_object_t object;
    QXRT_RETURN_IF_ERROR(
        DecodeChecked(&object, variant_.decode_op33, variant_.march, dbg::kOp33, raw));
    pending_size_ = 0;
    const uint32_t a = object.values[dbg::kOp33SizeFactorA];
    const uint32_t b = object.values[dbg::kOp33SizeFactorB];
    const uint32_t two_operands = object.values[dbg::kOp33TwoOperands];
    if (a >= kOp33FieldLimit || b >= kOp33FieldLimit || two_operands > 1) {
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    if (b == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    const uint32_t size = b * a;
    qxrt_inst_info_t* near = SetBefore(work.index, 1);
    if (near == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
    if (two_operands == 0) {
      near->size = size;
      return qxrtSuccess;
    }
    qxrt_inst_info_t* far = SetBefore(work.index, 2);
    if (far == nullptr || (near->operand_slot == 0) == (far->operand_slot == 0)) {
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    qxrt_inst_info_t* first = near->operand_slot == 0 ? near : far;
    qxrt_inst_info_t* second = first == near ? far : near;
    first->size = size;
    second->size = size >> 1;
    return qxrtSuccess;
  }

  // The checked opcodes of a check instruction, in reading order.
  uint32_t CheckedOpcodes(const qxrt_inst_object_t& check, uint32_t* opcodes) const {
    uint32_t n = 0;
    for (const dbg::CheckedField& named : dbg::kCheckOrder) {
      bool set = check.values[named.field] != 0;
      if (named.opcode == dbg::kOp41) set = set || check.values[dbg::kCheckSecondDppField] != 0;
      if (set) opcodes[n++] = named.opcode;
    }
    return n;
  }

  // First entry of the backward chain of entry.
  qxrt_inst_info_t* FirstOfChain(qxrt_inst_info_t* entry) const {
    while (entry->prev_related_inst_index != entry->index) {
      entry = &list_[entry->prev_related_inst_index];
    }
    return entry;
  }

  // Joins the chain starting at first to the open link (or, for the first
  // dpp instruction, to the check of the dpp load).
  void JoinOpenLink(qxrt_inst_info_t* first) {
    first->prev_related_inst_index = open_dpp_link_;
    list_[open_dpp_link_].next_related_inst_index = first->index;
  }

  // All ten fields are checked to be 0 or 1 before any matching, so a bad field leaves no links
  // changed. With more than one opcode checked, each is matched in reading order.
  enumqxrtError VisitCheck(qxrt_inst_info_t& check, const unsigned char* raw) {
    qxrt_inst_object_t object;
    QXRT_RETURN_IF_ERROR(
        DecodeChecked(&object, variant_.decode_op8, variant_.march, dbg::kOpCheck, raw));
    for (unsigned k = 0; k < dbg::kCheckFieldCount; ++k) {
      if (object.values[k] > 1) return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    uint32_t opcodes[dbg::kCheckFieldCount];
    const uint32_t n = CheckedOpcodes(object, opcodes);
    if (n == 0) {
      BUILDER_LOG_ERROR("Check inst at index %u checks nothing\n", check.index);
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    if (n > 1) {
      BUILDER_LOG_WARN(
          "Warning: Current implementation assumes each check instruction only check one async "
          "instruction\n.May have issues if check more than one\n");
    }
    for (uint32_t k = 0; k < n; ++k) QXRT_RETURN_IF_ERROR(MatchCheck(check, opcodes[k]));
    return qxrtSuccess;
  }

  // The pending work of opcode must not already have a successor. For example: an opcode-32 dpp
  // load at 2 (set at 1) checked at 3 sets D = 3. A non-standalone 41 at 5 (set at 4) checked at 6
  // links 3.next = 4 and 4.prev = 3, then sets L = 6. A closing 34 at 8 (set at 7) checked at 9
  // links 6.next = 7 and 7.prev = 6, then clears L.
  enumqxrtError MatchCheck(qxrt_inst_info_t& check, uint32_t opcode) {
    const uint32_t work_index = pending_async_[opcode];
    if (work_index == kNone) {
      BUILDER_LOG_ERROR("Check inst at index %u finds no pending async inst with opcode %u\n",
                        check.index, opcode);
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    qxrt_inst_info_t* work = &list_[work_index];
    if (work->next_related_inst_index != work->index) return QXRT_REPORT(qxrtErrorForDeveloper);
    pending_async_[opcode] = kNone;
    check.is_check = 1;
    check.prev_related_inst_index = work->index;
    work->next_related_inst_index = check.index;
    qxrt_inst_info_t* first = FirstOfChain(work);
    const unsigned char* raw = insts_ + size_t{work->index} * qxrt::isa::kInstWordBytes;
    qxrt_inst_object_t object;
    switch (opcode) {
      case dbg::kOp34: {
        QXRT_RETURN_IF_ERROR(
            DecodeChecked(&object, variant_.decode_op34, variant_.march, opcode, raw));
        const uint32_t closes = object.values[dbg::kOp34ClosesDpp];
        if (closes > 1) return QXRT_REPORT(qxrtErrorInvalidInstruction);
        if (closes == 1 && open_dpp_link_ != kNone) {
          JoinOpenLink(first);
          open_dpp_link_ = kNone;
        }
        return qxrtSuccess;
      }
      case dbg::kOp41: {
        QXRT_RETURN_IF_ERROR(
            DecodeChecked(&object, variant_.decode_op41, variant_.march, opcode, raw));
        const uint32_t standalone = object.values[dbg::kOp41Standalone];
        if (standalone > 1) return QXRT_REPORT(qxrtErrorInvalidInstruction);
        // A standalone 41 (field 0 = 1) keeps its chain unjoined and leaves L as it was.
        if (standalone == 1) return qxrtSuccess;
        if (dpp_load_check_ == kNone) {
          BUILDER_LOG_ERROR("The Dpp instruction at index %u finds no match checked dpp load\n",
                            work->index);
          return QXRT_REPORT(qxrtErrorInvalidInstruction);
        }
        if (open_dpp_link_ == kNone) {
          qxrt_inst_info_t& load_check = list_[dpp_load_check_];
          first->prev_related_inst_index = dpp_load_check_;
          // The load's check gets a forward link only from the first dpp chain after it. Later
          // chains that reach back to it do not replace that link.
          if (load_check.next_related_inst_index == load_check.index) {
            load_check.next_related_inst_index = first->index;
          }
        } else {
          JoinOpenLink(first);
        }
        open_dpp_link_ = check.index;
        return qxrtSuccess;
      }
      case dbg::kOp32: {
        QXRT_RETURN_IF_ERROR(
            DecodeChecked(&object, variant_.decode_op32, variant_.march, opcode, raw));
        const uint32_t kind = object.values[dbg::kOp32Kind];
        if (kind >= 64) return QXRT_REPORT(qxrtErrorInvalidInstruction);
        if (kind == dbg::kOp32KindDppLoad) dpp_load_check_ = check.index;
        return qxrtSuccess;
      }
      default:
        return qxrtSuccess;
    }
  }

  // Runs after the last instruction. An unchecked asynchronous instruction (lowest opcode first)
  // is reported before waiting sets.
  enumqxrtError CheckNothingPending() {
    for (uint32_t opcode = 0; opcode < kOpcodeCount; ++opcode) {
      if (pending_async_[opcode] == kNone) continue;
      BUILDER_LOG_ERROR("inst opcode %u at index %u is not checked\n", opcode,
                        pending_async_[opcode]);
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    if (pending_sets_.count != 0) {
      BUILDER_LOG_ERROR("%u pending set insts without work inst\n", pending_sets_.count);
      return QXRT_REPORT(qxrtErrorInvalidInstruction);
    }
    return qxrtSuccess;
  }

  // The final invariant for every entry: its own index, both links in range, prev <= i <= next,
  // each set linked forward and each check linked backward.
  enumqxrtError CheckLinks() const {
    for (uint32_t i = 0; i < count_; ++i) {
      const qxrt_inst_info_t& e = list_[i];
      const uint32_t prev = e.prev_related_inst_index;
      const uint32_t next = e.next_related_inst_index;
      const bool sound = e.index == i && prev < count_ && next < count_ && prev <= i && i <= next &&
                         (!e.is_set || next != i) && (!e.is_check || prev != i);
      if (!sound) return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    return qxrtSuccess;
  }

  const Q5Variant& variant_;
  const unsigned char* insts_;
  uint32_t count_;
  qxrt_inst_info_t* list_;
  // The pointers point into list_, which the builder never reallocates, so they stay valid for the
  // whole pass.
  qxrt_dyn_array_t pending_sets_ = {};
  // Indexed by opcode. Holds the index of the unchecked asynchronous instruction of that opcode,
  // or kNone.
  uint32_t pending_async_[kOpcodeCount];
  // Zero means no size is pending, which DeriveAsyncSize treats as an error.
  uint32_t pending_size_ = 0;
  // Set by the check of an opcode-32 load with field 1 = 40, and replaced by each later such
  // check.
  uint32_t dpp_load_check_ = kNone;  // D
  // Set by the check of each joined opcode-41 chain, and cleared by a closing opcode-34 check.
  uint32_t open_dpp_link_ = kNone;   // L
};

#undef BUILDER_LOG_WARN
#undef BUILDER_LOG_ERROR

// Checks the arguments and allocates count zeroed entries (at least one, so
// that an empty stream still gets a list to free).
enumqxrtError NewList(qxrt_inst_info_t** list, qxrt_inst_info_t** list_out, const void* insts,
                      uint32_t inst_bytes) {
  // The byte count must be a whole number of instruction words, and null instructions are allowed
  // only with zero bytes. Only *list is written here; list_out is only tested.
  if (inst_bytes % qxrt::isa::kInstWordBytes != 0 || list_out == nullptr ||
      (insts == nullptr && inst_bytes != 0)) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  const uint32_t count = inst_bytes / qxrt::isa::kInstWordBytes;
  *list = static_cast<qxrt_inst_info_t*>(
      qxrtInternalHookCalloc(count != 0 ? count : 1, sizeof(qxrt_inst_info_t)));
  if (*list == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  return qxrtSuccess;
}

// On failure the list is freed and list_out is left untouched. On success the caller owns the
// list.
enumqxrtError BuildQ5List(const Q5Variant& variant, qxrt_inst_info_t** list_out, const void* insts,
                          uint32_t inst_bytes) {
  qxrt_inst_info_t* list = nullptr;
  QXRT_RETURN_IF_ERROR(NewList(&list, list_out, insts, inst_bytes));
  enumqxrtError status;
  {
    // The inner scope destroys the builder, and with it its set queue, before the list is freed or
    // handed out.
    Q5ListBuilder builder(variant, static_cast<const unsigned char*>(insts),
                          inst_bytes / qxrt::isa::kInstWordBytes, list);
    status = builder.Build();
  }
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(list);
    return QXRT_REPORT(status);
  }
  *list_out = list;
  return qxrtSuccess;
}

// "R31" addressing instructions: kind in bits 0-10, register in bits 12-15,
// address in 16-byte units in bits 16-43, bit 44 set when no register is used.
constexpr uint64_t kR31KindMask = 0x7FF;
constexpr unsigned kR31RegisterShift = 12;
constexpr uint64_t kR31RegisterMask = 0xF;
constexpr unsigned kR31AddressShift = 16;
// A 28-bit address field in 16-byte units reaches at most (2^28 - 1) x 16 = 4294967280 bytes,
// which still fits the 32-bit offset.
constexpr uint64_t kR31AddressMask = (uint64_t{1} << 28) - 1;
constexpr uint64_t kR31NoRegisterBit = uint64_t{1} << 44;
constexpr uint32_t kR31AddressUnit = 16;

// Only the three listed kind values are treated as addressing instructions; every other word is
// left alone by both the R31 builder and the R31 write-back.
bool IsR31Addressing(uint64_t word) {
  const uint64_t kind = word & kR31KindMask;
  return kind == 341 || kind == 342 || kind == 357;
}

// The number of instructions a write-back covers.
enumqxrtError WriteBackCount(uint32_t* count, const void* insts, uint32_t inst_bytes,
                             const qxrt_inst_info_t* list) {
  // Unlike NewList, null instructions are rejected even when inst_bytes is zero.
  if (inst_bytes % qxrt::isa::kInstWordBytes != 0 || insts == nullptr || list == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  *count = inst_bytes / qxrt::isa::kInstWordBytes;
  return qxrtSuccess;
}

// Only opcode-1 sets are rewritten, each from the list entry with the same index. A set whose
// register and offset already match is not re-encoded. Otherwise both values are replaced and
// marked valid in the mask (bits 2 and 4, codec numbering), then encoded in place.
enumqxrtError UpdateQ5(const Q5Variant& variant, void* insts, uint32_t inst_bytes,
                       const qxrt_inst_info_t* list) {
  uint32_t count = 0;
  QXRT_RETURN_IF_ERROR(WriteBackCount(&count, insts, inst_bytes, list));
  unsigned char* bytes = static_cast<unsigned char*>(insts);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* raw = bytes + size_t{i} * qxrt::isa::kInstWordBytes;
    if (qxrt::isa::Q5Opcode(LoadWord(raw)) != dbg::kOpSet) continue;
    qxrt_inst_object_t set;
    QXRT_RETURN_IF_ERROR(DecodeChecked(&set, variant.decode_op1, variant.march, dbg::kOpSet, raw));
    if (set.values[dbg::kSetRegister] > kMaxDecodedRegister) {
      return QXRT_REPORT(qxrtErrorInvalidField);
    }
    const qxrt_inst_info_t& entry = list[i];
    // Every opcode-1 entry must carry a register below 6, so an entry still at kNoRegister fails.
    if (entry.reg_index >= kQ5RegisterCount) return QXRT_REPORT(qxrtErrorForDeveloper);
    if (entry.reg_index == set.values[dbg::kSetRegister] &&
        entry.offset == set.values[dbg::kSetOffset]) {
      continue;
    }
    set.values[dbg::kSetRegister] = entry.reg_index;
    set.values[dbg::kSetOffset] = entry.offset;
    set.values[dbg::kSetFieldCount] |=
        (1u << (dbg::kSetRegister + 1)) | (1u << (dbg::kSetOffset + 1));
    QXRT_RETURN_IF_ERROR(variant.encode_op1(raw, &set));
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalQ5GetInstInfo(qxrt_inst_info_t** list_out, const void* insts,
                                        uint32_t inst_bytes) {
  return BuildQ5List(kQ5Variant, list_out, insts, inst_bytes);
}

enumqxrtError qxrtInternalQ5AGetInstInfo(qxrt_inst_info_t** list_out, const void* insts,
                                         uint32_t inst_bytes) {
  return BuildQ5List(kQ5AVariant, list_out, insts, inst_bytes);
}

// After allocation this builder cannot fail. It checks no fields and leaves opcode, flags and
// links at their defaults; entries that are not addressing instructions keep offset 0 and
// kNoRegister.
enumqxrtError qxrtInternalR31GetInstInfo(qxrt_inst_info_t** list_out, const void* insts,
                                         uint32_t inst_bytes) {
  qxrt_inst_info_t* list = nullptr;
  QXRT_RETURN_IF_ERROR(NewList(&list, list_out, insts, inst_bytes));
  const unsigned char* bytes = static_cast<const unsigned char*>(insts);
  const uint32_t count = inst_bytes / qxrt::isa::kInstWordBytes;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t word = LoadWord(bytes + size_t{i} * qxrt::isa::kInstWordBytes);
    qxrt_inst_info_t& entry = list[i];
    entry.reg_index = kNoRegister;
    entry.index = i;
    entry.prev_related_inst_index = i;
    entry.next_related_inst_index = i;
    if (!IsR31Addressing(word)) continue;
    if ((word & kR31NoRegisterBit) == 0) {
      entry.reg_index = static_cast<uint8_t>((word >> kR31RegisterShift) & kR31RegisterMask);
    }
    // For example, an address field of 5 gives offset 80.
    entry.offset =
        static_cast<uint32_t>((word >> kR31AddressShift) & kR31AddressMask) * kR31AddressUnit;
  }
  *list_out = list;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalQ5UpdateInstByInstInfo(void* insts, uint32_t inst_bytes,
                                                 const qxrt_inst_info_t* list, uint32_t) {
  return UpdateQ5(kQ5Variant, insts, inst_bytes, list);
}

enumqxrtError qxrtInternalQ5AUpdateInstByInstInfo(void* insts, uint32_t inst_bytes,
                                                  const qxrt_inst_info_t* list, uint32_t) {
  return UpdateQ5(kQ5AVariant, insts, inst_bytes, list);
}

// Every addressing entry needs a register below 12 (checked before the no-register bit) and an
// offset that is a multiple of 16. The register field is rewritten only when the no-register bit
// is clear, and the address becomes offset / 16, so offset 80 is stored as 5.
enumqxrtError qxrtInternalR31UpdateInstByInstInfo(void* insts, uint32_t inst_bytes,
                                                  const qxrt_inst_info_t* list, uint32_t) {
  uint32_t count = 0;
  QXRT_RETURN_IF_ERROR(WriteBackCount(&count, insts, inst_bytes, list));
  unsigned char* bytes = static_cast<unsigned char*>(insts);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* raw = bytes + size_t{i} * qxrt::isa::kInstWordBytes;
    uint64_t word = LoadWord(raw);
    if (!IsR31Addressing(word)) continue;
    const qxrt_inst_info_t& entry = list[i];
    if (entry.reg_index >= kR31RegisterCount || entry.offset % kR31AddressUnit != 0) {
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    if ((word & kR31NoRegisterBit) == 0) {
      word &= ~(kR31RegisterMask << kR31RegisterShift);
      word |= uint64_t{entry.reg_index} << kR31RegisterShift;
    }
    word &= ~(kR31AddressMask << kR31AddressShift);
    word |= uint64_t{entry.offset / kR31AddressUnit} << kR31AddressShift;
    StoreWord(raw, word);
  }
  return qxrtSuccess;
}

// Selects the builder by march. Any march other than "Q5 ", "Q5A" and "R31" reports
// qxrtErrorFunctionNotImplemented.
int GetInstInfo(qxrt_inst_info_t** list_out, const void* insts, uint32_t inst_bytes,
                uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q5:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5GetInstInfo(list_out, insts, inst_bytes));
      return qxrtSuccess;
    case QXRT_MARCH_Q5A:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5AGetInstInfo(list_out, insts, inst_bytes));
      return qxrtSuccess;
    case QXRT_MARCH_R31:
      QXRT_RETURN_IF_ERROR(qxrtInternalR31GetInstInfo(list_out, insts, inst_bytes));
      return qxrtSuccess;
    default:
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
}

// Selects the write-back by march in the same way as GetInstInfo. The march is passed on but the
// write-backs do not read it.
int UpdateInstByInstInfo(void* insts, uint32_t inst_bytes, const qxrt_inst_info_t* list,
                         uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q5:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5UpdateInstByInstInfo(insts, inst_bytes, list, march));
      return qxrtSuccess;
    case QXRT_MARCH_Q5A:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5AUpdateInstByInstInfo(insts, inst_bytes, list, march));
      return qxrtSuccess;
    case QXRT_MARCH_R31:
      QXRT_RETURN_IF_ERROR(qxrtInternalR31UpdateInstByInstInfo(insts, inst_bytes, list, march));
      return qxrtSuccess;
    default:
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
}

}  // extern "C"
