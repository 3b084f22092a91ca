// Test-side reference of the instruction layouts of the three marches.
//
// These tables are a second transcription of the field layouts, kept apart
// from the runtime's own tables (nothing here includes a header of
// qxrt/src/isa), so that tests can check the codecs bit for bit against it.
// Each layout is a text: fields 1, 2, ... separated by spaces, each "lo-hi"
// or "bit"; on "R31" each field is prefixed "u" (uint32) or "b" (bool) and
// may end in "=default".
#ifndef QXRT_ISA_TESTING_REFERENCE_LAYOUTS_H_
#define QXRT_ISA_TESTING_REFERENCE_LAYOUTS_H_

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace qxrt_isa_testing {

// Packs three characters into the low 24 bits, the first in bits 0-7, so a march tag compares as
// one integer; the third character of "Q5 " is a space, not a terminator.
constexpr uint32_t PackMarch(char a, char b, char c) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16;
}
constexpr uint32_t kMarchQ5 = PackMarch('Q', '5', ' ');
constexpr uint32_t kMarchQ5A = PackMarch('Q', '5', 'A');

// One opcode's layout as text; the 6-bit opcode itself sits in bits 58-63 (see RefQ5Opcode) and is
// never listed, and every listed field stays below bit 58.
struct RefOpcode {
  uint32_t opcode;
  const char* fields;
};

// Field k of an opcode is its k-th space-separated item, e.g. opcode 1 has field 1 at bit 2, field
// 2 at bits 3-5, field 3 at bits 6-25 and field 4 at bits 26-57; an empty text (nop, return) means
// the word carries nothing but its opcode. Lookups scan linearly, so row order does not matter.
inline constexpr RefOpcode kRefQ5Opcodes[] = {
    {0, ""},  // nop
    {1, "2 3-5 6-25 26-57"},
    {2, "10-13 14-17 18-21 22-25 26-31 32-41 42-47 48-57"},
    {3, "2-10 11-26 27-37 38-48 49-57"},
    {4, "2-7 8-17 18-23 24-33 34-37 38-41 42-47 48-57"},
    {5, "3 4 5 6 7-8 9-10 11-26 27-35 36-46 47-57"},
    {6, "2-8 9-24 25-35 36-46 47-57"},
    {7, "24 25 26-33 34-41 42-51 52-57"},
    {8, "47 48 49 51 52 53 54 55 56 57"},
    {9, ""},  // return
    {10, "0 1 2-13 14-25 26-37 38-49 50-53 54-57"},
    {11, "4-13 14-28 29-44 45-50 51-57"},
    {32, "4-13 14-19 20 21-22 23-39 40-56 57"},
    {33, "3-12 13-18 19 20-31 32-43 44-55 56 57"},
    {34, "3 4-13 14-19 20 21-22 23-39 40-56 57"},
    {35, "18-21 22-25 26-39 40-49 50-55 56 57"},
    {36, "6 7 8-23 24-32 33-48 49-57"},
    {37, "2-8 9 10 11-23 24-30 31-35 36-39 40-47 48-49 50-51 52 53 54-55 56-57"},
    {38, "28 29 30-45 46-54 55 56 57"},
    {40, "6 7-17 18-25 26-41 42-57"},
    {41, "4 5-14 15-20 21-24 25-28 29-44 45 46-51 52-57"},
};

// Same opcodes as the "Q5 " table with some fields moved or resized, e.g. opcode 1's field 1 is
// bit 1 here instead of bit 2; a lookup picks this table only for kMarchQ5A.
inline constexpr RefOpcode kRefQ5AOpcodes[] = {
    {0, ""},  // nop
    {1, "1 2-4 5-25 26-57"},
    {2, "8-11 12-15 16-19 20-23 24-29 30-40 41-46 47-57"},
    {3, "2-10 11-26 27-37 38-48 49-57"},
    {4, "5-15 16-21 22-32 33-36 37-40 41-46 47-57"},
    {5, "3 4 5 6 7-8 9-10 11-26 27-35 36-46 47-57"},
    {6, "2-8 9-24 25-35 36-46 47-57"},
    {7, "23 24 25-32 33-40 41-51 52-57"},
    {8, "47 48 49 51 52 53 54 55 56 57"},
    {9, ""},  // return
    {10, "0 1 2-13 14-25 26-37 38-49 50-53 54-57"},
    {11, "4-13 14-28 29-44 45-50 51-57"},
    {32, "3-13 14-19 20 21-22 23-39 40-56 57"},
    {33, "2-12 13-18 19 20-31 32-43 44-55 56 57"},
    {34, "2 3-13 14-19 20 21-22 23-39 40-56 57"},
    {35, "16-19 20-23 24-38 39-49 50-55 56 57"},
    {36, "6 7 8-23 24-32 33-48 49-57"},
    {37, "4-9 10 11-23 24-30 31-35 36-39 40-47 48-49 50-51 52 53 54-55 56-57"},
    {38, "28 29 30-45 46-54 55 56 57"},
    {40, "6 7-17 18-25 26-41 42-57"},
    {41, "3 4-14 15-20 21-24 25-28 29-44 45 46-51 52-57"},
};

