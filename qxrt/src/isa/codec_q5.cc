// Codec of the marches "Q5 " and "Q5A", driven by the layouts of
// codec_q5_table.h.

#include "isa/codec_q5.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "isa/inst_word.h"

namespace qxrt {
namespace isa {
namespace {

// Size of each layout table. LayoutOf rejects any opcode at or above this value without indexing
// the array.
constexpr uint32_t kOpcodeLimit = 42;  // every opcode of the two marches is below
// LayoutsAreSound fails the build if any field reaches bit 58 or above.
constexpr unsigned kFieldBits = 58;     // fields live in bits 0-57
// The header is the kind tag (4 bytes), size (2), opcode (2) and march (4), at the offsets
// LoadHeader reads. Field words start right after it.
constexpr uint32_t kHeaderBytes = 12;

// Layouts of one march, indexed by opcode. Entries that no table row sets stay value-initialised,
// so their valid flag is false.
struct MarchCodec {
  uint32_t march;
  InstLayout layouts[kOpcodeLimit];
};

// Helpers for the table rows: FIELDS(X) expands X once per field as (k, lo, hi). COUNT turns each
// field into +1, so "0 FIELDS(COUNT)" is the field count. SPEC gives {lowest bit, width}, and
// NUMBER gives k.
#define QXRT_Q5_COUNT_FIELD(k, lo, hi) +1
#define QXRT_Q5_FIELD_SPEC(k, lo, hi) InstFieldSpec{lo, (hi) - (lo) + 1},
#define QXRT_Q5_FIELD_NUMBER(k, lo, hi) k,
// The object size is 16 + 4 per field: the 12 header bytes, one word per field and a final mask
// word. For example, 8 fields give 16 + 32 = 48 bytes.
#define QXRT_Q5_SET_LAYOUT(opcode, FIELDS)                                            \
  codec.layouts[opcode] = InstLayout{true,                                            \
                                     static_cast<uint16_t>(16 + 4 * (0 FIELDS(QXRT_Q5_COUNT_FIELD))), \
                                     static_cast<uint8_t>(0 FIELDS(QXRT_Q5_COUNT_FIELD)),             \
                                     {FIELDS(QXRT_Q5_FIELD_SPEC)}};

// Evaluated at compile time, so the table is a constant; every opcode the march table does not
// list keeps an invalid layout.
constexpr MarchCodec MakeQ5Codec() {
  MarchCodec codec{};
  codec.march = QXRT_MARCH_Q5;
  QXRT_Q5_OPCODES(QXRT_Q5_SET_LAYOUT)
  return codec;
}

constexpr MarchCodec MakeQ5ACodec() {
  MarchCodec codec{};
  codec.march = QXRT_MARCH_Q5A;
  QXRT_Q5A_OPCODES(QXRT_Q5_SET_LAYOUT)
  return codec;
}

// Fields are numbered 1, 2, ... in the order the tables list them; the list
// ends with the sentinel 0.
constexpr bool NumberedInOrder(std::initializer_list<int> numbers) {
  // Expects 1, 2, 3, ... in turn; reaching the sentinel 0 means every field was in order. A gap,
  // duplicate or swap fails at once: {1, 3, 0} fails on 3, and {1, 2, 2, 0} fails on the second 2.
  int expected = 1;
  for (const int number : numbers) {
    if (number == 0) return true;
    if (number != expected++) return false;
  }
  return false;
}
#define QXRT_Q5_CHECK_NUMBERS(opcode, FIELDS)                          \
  static_assert(NumberedInOrder({FIELDS(QXRT_Q5_FIELD_NUMBER) 0}), \
                "fields of an opcode are numbered 1, 2, ...");
// Checked for every opcode row of both marches, so a mis-numbered field stops the build.
QXRT_Q5_OPCODES(QXRT_Q5_CHECK_NUMBERS)
QXRT_Q5A_OPCODES(QXRT_Q5_CHECK_NUMBERS)

// Every field lies in bits 0-57, the fields rise and none overlaps another.
constexpr bool LayoutsAreSound(const MarchCodec& codec) {
  // Counts the valid layouts. Each march must have exactly 21, so a row that is added or dropped
  // fails the build.
  int opcodes = 0;
  for (uint32_t opcode = 0; opcode < kOpcodeLimit; ++opcode) {
    const InstLayout& layout = codec.layouts[opcode];
    if (!layout.valid) continue;
    ++opcodes;
    unsigned next_free = 0;
    for (unsigned k = 0; k < layout.field_count; ++k) {
      const InstFieldSpec& field = layout.fields[k];
      // Widths run from 1 to 32 because each value is held in a 32-bit word.
      if (field.width == 0 || field.width > 32) return false;
      // next_free is one past the previous field's top bit, so a field starting below it overlaps
      // or is out of order. Fields {0, 8} then {8, 4} pass (next_free goes 8, then 12). Fields {0,
      // 8} then {7, 4} fail.
      if (field.lowest_bit < next_free) return false;
      next_free = field.lowest_bit + field.width;
      // A field at bit 50 with width 8 ends at 58 and passes. With width 9 it ends at 59 and
      // fails.
      if (next_free > kFieldBits) return false;
    }
  }
  return opcodes == 21;
}

constexpr MarchCodec kQ5Codec = MakeQ5Codec();
constexpr MarchCodec kQ5ACodec = MakeQ5ACodec();
static_assert(LayoutsAreSound(kQ5Codec), "Q5 layouts");
static_assert(LayoutsAreSound(kQ5ACodec), "Q5A layouts");
// 72 = 16 + 4 × 14 and 68 = 16 + 4 × 13, which ties the size formula to the field counts of both
// tables.
static_assert(kQ5Codec.layouts[37].object_size == 72 && kQ5ACodec.layouts[37].object_size == 68,
              "opcode 37 has 14 fields on Q5 and 13 on Q5A");
static_assert(kQ5Codec.layouts[4].object_size == 48 && kQ5ACodec.layouts[4].object_size == 44,
              "opcode 4 has 8 fields on Q5 and 7 on Q5A");
// Opcode 37's 14 fields and mask after the 12-byte header fill the 72-byte object exactly.
static_assert(sizeof(qxrt_inst_object_t) == 72 && offsetof(qxrt_inst_object_t, values) == 12,
              "instruction object layout");

#undef QXRT_Q5_CHECK_NUMBERS
#undef QXRT_Q5_SET_LAYOUT
#undef QXRT_Q5_FIELD_NUMBER
#undef QXRT_Q5_FIELD_SPEC
#undef QXRT_Q5_COUNT_FIELD

// Gives null both for an out-of-range opcode and for an opcode the march does not define, so
// callers can index layouts afterwards.
const InstLayout* LayoutOf(const MarchCodec& codec, uint32_t opcode) {
  if (opcode >= kOpcodeLimit || !codec.layouts[opcode].valid) return nullptr;
  return &codec.layouts[opcode];
}

// Objects are accessed byte-wise so that a record exactly as long as its
// opcode's object size is never read or written past its end.
uint32_t LoadU32(const void* object, uint32_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const unsigned char*>(object) + offset, sizeof value);
  return value;
}

void StoreU32(void* object, uint32_t offset, uint32_t value) {
  memcpy(static_cast<unsigned char*>(object) + offset, &value, sizeof value);
}

// Header fields in object order. They are read with memcpy at fixed offsets, so this struct's own
// padding and alignment do not matter.
struct Header {
  uint32_t kind_tag;
  uint16_t size;
  uint16_t opcode;
  uint32_t march;
};

Header LoadHeader(const qxrt_inst_object_t* object) {
  Header header;
  memcpy(&header.kind_tag, reinterpret_cast<const unsigned char*>(object) + 0, 4);
  memcpy(&header.size, reinterpret_cast<const unsigned char*>(object) + 4, 2);
  memcpy(&header.opcode, reinterpret_cast<const unsigned char*>(object) + 6, 2);
  memcpy(&header.march, reinterpret_cast<const unsigned char*>(object) + 8, 4);
  return header;
}

// The tag ties march, size and opcode together. HeaderIsValid rejects an object whose tag does not
// match its own header fields.
uint32_t KindTag(uint32_t march, uint32_t size, uint32_t opcode) { return march ^ size ^ opcode; }

// Byte offset of field k (1-based); the mask follows the last field.
constexpr uint32_t FieldOffset(uint32_t k) { return 8 + 4 * k; }
// With 8 fields the mask is at 12 + 32 = 44, the last 4 bytes of a 48-byte object.
constexpr uint32_t MaskOffset(uint32_t field_count) { return kHeaderBytes + 4 * field_count; }

// Mask bits 1 to N.
uint32_t FullMask(const InstLayout& layout) {
  // Bit 0 stays clear, and field k (counted from 1) owns bit k. Three fields give 0b111 shifted to
  // 0b1110.
  return static_cast<uint32_t>(LowBits(layout.field_count)) << 1;
}

// Kind tag, size, opcode and march all match opcode on this march.
bool HeaderIsValid(const MarchCodec& codec, uint32_t opcode, const InstLayout& layout,
                   const Header& header) {
  // Checking the size against the layout keeps an object of another opcode's length from being
  // read as this one.
  return header.march == codec.march && header.opcode == opcode &&
         header.size == layout.object_size &&
         header.kind_tag == KindTag(codec.march, layout.object_size, opcode);
}

enumqxrtError DecodeOpcode(const MarchCodec& codec, uint32_t opcode, qxrt_inst_object_t* object,
                           const void* raw) {
  // Null pointers are reported as a developer error; a word with the wrong opcode is reported as
  // an invalid instruction.
  if (object == nullptr || raw == nullptr) return qxrtErrorForDeveloper;
  const uint64_t word = LoadWord(raw);
  // The per-opcode entry points call this directly, so the word's own opcode must equal the one
  // the entry point was made for.
  if (Q5Opcode(word) != opcode) return qxrtErrorInvalidInstruction;
  // Indexed without LayoutOf. The callers are the per-opcode entry points, which exist only for
  // listed opcodes, and DecodeAny, which checks the opcode first.
  const InstLayout& layout = codec.layouts[opcode];

  // Built in a full-sized local and copied out for only object_size bytes, so the caller's buffer
  // need be only as long as its opcode's object.
  qxrt_inst_object_t decoded;
  decoded.kind_tag = KindTag(codec.march, layout.object_size, opcode);
  decoded.size = layout.object_size;
  decoded.opcode = static_cast<uint16_t>(opcode);
  decoded.march = codec.march;
  for (unsigned k = 0; k < layout.field_count; ++k) {
    const InstFieldSpec& field = layout.fields[k];
    // Lowest bit 8 with width 4 takes bits 8 to 11 of the word.
    decoded.values[k] = static_cast<uint32_t>((word >> field.lowest_bit) & LowBits(field.width));
  }
  // A freshly decoded object has every field marked as set.
  decoded.values[layout.field_count] = FullMask(layout);
  memcpy(object, &decoded, layout.object_size);
  return qxrtSuccess;
}

enumqxrtError EncodeOpcode(const MarchCodec& codec, uint32_t opcode, void* raw,
                           const qxrt_inst_object_t* object) {
  // A null output is reported as a developer error, and a null object as an invalid instruction.
  if (raw == nullptr) return qxrtErrorForDeveloper;
  if (object == nullptr) return qxrtErrorInvalidInstruction;
  const InstLayout& layout = codec.layouts[opcode];
  // The header must name this march and opcode with a matching size and tag. An object built for
  // another opcode or march is refused before any field is read.
  if (!HeaderIsValid(codec, opcode, layout, LoadHeader(object))) {
    return qxrtErrorInvalidInstruction;
  }
  // The opcode is placed at kQ5OpcodeShift, and the fields are ORed into the bit ranges that the
  // compile-time checks keep disjoint.
  uint64_t word = uint64_t{opcode} << kQ5OpcodeShift;
  for (unsigned k = 0; k < layout.field_count; ++k) {
    const InstFieldSpec& field = layout.fields[k];
    // A value wider than its field is cut, so it cannot spill into its
    // neighbours or the opcode.
    const uint64_t value = LoadU32(object, FieldOffset(k + 1)) & LowBits(field.width);
    word |= value << field.lowest_bit;
  }
  // Encoding never reads the mask word, so it does not require every field to be marked.
  StoreWord(raw, word);
  return qxrtSuccess;
}

// Dispatches on the opcode in the word itself. An unknown or out-of-range opcode is rejected
// before any layout is indexed.
enumqxrtError DecodeAny(const MarchCodec& codec, qxrt_inst_object_t* object, const void* raw) {
  if (object == nullptr || raw == nullptr) return qxrtErrorForDeveloper;
  const uint32_t opcode = Q5Opcode(LoadWord(raw));
  if (LayoutOf(codec, opcode) == nullptr) return qxrtErrorInvalidInstruction;
  return DecodeOpcode(codec, opcode, object, raw);
}

// Takes the opcode from the object's header; EncodeOpcode then checks the rest of the header
// against that opcode's layout.
enumqxrtError EncodeAny(const MarchCodec& codec, void* raw, const qxrt_inst_object_t* object) {
  if (object == nullptr) return qxrtErrorForDeveloper;
  const uint32_t opcode = LoadHeader(object).opcode;
  if (LayoutOf(codec, opcode) == nullptr) return qxrtErrorInvalidInstruction;
  return EncodeOpcode(codec, opcode, raw, object);
}

// The object's layout when its header is that of one of the march's
// opcodes, else null.
const InstLayout* CheckedLayout(const MarchCodec& codec, const qxrt_inst_object_t* object) {
  // The layout is looked up from the header's own opcode, and the whole header is then checked
  // against it.
  const Header header = LoadHeader(object);
  const InstLayout* layout = LayoutOf(codec, header.opcode);
  if (layout == nullptr || !HeaderIsValid(codec, header.opcode, *layout, header)) return nullptr;
  return layout;
}

// ORs every field bit into the mask, so bits already in the mask word, including bit 0, are kept.
enumqxrtError MarkAllFields(const MarchCodec& codec, qxrt_inst_object_t* object) {
  if (object == nullptr) return qxrtErrorForDeveloper;
  const InstLayout* layout = CheckedLayout(codec, object);
  if (layout == nullptr) return qxrtErrorInvalidInstruction;
  const uint32_t offset = MaskOffset(layout->field_count);
  StoreU32(object, offset, LoadU32(object, offset) | FullMask(*layout));
  return qxrtSuccess;
}

// Complete means every bit from 1 to N is set; other bits are ignored. With 3 fields, 0b1110 and
// 0b1111 count as complete, and 0b0110 does not.
enumqxrtError IsComplete(const MarchCodec& codec, bool* complete,
                         const qxrt_inst_object_t* object) {
  if (complete == nullptr) return qxrtErrorForDeveloper;
  if (object == nullptr) return qxrtErrorInvalidInstruction;
  const InstLayout* layout = CheckedLayout(codec, object);
  if (layout == nullptr) return qxrtErrorInvalidInstruction;
  const uint32_t full = FullMask(*layout);
  *complete = (LoadU32(object, MaskOffset(layout->field_count)) & full) == full;
  return qxrtSuccess;
}

}  // namespace

// Only these two marches are known. Any other march, or an opcode the march lacks, gives null.
const InstLayout* FindInstLayout(uint32_t march, uint32_t opcode) {
  if (march == QXRT_MARCH_Q5) return LayoutOf(kQ5Codec, opcode);
  if (march == QXRT_MARCH_Q5A) return LayoutOf(kQ5ACodec, opcode);
  return nullptr;
}

// Zero-fills the object and writes a valid header, so every field value and the mask start at 0.
// IsComplete then reports false until the fields are marked.
const InstLayout* InitInstObject(qxrt_inst_object_t* object, uint32_t march, uint32_t opcode) {
  const InstLayout* layout = FindInstLayout(march, opcode);
  if (layout == nullptr || object == nullptr) return nullptr;
  qxrt_inst_object_t initial = {};
  initial.kind_tag = KindTag(march, layout->object_size, opcode);
  initial.size = layout->object_size;
  initial.opcode = static_cast<uint16_t>(opcode);
  initial.march = march;
  memcpy(object, &initial, layout->object_size);
  return layout;
}

}  // namespace isa
}  // namespace qxrt

