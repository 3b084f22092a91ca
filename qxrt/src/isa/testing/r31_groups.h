// Test-side decoder of "R31" unit groups and reader of their fields.
//
//   std::vector<R31Group> groups = DecodeR31Groups(StreamWords(stream));
//   EXPECT_EQ(GroupNames(groups), "fetch resize store");
//   ResizePass pass = ReadResizePass(groups[1]);
//
// Groups are named by unit and word count: load (unit 5, 9 words), fetch
// (5, 10), resize (4, 11), pool (4, 10), store (6, 9), copy (3, 8), fill (3,
// 9). Every value is read through the independent reference layouts, so a
// value that did not fit its field reads back different from what the
// generator meant.
#ifndef QXRT_ISA_TESTING_R31_GROUPS_H_
#define QXRT_ISA_TESTING_R31_GROUPS_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "isa/testing/reference_layouts.h"
#include "qxrt/qxrt_core.h"

namespace qxrt_isa_testing {

struct R31Group {
  std::string name;
  uint32_t unit = 0;
  std::vector<uint64_t> words;
};

inline std::string R31GroupName(uint32_t unit, size_t length) {
  if (unit == 5 && length == 9) return "load";
  if (unit == 5 && length == 10) return "fetch";
  if (unit == 4 && length == 11) return "resize";
  if (unit == 4 && length == 10) return "pool";
  if (unit == 6 && length == 9) return "store";
  if (unit == 3 && length == 8) return "copy";
  if (unit == 3 && length == 9) return "fill";
  return "unit" + std::to_string(unit) + "x" + std::to_string(length);
}

// Splits words (which CheckR31Groups accepts; a terminator at the end is
// left out) into groups.
inline std::vector<R31Group> DecodeR31Groups(const std::vector<uint64_t>& words) {
  std::vector<R31Group> groups;
  size_t end = words.size();
  if (end > 0 && words[end - 1] == 15) {
    --end;
    if (end > 0 && words[end - 1] == 0) --end;
  }
  size_t i = 0;
  while (i < end) {
    R31Group group;
    group.unit = uint32_t(words[i] & 0xF);
    const uint64_t wait = uint64_t{1} << (12 + group.unit);
    size_t j = i;
    while (j < end) {
      group.words.push_back(words[j]);
      if (j > i && (words[j] & ~(uint64_t{1} << 11)) == wait) break;
      ++j;
    }
    group.name = R31GroupName(group.unit, group.words.size());
    groups.push_back(group);
    i = j + 1;
  }
  return groups;
}

inline std::string GroupNames(const std::vector<R31Group>& groups) {
  std::string names;
  for (const R31Group& g : groups) names += (names.empty() ? "" : " ") + g.name;
  return names;
}

// An operand location word (format 2).
struct Location {
  uint32_t operand, block, offset, count;
  bool power_of_two;
};
inline Location ReadLocation(uint64_t word) {
  return {RefReadR31Field(word, 2, 2), RefReadR31Field(word, 2, 3), RefReadR31Field(word, 2, 4),
          RefReadR31Field(word, 2, 5), RefReadR31Field(word, 2, 6) != 0};
}

// Extents of a format-3 word, with the 1 added back.
struct Extents {
  uint32_t x, y, z;
  bool operator==(const Extents& o) const { return x == o.x && y == o.y && z == o.z; }
};
inline Extents ReadExtents(uint64_t word) {
  return {RefReadR31Field(word, 3, 3) + 1, RefReadR31Field(word, 3, 4) + 1,
          RefReadR31Field(word, 3, 5) + 1};
}

// Sign-extends the low bits bits of v.
inline int32_t SignExtend(uint32_t v, unsigned bits) {
  const uint32_t m = uint32_t{1} << (bits - 1);
  v &= (m << 1) - 1;
  return int32_t(v ^ m) - int32_t(m);
}

// The fields of a resize pass: starts and steps as signed 16.16 values.
struct ResizePass {
  Location dst, src;
  Extents dst_ext, src_ext;
  uint32_t dst_stride_a, dst_stride_ab, src_stride_a, src_stride_ab;
  int32_t x_start, y_start, x_step, y_step;
  uint32_t offset_a, offset_b;
  bool fa, fb, fc, fd, fe, ff;
};
inline ResizePass ReadResizePass(const R31Group& g) {
  const std::vector<uint64_t>& w = g.words;
  ResizePass p;
  p.dst = ReadLocation(w[1]);
  p.dst_ext = ReadExtents(w[2]);
  p.dst_stride_a = RefReadR31Field(w[3], 4, 3);
  p.dst_stride_ab = RefReadR31Field(w[3], 4, 5);
  p.src = ReadLocation(w[4]);
  p.src_ext = ReadExtents(w[5]);
  p.src_stride_a = RefReadR31Field(w[6], 4, 3);
  p.src_stride_ab = RefReadR31Field(w[6], 4, 5);
  p.x_start = SignExtend(RefReadR31Field(w[7], 16, 1) | RefReadR31Field(w[7], 16, 3) << 16, 26);
  p.y_start = SignExtend(RefReadR31Field(w[7], 16, 2) | RefReadR31Field(w[7], 16, 4) << 16, 26);
  p.x_step = SignExtend(RefReadR31Field(w[8], 15, 1) | RefReadR31Field(w[8], 15, 3) << 16, 25);
  p.y_step = SignExtend(RefReadR31Field(w[8], 15, 2) | RefReadR31Field(w[8], 15, 4) << 16, 25);
  p.offset_a = RefReadR31Field(w[9], 17, 1);
  p.offset_b = RefReadR31Field(w[9], 17, 2);
  p.ff = RefReadR31Field(w[9], 17, 3) != 0;
  p.fd = RefReadR31Field(w[9], 17, 6) != 0;
  p.fe = RefReadR31Field(w[9], 17, 7) != 0;
  p.fc = RefReadR31Field(w[9], 17, 8) != 0;
  p.fb = RefReadR31Field(w[9], 17, 9) != 0;
  p.fa = RefReadR31Field(w[9], 17, 10) != 0;
  return p;
}

// A load (format 18 to 23 words) or a store (18 to 22, 25).
struct Transfer {
  Location chip;
  uint32_t f18[3];  // fields 2 to 4 of the format-18 word, 1 added back
  uint32_t f19[3];  // fields 2 to 4
  uint32_t f20[3];  // fields 2 to 4, 1 added back
  uint32_t f21[2];  // fields 2 and 3
  uint32_t reg, address;
};
inline Transfer ReadTransfer(const R31Group& g) {
  const std::vector<uint64_t>& w = g.words;
  Transfer t;
  t.chip = ReadLocation(w[1]);
  for (unsigned k = 0; k < 3; ++k) {
    t.f18[k] = RefReadR31Field(w[2], 18, k + 2) + 1;
    t.f19[k] = RefReadR31Field(w[3], 19, k + 2);
    t.f20[k] = RefReadR31Field(w[4], 20, k + 2) + 1;
  }
  t.f21[0] = RefReadR31Field(w[5], 21, 2);
  t.f21[1] = RefReadR31Field(w[5], 21, 3);
  const int format = g.unit == 6 ? 25 : 23;
  t.reg = RefReadR31Field(w[7], format, 1);
  t.address = RefReadR31Field(w[7], format, 2);
  return t;
}

// The two 32-bit halves of a generator's 64-bit size argument, low first.
inline uint64_t Pair(uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; }

// Configures the process-wide march (tests run one case per process).
inline enumqxrtError ConfigureMarch(uint32_t march) {
  qxrt_global_config_t config;
  memset(&config, 0, sizeof config);
  config.march = march;
  config.use_memory_pool = 1;
  config.free_mem_cache_after_unused_times = 64;
  return qxrtSetGlobalConfig(&config);
}

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_R31_GROUPS_H_