struct RefFormat {
  int format;
  uint64_t kind_code;
  const char* fields;
};

// Row i holds format i + 1, which RefR31Format relies on to index without searching; kind_code is
// carried but not read by the functions here.
inline constexpr RefFormat kRefR31Formats[] = {
    {1, 0x0, "u0-3=16 u12-15 u16-31 u32-47 u48-59"},
    {2, 0x10, "u0-3=16 u6-7=4 u12-21 u22-31 u32-46 b47 u48-61 u62-63=4"},
    {3, 0x20, "u0-3=16 u6-7=4 u12-23 u28-39 u44-56"},
    {4, 0x30, "u0-3=16 u6-7=4 u12-24 u25-37 u38-50 u51-63"},
    {5, 0x0, "b13 b14 b15 b16 b17 b18 b19 b28 b29 b30 u32-63"},
    {6, 0x100, "u0-3=10 b12 b13 b14 b15 b16 b17 b18 b19 b20 b21 b22 b23 b24 b25 u26-27=4 u28-29 u30-39 u40-47 u48-55 u56-63"},
    {7, 0x140, "u0-3=10 u4-5 u12-19 u20-29 u30-32 u33-35 u36-38 u39-41 u42-48 u49-63"},
    {8, 0x180, "u0-3=10 u16-23 u24-31 b32 b33 u34-37 b38 u39=2 u40-63"},
    {9, 0x102, "u12-27 u28-43 u44-45 u46-49 u50-53 u54-55=3 b56"},
    {10, 0x112, "u12-19 u20-27 u28-35 u36-43 u44-51 u52-56"},
    {11, 0x122, "u12-19 u20-27 u28-35 u38-42 u43-47 u48-63"},
    {12, 0x103, "u12-15=16 u16-17 u18 u20-21 u22 u24-28 u32-36 u40 u41 b42"},
    {13, 0x113, "u12-43"},
    {14, 0x104, "u12 u13-14=3 b15 b16 b17 u18 u19-20 b21 b22 u23-27 u28-43 u44-48"},
    {15, 0x114, "u12-27 u28-43 u44-52 u54-62"},
    {16, 0x124, "u12-27 u28-43 u44-53 u54-63"},
    {17, 0x134, "u12-19 u20-27 u28=2 u29=2 b30 b31 b32 u33=2 u34=2 b35 u36-39 b40 b41 u42"},
    {18, 0x100, "u0-3=7 u12-24 u28-40 u44-56 u59-63"},
    {19, 0x110, "u0-3=7 u12-27 u28-43 u44-59"},
    {20, 0x120, "u0-3=7 u12-24 u28-40 u44-62"},
    {21, 0x130, "u0-3=7 u12-37 u38-63"},
    {22, 0x140, "u0-3=7 u12-39 u40-55 u56-63"},
    {23, 0x155, "u12-15 u16-43 b44 u45-46=4 u47-59 u60-63"},
    {24, 0x165, "u12-15 u16-43 b44 b45 u46-59 u60-63"},
    {25, 0x156, "u12-15 u16-43 b44 u45-47=6 u48-61"},
    {26, 0x166, "u12-27 u28-43 u44-59 b60 u61"},
    {27, 0xf, "u12=2"},
    {28, 0x8, "b12 b13 b14 b15 b16 b17 b18 b19 b20"},
    {29, 0x18, "u12-19 u20-27 u28-35 u36-43"},
    {30, 0x28, "u12-13=4"},
};

// lo and hi are inclusive bit numbers; default_value stays 0 unless the text has "=n".
struct RefField {
  unsigned lo = 0;
  unsigned hi = 0;
  bool is_bool = false;
  uint32_t default_value = 0;
  unsigned width() const { return hi - lo + 1; }
  // Width 64 is special-cased because shifting 1ull by 64 is undefined; e.g. lo 6, hi 25 gives
  // width 20 and mask 0xFFFFF << 6.
  uint64_t mask() const { return (width() == 64 ? ~0ull : ((1ull << width()) - 1)) << lo; }
};