using qxrt::isa::kQ5ACodec;
using qxrt::isa::kQ5Codec;

// Defines the exported C decode and encode functions for one opcode of one march, each bound to
// that march's codec.
#define QXRT_Q5_DEFINE_OPCODE(march, codec, opcode)                                         \
  extern "C" enumqxrtError qxrtInternal##march##DecodeInstOp##opcode(                       \
      qxrt_inst_object_t* object, const void* raw) {                                        \
    return qxrt::isa::DecodeOpcode(codec, opcode, object, raw);                             \
  }                                                                                          \
  extern "C" enumqxrtError qxrtInternal##march##EncodeInstOp##opcode(                       \
      void* raw, const qxrt_inst_object_t* object) {                                        \
    return qxrt::isa::EncodeOpcode(codec, opcode, raw, object);                             \
  }
// Each table row gives a pair of functions named after its march and opcode, such as
// qxrtInternalQ5DecodeInstOp4.
#define QXRT_Q5_DEFINE_Q5(opcode, layout) QXRT_Q5_DEFINE_OPCODE(Q5, kQ5Codec, opcode)
#define QXRT_Q5_DEFINE_Q5A(opcode, layout) QXRT_Q5_DEFINE_OPCODE(Q5A, kQ5ACodec, opcode)
// Expanding both tables defines a Decode and Encode pair for every opcode each march lists.
QXRT_Q5_OPCODES(QXRT_Q5_DEFINE_Q5)
QXRT_Q5A_OPCODES(QXRT_Q5_DEFINE_Q5A)

