// Field records and packers of the march "R31", generated from the formats
// of codec_r31_table.h.

#include "isa/codec_r31.h"

#include <initializer_list>
#include <type_traits>

#include "isa/inst_word.h"

namespace qxrt {
namespace isa {
namespace {

// Every format's flag lands on this bit. FormatIsSound marks it as taken before placing any field,
// so no table field may use bit 11.
constexpr unsigned kFlagBit = 11;

// One table entry, in the form the compile-time layout check reads it.
struct R31FieldSpec {
  unsigned number;
  // The range is inclusive: lowest_bit 16 and highest_bit 31 give a 16-bit field.
  unsigned lowest_bit;
  unsigned highest_bit;
  // A bool field may only be one bit wide.
  bool is_bool;
};

// Fields numbered 1, 2, ... in bit order; each inside the word, clear of
// the flag, of the kind code and of every other field; bool fields one bit
// wide; the mask type holds bits 0 to N.
constexpr bool FormatIsSound(uint64_t kind_code, unsigned mask_bits,
                             std::initializer_list<R31FieldSpec> fields) {
  // The kind code's bits and the flag start out taken. For format 2, whose kind is 0x010, that
  // means bits 4 and 11.
  uint64_t used = kind_code | (uint64_t{1} << kFlagBit);
  unsigned expected = 1;
  for (const R31FieldSpec& field : fields) {
    // Numbers must run 1, 2, ... in list order; nothing checks that the bit ranges ascend.
    if (field.number != expected++) return false;
    // Each range must lie within the 8-byte word, bits 0 to 63.
    if (field.highest_bit < field.lowest_bit || field.highest_bit > 63) return false;
    const unsigned width = field.highest_bit - field.lowest_bit + 1;
    // 32 bits is the most a uint32_t field can hold; format 13's bits 12 to 43 are exactly 32 wide
    // and pass.
    if (width > 32 || (field.is_bool && width != 1)) return false;
    const uint64_t bits = LowBits(width) << field.lowest_bit;
    // Sharing a bit with the kind code, the flag or an earlier field fails, so the packer's ORs
    // never mix two values.
    if ((used & bits) != 0) return false;
    used |= bits;
  }
  // N fields plus the flag need N + 1 mask bits; format 9's 7 fields fill a uint8_t exactly.
  return fields.size() + 1 <= mask_bits;
}

// A field's contribution to the word: its low `width` bits at its place.
inline uint64_t FieldBits(uint32_t value, unsigned lowest_bit, unsigned highest_bit) {
  // Masking before the shift drops whatever does not fit, so a default of 16 in a 4-bit field
  // packs as 0.
  return (uint64_t{value} & LowBits(highest_bit - lowest_bit + 1)) << lowest_bit;
}
// Overload resolution picks this for bool fields and the flag; a value of 0 or 1 needs no mask.
inline uint64_t FieldBits(bool value, unsigned lowest_bit, unsigned /*highest_bit*/) {
  return uint64_t{value} << lowest_bit;
}

// The OR promotes to at least int, so the cast returns the result to the mask type and drops any
// bits above its width.
template <typename Mask>
void SetMaskBits(Mask* mask, uint32_t bits) {
  *mask = static_cast<Mask>(*mask | bits);
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

// Counts the fields: (0 QXRT_R31_FORMAT1(QXRT_R31_COUNT_FIELD, 1)) expands to 0 +1 +1 +1 +1 +1,
// which is 5.
#define QXRT_R31_COUNT_FIELD(n, k, type, lo, hi, dflt) +1
#define QXRT_R31_FIELD_SPEC(n, k, type, lo, hi, dflt) \
  qxrt::isa::R31FieldSpec{k, lo, hi, std::is_same<type, bool>::value},
// Stores the default uncut; only packing applies the field's width.
#define QXRT_R31_INIT_FIELD(n, k, type, lo, hi, dflt) record->field##k = dflt;
// The order of the ORs does not matter, because the ranges are proven disjoint.
#define QXRT_R31_PACK_FIELD(n, k, type, lo, hi, dflt) \
  word |= qxrt::isa::FieldBits(record->field##k, lo, hi);
// Mask bit k marks field k as set; bit 0 belongs to the flag, so field numbers and mask bits line
// up.
#define QXRT_R31_DEFINE_SETTER(n, k, type, lo, hi, dflt)                              \
  extern "C" enumqxrtError qxrtInternalR31SetFormat##n##Field##k(                    \
      qxrt_r31_format##n##_fields_t* record, type value) {                           \
    if (record == nullptr) return qxrtErrorForDeveloper;                             \
    record->field##k = value;                                                        \
    qxrt::isa::SetMaskBits(&record->mask, uint32_t{1} << k);                         \
    return qxrtSuccess;                                                              \
  }

// The second check requires that a mask half as wide would be too small; for format 2 that is 4 *
// 2 = 8 < 1 + 8. Together with the first check, this means uint16_t serves 9 to 16 mask bits and
// uint32_t serves 17 to 32. Init leaves the mask alone, Pack ignores it, SetAll ORs in bits 0 to
// N, and IsComplete ignores bits above N.
#define QXRT_R31_DEFINE_FORMAT(n, kind, mask_type)                                         \
  static_assert(qxrt::isa::FormatIsSound(kind, 8 * sizeof(mask_type),                     \
                                         {QXRT_R31_FORMAT##n(QXRT_R31_FIELD_SPEC, n)}),    \
                "layout of format " #n);                                                   \
  static_assert(sizeof(mask_type) == 1 ||                                                  \
                    4 * sizeof(mask_type) < 1 + (0 QXRT_R31_FORMAT##n(QXRT_R31_COUNT_FIELD, n)), \
                "format " #n " has the smallest mask type");                               \
                                                                                           \
  extern "C" enumqxrtError qxrtInternalR31InitFormat##n(qxrt_r31_format##n##_fields_t* record) { \
    if (record == nullptr) return qxrtErrorForDeveloper;                                   \
    record->flag = false;                                                                  \
    QXRT_R31_FORMAT##n(QXRT_R31_INIT_FIELD, n) return qxrtSuccess;                         \
  }                                                                                        \
                                                                                           \
  extern "C" enumqxrtError qxrtInternalR31SetFormat##n##Field0(                            \
      qxrt_r31_format##n##_fields_t* record, bool value) {                                 \
    if (record == nullptr) return qxrtErrorForDeveloper;                                   \
    record->flag = value;                                                                  \
    qxrt::isa::SetMaskBits(&record->mask, 1);                                              \
    return qxrtSuccess;                                                                    \
  }                                                                                        \
  QXRT_R31_FORMAT##n(QXRT_R31_DEFINE_SETTER, n)                                            \
                                                                                           \
  extern "C" enumqxrtError qxrtInternalR31PackFormat##n(                                   \
      void* instruction, const qxrt_r31_format##n##_fields_t* record) {                    \
    if (instruction == nullptr || record == nullptr) return qxrtErrorForDeveloper;         \
    uint64_t word = (kind) | qxrt::isa::FieldBits(record->flag, 11, 11);                   \
    QXRT_R31_FORMAT##n(QXRT_R31_PACK_FIELD, n) qxrt::isa::StoreWord(instruction, word);    \
    return qxrtSuccess;                                                                    \
  }                                                                                        \
                                                                                           \
  extern "C" enumqxrtError qxrtInternalR31SetAllFormat##n##Fields(                         \
      qxrt_r31_format##n##_fields_t* record) {                                             \
    if (record == nullptr) return qxrtErrorForDeveloper;                                   \
    qxrt::isa::SetMaskBits(&record->mask,                                                  \
                           static_cast<uint32_t>(qxrt::isa::LowBits(                       \
                               1 + (0 QXRT_R31_FORMAT##n(QXRT_R31_COUNT_FIELD, n)))));     \
    return qxrtSuccess;                                                                    \
  }                                                                                        \
                                                                                           \
  extern "C" enumqxrtError qxrtInternalR31Format##n##IsComplete(                           \
      bool* complete, const qxrt_r31_format##n##_fields_t* record) {                       \
    if (complete == nullptr || record == nullptr) return qxrtErrorForDeveloper;            \
    const uint32_t full = static_cast<uint32_t>(                                           \
        qxrt::isa::LowBits(1 + (0 QXRT_R31_FORMAT##n(QXRT_R31_COUNT_FIELD, n))));          \
    *complete = (record->mask & full) == full;                                             \
    return qxrtSuccess;                                                                    \
  }

// Expands once per X entry of the table, 30 formats in all.
QXRT_R31_FORMATS(QXRT_R31_DEFINE_FORMAT)