// Parses a layout text into fields in order; an empty text yields an empty vector, and "u6-7=4"
// yields lo 6, hi 7, is_bool false and default 4.
inline std::vector<RefField> ParseRefFields(const char* text) {
  std::vector<RefField> fields;
  const char* p = text;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    // The break keeps trailing spaces from adding a zero field.
    if (*p == '\0') break;
    RefField field;
    // The prefix is optional, so Q5 texts, which have none, parse with is_bool false; the
    // post-increment steps past the prefix before the number is read.
    if (*p == 'u' || *p == 'b') field.is_bool = (*p++ == 'b');
    char* end = nullptr;
    field.lo = unsigned(strtoul(p, &end, 10));
    field.hi = field.lo;
    p = end;
    // Without a range hi stays equal to lo, giving a one-bit field.
    if (*p == '-') field.hi = unsigned(strtoul(p + 1, &end, 10)), p = end;
    if (*p == '=') field.default_value = uint32_t(strtoul(p + 1, &end, 10)), p = end;
    fields.push_back(field);
  }
  return fields;
}

// Fields of opcode on "Q5 " or "Q5A" (empty for nop and return); false when
// the march has no such opcode.
inline bool RefQ5Layout(uint32_t march, uint32_t opcode, std::vector<RefField>* fields) {
  // The table is chosen before the tag is validated, so any tag other than kMarchQ5A selects the
  // "Q5 " table; the check that follows is what rejects unknown tags.
  const RefOpcode* begin = march == kMarchQ5A ? kRefQ5AOpcodes : kRefQ5Opcodes;
  const size_t count = march == kMarchQ5A ? sizeof kRefQ5AOpcodes / sizeof *kRefQ5AOpcodes
                                          : sizeof kRefQ5Opcodes / sizeof *kRefQ5Opcodes;
  if (march != kMarchQ5 && march != kMarchQ5A) return false;
  for (size_t i = 0; i < count; ++i) {
    if (begin[i].opcode == opcode) {
      *fields = ParseRefFields(begin[i].fields);
      return true;
    }
  }
  return false;
}

// The opcode is the top 6 bits, 58-63.
inline uint32_t RefQ5Opcode(uint64_t word) { return uint32_t(word >> 58); }

// Field k (1-based) of a "Q5 "/"Q5A" word, read through the reference.
inline uint32_t RefReadQ5Field(uint64_t word, uint32_t march, uint32_t opcode, unsigned k) {
  std::vector<RefField> fields;
  // k outside 1..field count aborts, as does an opcode the march lacks.
  if (!RefQ5Layout(march, opcode, &fields) || k < 1 || k > fields.size()) abort();
  const RefField& field = fields[k - 1];
  // The widest Q5 field, bits 26-57, is 32 bits, so the cast keeps every field whole.
  return uint32_t((word & field.mask()) >> field.lo);
}

// Bits of all fields of an opcode, opcode bits excluded.
inline uint64_t RefQ5FieldBits(uint32_t march, uint32_t opcode) {
  std::vector<RefField> fields;
  if (!RefQ5Layout(march, opcode, &fields)) abort();
  uint64_t bits = 0;
  // Nop and return give 0, so any bit below 58 set in such a word counts as outside its fields.
  for (const RefField& field : fields) bits |= field.mask();
  return bits;
}

inline const RefFormat& RefR31Format(int format) {
  // Formats outside 1-30 abort instead of indexing past the table.
  if (format < 1 || format > 30) abort();
  return kRefR31Formats[format - 1];
}

inline std::vector<RefField> RefR31Fields(int format) {
  return ParseRefFields(RefR31Format(format).fields);
}

// Field k of an "R31" word of the given format; field 0 is the flag (bit 11).
inline uint32_t RefReadR31Field(uint64_t word, int format, unsigned k) {
  // Bit 11 is read without looking at format, so k 0 never aborts, even for a format outside 1-30.
  if (k == 0) return uint32_t(word >> 11) & 1;
  const std::vector<RefField> fields = RefR31Fields(format);
  // Otherwise k is 1-based; the widest "R31" fields, e.g. bits 32-63 of format 5, are 32 bits, so
  // the result fits.
  if (k > fields.size()) abort();
  return uint32_t((word & fields[k - 1].mask()) >> fields[k - 1].lo);
}

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_REFERENCE_LAYOUTS_H_