#define QXRT_Q5_DEFINE_MARCH(march, codec)                                                    \
  extern "C" bool qxrtInternal##march##IsValidOpcode(uint32_t opcode) {                       \
    return qxrt::isa::LayoutOf(codec, opcode) != nullptr;                                     \
  }                                                                                            \
  extern "C" enumqxrtError qxrtInternal##march##DecodeInst(qxrt_inst_object_t* object,        \
                                                            const void* raw) {                 \
    return qxrt::isa::DecodeAny(codec, object, raw);                                          \
  }                                                                                            \
  extern "C" enumqxrtError qxrtInternal##march##EncodeInst(void* raw,                         \
                                                            const qxrt_inst_object_t* object) {\
    return qxrt::isa::EncodeAny(codec, raw, object);                                          \
  }                                                                                            \
  extern "C" enumqxrtError qxrtInternal##march##ValidateInstObject(qxrt_inst_object_t* object) {\
    return qxrt::isa::MarkAllFields(codec, object);                                           \
  }                                                                                            \
  extern "C" enumqxrtError qxrtInternal##march##InstObjectIsComplete(                         \
      bool* complete, const qxrt_inst_object_t* object) {                                     \
    return qxrt::isa::IsComplete(codec, complete, object);                                    \
  }
QXRT_Q5_DEFINE_MARCH(Q5, kQ5Codec)
QXRT_Q5_DEFINE_MARCH(Q5A, kQ5ACodec)
